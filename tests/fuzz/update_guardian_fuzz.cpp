// Files the privileged guardian reads: the marker the player leaves beside a
// staged build, the guardian's own state between passes, and the security
// descriptor (SDDL text) that PowerShell prints for a folder it locks down.
// fuzz-links: guardian
#include <string>

#include "fuzz_target.hpp"
#include "guardian/files.hpp"
#include "guardian/texts_windows.hpp"
#include "update/install.hpp"

OSTREL_FUZZ_TARGET(update_pending) {
  using namespace ostrel;
  auto marker = decodePendingUpdate(fuzz::text(data, size));
  if (!marker) return;
  const std::string written = encodePendingUpdate(*marker);
  auto back = decodePendingUpdate(written);
  OSTREL_FUZZ_CHECK(back.has_value(), written);
  OSTREL_FUZZ_CHECK(back->version == marker->version && back->sha256 == marker->sha256 &&
                        back->signature == marker->signature && back->stagedFile == marker->stagedFile,
                    written);
}

OSTREL_FUZZ_TARGET(guardian_state) {
  using namespace ostrel::guardian;
  const GuardianState state = decodeGuardianState(ostrel::fuzz::text(data, size));
  const std::string written = encodeGuardianState(state);
  OSTREL_FUZZ_CHECK(decodeGuardianState(written) == state, written);
  OSTREL_FUZZ_CHECK(encodeGuardianState(decodeGuardianState(written)) == written, written);
}

// The judge of a folder's descriptor: "privileged only" must mean what it
// says, read back from the parts the judge itself names.
OSTREL_FUZZ_TARGET(guardian_sddl) {
  using namespace ostrel::guardian;
  const std::string_view sddl = ostrel::fuzz::text(data, size);
  const std::string owner = sddlComponent(sddl, "O:");
  const std::string dacl = sddlComponent(sddl, "D:");
  (void)sddlComponent(sddl, "G:");
  (void)sddlComponent(sddl, "S:");
  const auto trustees = parseSDDLAceTrustees(dacl);
  if (sddlPrivilegedOnly(sddl)) {
    OSTREL_FUZZ_CHECK(privilegedTrustee(owner), owner);
    OSTREL_FUZZ_CHECK(!trustees.empty(), dacl);
    for (const auto& t : trustees) OSTREL_FUZZ_CHECK(privilegedTrustee(t), t);
  }
}

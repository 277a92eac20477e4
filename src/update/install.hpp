#pragma once
// Putting a verified new build in place: swapped beside the running
// executable when this account may write its folder, otherwise staged with
// a marker for the privileged guardian to install.
#include <filesystem>
#include <string>
#include <string_view>

#include "base/build_info.hpp"
#include "base/error.hpp"
#include "update/download.hpp"
#include "update/executable_format.hpp"
#include "update/signature.hpp"

namespace ostrel {

// Detail of the staging path's outcome: success by staging, for the guardian
// to finish. Its message is "update staged for the SYSTEM guardian to install".
struct StagedForGuardian {};
Error errStagedForGuardian();
bool isStagedForGuardian(const Error& e);

// The marker left beside a staged build.
struct PendingUpdate {
  std::string version;
  std::string sha256;
  std::string signature;
  std::string stagedFile;
};
inline constexpr const char* kPendingUpdateFile = "pending-update.json";
// Indented by two spaces, keys in the order above, no trailing newline.
std::string encodePendingUpdate(const PendingUpdate& p);
Result<PendingUpdate> decodePendingUpdate(std::string_view text);

// What one install learned of the build it fetched.
struct InstallReport {
  // The version inside the downloaded bytes once their signature held ("" until
  // then): what the build really is, whatever the manifest called it.
  std::string verifiedVersion;
};

// What one install needs besides the manifest's values.
struct InstallOptions {
  // The running build's version: a build that does not carry a newer one
  // inside its signed bytes is refused.
  std::string runningVersion = std::string(buildVersion());
  // The platform the build must be a program for.
  std::string platform = updatePlatform();
  // The key builds must be signed with. Without one nothing is installed,
  // unless unsignedAllowed (a development switch) says otherwise.
  std::string keyHex = std::string(updatePublicKeyHex());
  bool unsignedAllowed = false;
  DownloadOptions download = defaultDownloadOptions();
  // Filled in as the install goes (may be null).
  InstallReport* report = nullptr;
};

// The refusal of a player that has no key and no development switch.
inline constexpr const char* kNoKeyRefusal =
    "no update key is built into this player; refusing to install an unverifiable build";

// Whether a file can be created in dir (a probe file is made and removed).
bool dirWritable(const std::filesystem::path& dir);
// The staging folder when the folder of exe is not writable; empty when it is.
std::filesystem::path guardianStagingDir(const std::filesystem::path& exe, const std::filesystem::path& stagingDir);
// The staged executable's name for a version: "ostrel-player.<version>.exe"
// on Windows, "ostrel-player.<version>" elsewhere.
std::string stagedFileName(std::string_view version);

// The in-place swap of the executable at exe: exe + ".new" downloaded and
// checked, exe moved to exe + ".old", the new file moved into place (and the
// old one back when that fails).
Result<void> applyUpdateAt(const std::filesystem::path& exe, const std::string& url, const std::string& wantSha,
                           const std::string& wantSig, const InstallOptions& options = {});

// Downloads and checks the build into stagingDir and writes the marker;
// answers errStagedForGuardian() on success.
Result<void> stageUpdateForGuardian(const std::filesystem::path& stagingDir, const std::string& url,
                                    const std::string& wantSha, const std::string& wantSig, const std::string& version,
                                    const InstallOptions& options = {});

// Chooses between the two for the running executable exe (links resolved).
Result<void> applyUpdate(const std::filesystem::path& exe, const std::filesystem::path& stagingDir,
                         const std::string& url, const std::string& wantSha, const std::string& wantSig,
                         const std::string& version, const InstallOptions& options = {});

// Removes exe + ".old" left by the last swap; every error ignored.
void cleanupOldBinary(const std::filesystem::path& exe);

}  // namespace ostrel

#include "guardian/pending.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstdio>
#include <thread>

#include "base/files.hpp"
#include "base/text.hpp"
#include "update/download.hpp"
#include "update/install.hpp"
#include "update/signature.hpp"
#include "update/executable_format.hpp"
#include "update/versions.hpp"

namespace ostrel::guardian {

namespace fs = std::filesystem;

// Per system: pending_posix.cpp, pending_win32.cpp.
std::FILE* openStagedNoFollow(const fs::path& path);
bool isReparsePoint(const fs::path& path);

namespace {

std::string cleanDir(const fs::path& p) {
  std::string s = p.lexically_normal().string();
  while (s.size() > 1 && (s.back() == '/' || s.back() == '\\')) s.pop_back();
  return s;
}

bool directlyIn(const fs::path& stagingDir, const fs::path& file) {
  return equalsFold(cleanDir(file.lexically_normal().parent_path()), cleanDir(stagingDir));
}

void removeQuietly(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
}

}  // namespace

bool stagedFileSafe(const fs::path& stagingDir, const fs::path& staged) {
  if (staged.empty()) return false;
  if (!directlyIn(stagingDir, staged)) return false;
  std::error_code ec;
  auto st = fs::symlink_status(staged, ec);
  if (ec || !fs::is_regular_file(st)) return false;
  // A second name elsewhere would let the unprivileged writer change what
  // was checked, or point the final discard at a file of someone else's.
  if (fs::hard_link_count(staged, ec) != 1 || ec) return false;
  return !isReparsePoint(staged);
}

Result<std::string> readStagedFile(const fs::path& path, uint64_t cap) {
  std::FILE* f = openStagedNoFollow(path);
  if (!f) return fail("open " + path.string() + ": " + errnoText(errno));
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> close(f, &std::fclose);
#ifdef _WIN32
  struct _stat64 st {};
  if (_fstat64(_fileno(f), &st) != 0) return fail("stat " + path.string() + ": " + errnoText(errno));
#else
  struct stat st {};
  if (::fstat(::fileno(f), &st) != 0) return fail("stat " + path.string() + ": " + errnoText(errno));
#endif
  if ((st.st_mode & S_IFMT) != S_IFREG) return fail("staged path is not a regular file");
  if (static_cast<uint64_t>(st.st_size) > cap) return fail(fmt::format("staged file too large ({} bytes)", st.st_size));
  std::string data;
  data.resize(static_cast<size_t>(st.st_size) + 1);
  size_t got = 0;
  // Up to one byte beyond the cap: a file that grew after the size check.
  const size_t want = static_cast<size_t>(std::min<uint64_t>(cap + 1, static_cast<uint64_t>(st.st_size) + 4096));
  data.resize(want);
  while (got < want) {
    size_t n = std::fread(data.data() + got, 1, want - got, f);
    if (n == 0) break;
    got += n;
  }
  if (std::ferror(f)) return fail("read " + path.string() + ": read error");
  if (got > cap) return fail("staged file exceeds size cap");
  data.resize(got);
  return data;
}

void discardPending(const GuardianPaths& p, const std::string& stagedFile) {
  removeQuietly(p.ostrelStagingDir() / kPendingUpdateFile);
  // Never a file outside the staging folder, whatever the marker names.
  if (!stagedFile.empty() && directlyIn(p.ostrelStagingDir(), stagedFile)) removeQuietly(stagedFile);
}

namespace {

void restoreBinary(const PendingInstall& in, const fs::path& old) {
  std::error_code ec;
  if (fs::exists(in.target, ec)) return;
  for (int attempt = 1; attempt <= 6; ++attempt) {
    fs::rename(old, in.target, ec);
    if (!ec) {
      in.log("restored previous binary to " + in.target.string());
      return;
    }
    if (attempt < 6 && in.sleep) in.sleep(std::chrono::milliseconds(500));
  }
  in.log("CRITICAL: could not restore the previous binary to " + in.target.string() + " from " + old.string() +
         "; the box may need manual repair");
}

}  // namespace

void applyPendingUpdate(const PendingInstall& in) {
  const fs::path markerPath = in.paths.ostrelStagingDir() / kPendingUpdateFile;
  auto markerText = readFile(markerPath);
  if (!markerText) return;  // nothing staged

  if (in.pinnedKey.empty()) {
    in.log("SECURITY: no pinned update public key in this build; refusing to install staged updates (build with "
           "OSTREL_UPDATE_PUBKEY). Discarding marker.");
    auto m = decodePendingUpdate(*markerText);
    discardPending(in.paths, m ? m->stagedFile : std::string());
    return;
  }
  auto marker = decodePendingUpdate(*markerText);
  if (!marker) {
    in.log("bad pending marker; discarding");
    discardPending(in.paths, "");
    return;
  }
  const std::string& staged = marker->stagedFile;
  if (!stagedFileSafe(in.paths.ostrelStagingDir(), staged)) {
    in.log("staged file failed path/reparse safety (" + quote(staged) + "); discarding");
    discardPending(in.paths, staged);
    return;
  }
  auto bytes = readStagedFile(staged);
  if (!bytes) {
    in.log("cannot read staged file (" + bytes.error().message() + "); leaving marker for retry");
    return;
  }
  // From here on only these bytes count: the file may change under us.
  const std::string got = sha256Hex(*bytes);
  if (!equalsFold(got, marker->sha256)) {
    in.log("sha256 verify failed (got " + quote(got) + " want " + quote(marker->sha256) + "); discarding");
    discardPending(in.paths, staged);
    return;
  }
  if (auto r = verifyUpdateSignatureWithKey(in.pinnedKey, *bytes, marker->signature); !r) {
    in.log("signature verify failed (" + r.error().message() + "); discarding");
    discardPending(in.paths, staged);
    return;
  }
  const std::string embedded = extractEmbeddedVersion(*bytes);
  if (embedded.empty()) {
    in.log("verified build carries no embedded version sentinel; refusing (cannot authenticate its version)");
    discardPending(in.paths, staged);
    return;
  }
  if (!equalsFold(embedded, marker->version)) {
    in.log("marker version " + quote(marker->version) + " disagrees with the authenticated embedded version " +
           quote(embedded) + "; using the embedded (signed) version");
  }
  const std::string& version = embedded;
  if (auto r = checkExecutablePlatform(*bytes, updatePlatform()); !r) {
    in.log("staged build refused: " + r.error().message() + "; discarding");
    discardPending(in.paths, staged);
    return;
  }
  if (compareVersions(version, in.runningVersion) <= 0) {
    in.log("staged " + version + " not newer than running " + in.runningVersion + "; refusing (anti-downgrade)");
    discardPending(in.paths, staged);
    return;
  }
  if (readGuardianState(in.paths).lastAppliedVersion == version) {
    in.log(version + " already applied by the guardian; discarding stale marker");
    discardPending(in.paths, staged);
    return;
  }

  const fs::path incoming = in.paths.incomingPath();
  removeQuietly(incoming);
  if (auto r = writeGuardianOwnedFile(incoming, *bytes); !r) {
    in.log("cannot write verified bytes to a guardian-owned file (" + r.error().message() +
           "); leaving marker for retry");
    removeQuietly(incoming);
    return;
  }
  struct RemoveIncoming {
    const fs::path& p;
    ~RemoveIncoming() { removeQuietly(p); }
  } cleanup{incoming};

  fs::path old = in.target;
  old += ".old";
  removeQuietly(old);
  std::error_code ec;
  fs::rename(in.target, old, ec);
  if (ec) {
    in.log("cannot move current binary aside (" + ec.message() + "); leaving marker for retry");
    return;
  }
  fs::rename(incoming, in.target, ec);
  if (ec == std::errc::cross_device_link) {
    // The data folder and the install folder on different file systems (a
    // separate /var): the same verified bytes go through a guardian-owned
    // file beside the target, which the player cannot write either.
    fs::path near = in.target;
    near += ".incoming";
    removeQuietly(near);
    if (auto r = writeGuardianOwnedFile(near, *bytes); !r) {
      ec = std::make_error_code(std::errc::io_error);
      in.log("cannot write verified bytes beside the install target (" + r.error().message() + ")");
    } else {
      ec.clear();
      fs::rename(near, in.target, ec);
    }
    if (ec) removeQuietly(near);
  }
  if (ec) {
    in.log("install rename failed (" + ec.message() + "); restoring previous binary");
    restoreBinary(in, old);
    return;
  }
  if (!fs::exists(in.target, ec)) {
    in.log("post-swap target missing (" + (ec ? ec.message() : std::string("not found")) +
           "); restoring previous binary");
    restoreBinary(in, old);
    return;
  }
#ifndef _WIN32
  // The guardian-owned copy is 0600; the player runs it as another user.
  fs::permissions(in.target, fs::perms(0755), ec);
#endif
  in.log("installed " + version + " into " + in.target.string());
  GuardianState st = readGuardianState(in.paths);
  st.lastAppliedVersion = version;
  writeGuardianState(in.paths, st);
  discardPending(in.paths, staged);
  if (in.bounce) in.bounce();
}

}  // namespace ostrel::guardian

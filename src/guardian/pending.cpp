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

namespace {

std::string cleanDir(const fs::path& p) {
  std::string s = p.lexically_normal().string();
  while (s.size() > 1 && (s.back() == '/' || s.back() == '\\')) s.pop_back();
  return s;
}

}  // namespace

std::optional<std::string> stagedName(const fs::path& stagingDir, const std::string& staged) {
  if (staged.empty()) return std::nullopt;
  const fs::path file = fs::path(staged).lexically_normal();
  std::string name = file.filename().string();
  if (!bareFileName(name)) return std::nullopt;
  const std::string parent = cleanDir(file.parent_path());
  const std::string want = cleanDir(stagingDir);
#ifdef _WIN32
  if (!equalsFold(parent, want)) return std::nullopt;
#else
  // Names differing in letter case are different folders here: "STAGING"
  // beside "staging" may be anything, a link to /etc included.
  if (parent != want) return std::nullopt;
#endif
  return name;
}

bool stagedFileSafe(const DirHandle& staging, const std::string& staged) {
  auto name = stagedName(staging.path(), staged);
  // A second name elsewhere would let the unprivileged writer change what
  // was checked, or point the final discard at a file of someone else's.
  return name && staging.isSingleRegularFile(*name);
}

Result<std::string> readStagedFile(const fs::path& path, uint64_t cap) {
  auto dir = DirHandle::open(path.parent_path().empty() ? fs::path(".") : path.parent_path());
  if (!dir) return fail(dir.error());
  auto bytes = dir->readRegular(path.filename().string(), cap);
  if (bytes) return bytes;
  const std::string& why = bytes.error().message();
  if (why == "not a regular file") return fail("staged path is not a regular file");
  if (startsWith(why, "too large") || why == "exceeds size cap") return fail("staged file " + why);
  return fail(bytes.error());
}

void discardPending(const DirHandle& staging, const std::string& stagedFile) {
  staging.removeFile(kPendingUpdateFile);
  // Never a file outside the staging folder, whatever the marker names.
  if (auto name = stagedName(staging.path(), stagedFile)) staging.removeFile(*name);
}

namespace {

std::error_code moveFile(const PendingInstall& in, const fs::path& from, const fs::path& to) {
  if (in.rename) return in.rename(from, to);
  std::error_code ec;
  fs::rename(from, to, ec);
  return ec;
}

void restoreBinary(const PendingInstall& in, const fs::path& old) {
  std::error_code ec;
  if (fs::exists(in.target, ec)) return;
  for (int attempt = 1; attempt <= 6; ++attempt) {
    if (!moveFile(in, old, in.target)) {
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
  // The staging folder is the player's: opened once, and everything in it
  // reached through that handle, so that no link in its place or in its
  // files can lead the guardian anywhere else.
  auto staging = DirHandle::open(in.paths.ostrelStagingDir());
  if (!staging) {
    if (!notFound(staging.error()))
      in.log("staging folder unusable (" + staging.error().message() + "); staged updates are not installed");
    return;
  }
  if (auto r = staging->checkPrivileged(); !r) {
    if (staging->exists(kPendingUpdateFile))
      in.log("staging folder failed owner/mode safety (" + r.error().message() + "); leaving marker");
    return;
  }
  // Bounded and without waiting: a pipe or a device in the marker's place
  // reads as no marker.
  auto markerText = staging->readRegular(kPendingUpdateFile, kPendingMarkerCap);
  if (!markerText) return;  // nothing staged

  if (in.pinnedKey.empty()) {
    in.log("SECURITY: no pinned update public key in this build; refusing to install staged updates (build with "
           "OSTREL_UPDATE_PUBKEY). Discarding marker.");
    auto m = decodePendingUpdate(*markerText);
    discardPending(*staging, m ? m->stagedFile : std::string());
    return;
  }
  auto marker = decodePendingUpdate(*markerText);
  if (!marker) {
    in.log("bad pending marker; discarding");
    discardPending(*staging, "");
    return;
  }
  const std::string& staged = marker->stagedFile;
  if (!stagedFileSafe(*staging, staged)) {
    in.log("staged file failed path/reparse safety (" + quote(staged) + "); discarding");
    discardPending(*staging, staged);
    return;
  }
  auto bytes = staging->readRegular(*stagedName(staging->path(), staged), kStagedFileCap);
  if (!bytes) {
    std::string why = bytes.error().message();
    if (why == "not a regular file") why = "staged path is not a regular file";
    else if (startsWith(why, "too large") || why == "exceeds size cap") why = "staged file " + why;
    in.log("cannot read staged file (" + why + "); leaving marker for retry");
    return;
  }
  // From here on only these bytes count: the file may change under us.
  const std::string got = sha256Hex(*bytes);
  if (!equalsFold(got, marker->sha256)) {
    in.log("sha256 verify failed (got " + quote(got) + " want " + quote(marker->sha256) + "); discarding");
    discardPending(*staging, staged);
    return;
  }
  if (auto r = verifyUpdateSignatureWithKey(in.pinnedKey, *bytes, marker->signature); !r) {
    in.log("signature verify failed (" + r.error().message() + "); discarding");
    discardPending(*staging, staged);
    return;
  }
  const std::string embedded = extractEmbeddedVersion(*bytes);
  if (embedded.empty()) {
    in.log("verified build carries no embedded version sentinel; refusing (cannot authenticate its version)");
    discardPending(*staging, staged);
    return;
  }
  if (!equalsFold(embedded, marker->version)) {
    in.log("marker version " + quote(marker->version) + " disagrees with the authenticated embedded version " +
           quote(embedded) + "; using the embedded (signed) version");
  }
  const std::string& version = embedded;
  if (auto r = checkExecutablePlatform(*bytes, updatePlatform()); !r) {
    in.log("staged build refused: " + r.error().message() + "; discarding");
    discardPending(*staging, staged);
    return;
  }
  if (compareVersions(version, in.runningVersion) <= 0) {
    in.log("staged " + version + " not newer than running " + in.runningVersion + "; refusing (anti-downgrade)");
    discardPending(*staging, staged);
    return;
  }
  if (readGuardianState(in.paths).lastAppliedVersion == version) {
    in.log(version + " already applied by the guardian; discarding stale marker");
    discardPending(*staging, staged);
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
  // Where the file system allows, the previous build keeps its name until
  // the new one takes it in one rename, so a pass cut short at any moment
  // leaves a whole program at the target; elsewhere it is moved aside.
  std::error_code ec;
  if (!(in.linkAside ? in.linkAside(in.target, old) : linkAside(in.target, old))) ec = moveFile(in, in.target, old);
  if (ec) {
    in.log("cannot move current binary aside (" + ec.message() + "); leaving marker for retry");
    return;
  }
#ifndef _WIN32
  // The guardian-owned copy is 0600; the player runs it as another user,
  // from the moment it has the target's name.
  fs::permissions(incoming, fs::perms(0755), ec);
  ec.clear();
#endif
  ec = moveFile(in, incoming, in.target);
  if (ec == std::errc::cross_device_link) {
    // The data folder and the install folder on different file systems (a
    // separate /var): the same verified bytes go through a guardian-owned
    // file beside the target, which the player cannot write either.
    fs::path beside = in.target;
    beside += ".incoming";
    removeQuietly(beside);
    if (auto r = writeGuardianOwnedFile(beside, *bytes); !r) {
      ec = std::make_error_code(std::errc::io_error);
      in.log("cannot write verified bytes beside the install target (" + r.error().message() + ")");
    } else {
#ifndef _WIN32
      fs::permissions(beside, fs::perms(0755), ec);
#endif
      ec = moveFile(in, beside, in.target);
    }
    if (ec) removeQuietly(beside);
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
  discardPending(*staging, staged);
  if (in.bounce) in.bounce();
}

}  // namespace ostrel::guardian

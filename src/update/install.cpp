#include "update/install.hpp"

#include <fmt/format.h>

#include "base/files.hpp"
#include "base/json.hpp"
#include "base/random.hpp"
#include "base/text.hpp"
#include "update/signature.hpp"
#include "update/versions.hpp"

namespace ostrel {

namespace fs = std::filesystem;

namespace {

constexpr const char* kStagedMessage = "update staged for the SYSTEM guardian to install";

fs::path withSuffix(const fs::path& p, const char* suffix) {
  fs::path out = p;
  out += suffix;
  return out;
}

// The checks of a downloaded build, on one reading of its bytes: the
// signature, then the version inside them (which the signature covers) and
// the platform the build is for. The version must be newer than the running
// one: the manifest's version is not signed, and an old build signed long
// ago must not come back.
Result<void> checkDownloadedBuild(const fs::path& file, const std::string& wantSig, const InstallOptions& o) {
  auto data = readFile(file);
  if (!data) return fail(Error::wrap("signature verify", Error::wrap("read binary for signature verify", data.error())));
  if (auto r = verifyUpdateSignatureWithKey(o.keyHex, *data, wantSig); !r)
    return fail(Error::wrap("signature verify", r.error()));
  std::string v = extractEmbeddedVersion(*data);
  if (v.empty()) return fail("downloaded build carries no embedded version");
  if (o.report) o.report->verifiedVersion = v;
  if (auto r = checkExecutablePlatform(*data, o.platform); !r) return r;
  if (compareVersions(v, o.runningVersion) <= 0)
    return fail(fmt::format("downloaded build is {}, not newer than the running {} (anti-downgrade)", v,
                            o.runningVersion));
  return {};
}

// A player without a key cannot tell a genuine build from any other: it
// installs nothing, unless a developer switched that off on purpose.
Result<void> checkKeyOrSwitch(const InstallOptions& o) {
  if (o.keyHex.empty() && !o.unsignedAllowed) return fail(kNoKeyRefusal);
  return {};
}

}  // namespace

Error errStagedForGuardian() { return Error::withDetail(kStagedMessage, StagedForGuardian{}); }
bool isStagedForGuardian(const Error& e) { return e.find<StagedForGuardian>() != nullptr; }

std::string encodePendingUpdate(const PendingUpdate& p) {
  OrderedJson j;
  j["version"] = p.version;
  j["sha256"] = p.sha256;
  j["signature"] = p.signature;
  j["stagedFile"] = p.stagedFile;
  return j.dump(2);
}

Result<PendingUpdate> decodePendingUpdate(std::string_view text) {
  Json j = Json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return fail("pending update marker is not a JSON object");
  PendingUpdate p;
  auto field = [&](const char* key, std::string& out) -> bool {
    auto it = j.find(key);
    if (it == j.end()) return true;  // missing fields stay empty, as the encoder's reader expects
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
  };
  if (!field("version", p.version) || !field("sha256", p.sha256) || !field("signature", p.signature) ||
      !field("stagedFile", p.stagedFile))
    return fail("pending update marker has a field of the wrong type");
  return p;
}

bool dirWritable(const fs::path& dir) {
  auto suffix = randomHex(8);
  if (!suffix) return false;
  fs::path probe = dir / (".ostrel-wtest-" + *suffix);
  std::FILE* f = openFile(probe, "wb");
  if (!f) return false;
  std::fclose(f);
  removeQuietly(probe);
  return true;
}

fs::path guardianStagingDir(const fs::path& exe, const fs::path& stagingDir) {
  if (dirWritable(exe.parent_path())) return {};
  return stagingDir;
}

std::string stagedFileName(std::string_view version) {
#ifdef _WIN32
  return "ostrel-player." + sanitizeVersion(version) + ".exe";
#else
  return "ostrel-player." + sanitizeVersion(version);
#endif
}

Result<void> applyUpdateAt(const fs::path& exe, const std::string& url, const std::string& wantSha,
                           const std::string& wantSig, const InstallOptions& options) {
  const fs::path next = withSuffix(exe, ".new");
  const fs::path old = withSuffix(exe, ".old");
  if (auto r = checkKeyOrSwitch(options); !r) return r;
  if (auto r = downloadTo(url, next, options.download); !r) return r;
  auto got = fileSha256(next);
  if (!got) {
    removeQuietly(next);
    return fail(Error::wrap("hash downloaded file", got.error()));
  }
  // The manifest must give the hash in lower case: compared exactly.
  if (*got != wantSha) {
    removeQuietly(next);
    return fail(fmt::format("sha256 mismatch: got {} want {}", *got, wantSha));
  }
  if (auto r = checkDownloadedBuild(next, wantSig, options); !r) {
    removeQuietly(next);
    return r;
  }
  std::error_code ec;
  auto st = fs::status(exe, ec);
  fs::permissions(next, ec ? fs::perms(0755) : st.permissions(), ec);

  removeQuietly(old);
  if (linkAside(exe, old)) {
    // The previous build keeps its name until the new one takes it in one
    // rename: a player killed at any moment leaves a whole executable,
    // old or new, at exe.
    fs::rename(next, exe, ec);
    if (ec) {
      removeQuietly(next);
      removeQuietly(old);
      return fail("install new binary: " + ec.message());
    }
    return {};
  }
  fs::rename(exe, old, ec);
  if (ec) {
    removeQuietly(next);
    return fail("move current binary aside: " + ec.message());
  }
  fs::rename(next, exe, ec);
  if (ec) {
    std::error_code back;
    fs::rename(old, exe, back);
    removeQuietly(next);
    return fail("install new binary: " + ec.message());
  }
  return {};
}

Result<void> stageUpdateForGuardian(const fs::path& stagingDir, const std::string& url, const std::string& wantSha,
                                    const std::string& wantSig, const std::string& version,
                                    const InstallOptions& options) {
  if (auto r = checkKeyOrSwitch(options); !r) return r;
  if (auto r = makeDirs(stagingDir); !r) return fail(Error::wrap("create staging dir", r.error()));
  const fs::path target = stagingDir / stagedFileName(version);
  if (auto r = downloadTo(url, target, options.download); !r) return r;
  auto got = fileSha256(target);
  if (!got) {
    removeQuietly(target);
    return fail(Error::wrap("hash staged file", got.error()));
  }
  if (!equalsFold(*got, wantSha)) {
    removeQuietly(target);
    return fail(fmt::format("sha256 mismatch: got {} want {}", *got, wantSha));
  }
  if (auto r = checkDownloadedBuild(target, wantSig, options); !r) {
    removeQuietly(target);
    return r;
  }
  std::error_code ec;
  fs::path full = fs::absolute(target, ec);
  if (ec) full = target;
  const std::string marker = encodePendingUpdate({version, *got, wantSig, full.string()});
  const fs::path markerPath = stagingDir / kPendingUpdateFile;
  if (auto r = writeFileAtomic(markerPath, marker, 0644); !r) {
    removeQuietly(target);
    removeQuietly(markerPath);
    return r;
  }
  return fail(errStagedForGuardian());
}

Result<void> applyUpdate(const fs::path& exe, const fs::path& stagingDir, const std::string& url,
                         const std::string& wantSha, const std::string& wantSig, const std::string& version,
                         const InstallOptions& options) {
  if (exe.empty()) return fail("locate executable: the running executable cannot be found");
  std::error_code ec;
  fs::path resolved = fs::canonical(exe, ec);
  if (ec) resolved = exe;
  if (fs::path staging = guardianStagingDir(resolved, stagingDir); !staging.empty())
    return stageUpdateForGuardian(staging, url, wantSha, wantSig, version, options);
  return applyUpdateAt(resolved, url, wantSha, wantSig, options);
}

void cleanupOldBinary(const fs::path& exe) {
  if (exe.empty()) return;
  removeQuietly(withSuffix(exe, ".old"));
}

}  // namespace ostrel

// ostrel-release: the release side of signed updates. Makes the Ed25519 key
// pair whose public half a release build pins, signs a finished executable
// byte for byte, checks a signature the way the player does, reads the
// version a build carries, and writes the update manifest that offers a
// build to players through the local service, or publishes the build into
// the folder the local service offers builds from.
#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/files.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "update/executable_format.hpp"
#include "update/signature.hpp"
#include "update/versions.hpp"

namespace {

using namespace ostrel;
namespace fs = std::filesystem;

constexpr std::string_view kUsage =
    "usage: ostrel-release COMMAND [OPTIONS]\n"
    "\n"
    "  keygen --private PATH --public PATH\n"
    "      makes an Ed25519 key pair. The private key is written to a new file of\n"
    "      mode 0600 (PEM, PKCS#8) and never printed; the public key is written as\n"
    "      64 hexadecimal digits and printed: build release players with\n"
    "      -DOSTREL_UPDATE_PUBLIC_KEY=<it>. Existing files are never overwritten.\n"
    "  sign --key PRIVATE FILE\n"
    "      prints the signature of FILE, byte for byte: 128 lower-case hexadecimal digits\n"
    "  verify (--public HEX | --public-file PATH) FILE SIGHEX\n"
    "      checks a signature as the player does: exit 0 when it holds, 1 when not\n"
    "  version FILE\n"
    "      prints the version a build of the player carries; exit 1 when it has none\n"
    "  manifest --platform linux-amd64|windows-amd64 --key PRIVATE --url URL FILE --out PATH\n"
    "      signs FILE and writes the update manifest that offers it (its version,\n"
    "      download address, SHA-256, size and signature), ready for the local\n"
    "      service's PUT /admin/update-manifest\n"
    "  publish --platform linux-amd64|windows-amd64 --key PRIVATE --builds DIR FILE\n"
    "      checks and signs FILE as manifest does, copies it to\n"
    "      DIR/<platform>/ostrel-player-<version>[.exe] and writes the manifest that\n"
    "      offers it, DIR/<platform>/manifest.json, for ostrel-service --builds DIR.\n"
    "      A version older than the one DIR offers is refused.\n"
    "\n"
    "exit status: 0 done, 1 failed, 2 wrong usage\n";

constexpr int kFailed = 1;
constexpr int kUsageError = 2;

int usage(std::string_view why) {
  std::fprintf(stderr, "ostrel-release: %.*s\n%.*s", static_cast<int>(why.size()), why.data(),
               static_cast<int>(kUsage.size()), kUsage.data());
  return kUsageError;
}

int failed(std::string_view why) {
  std::fprintf(stderr, "ostrel-release: %.*s\n", static_cast<int>(why.size()), why.data());
  return kFailed;
}

void printOut(std::string_view line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// The words after the command: options with one value each, in any order,
// and the positional arguments.
struct Args {
  std::map<std::string, std::string> options;
  std::vector<std::string> positional;
};

struct ParseOutcome {
  Args args;
  std::string error;
};

ParseOutcome parseArgs(const std::vector<std::string>& words, const std::vector<std::string>& allowed) {
  ParseOutcome out;
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (w.size() > 1 && w[0] == '-') {
      bool known = false;
      for (const auto& a : allowed) known = known || a == w;
      if (!known) {
        out.error = "unknown option " + w;
        return out;
      }
      if (i + 1 >= words.size()) {
        out.error = w + " needs a value";
        return out;
      }
      if (out.args.options.contains(w)) {
        out.error = w + " is given twice";
        return out;
      }
      out.args.options[w] = words[++i];
    } else {
      out.args.positional.push_back(w);
    }
  }
  return out;
}

std::string option(const Args& a, const std::string& name) {
  auto it = a.options.find(name);
  return it == a.options.end() ? std::string() : it->second;
}

// OpenSSL's owners.
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// OpenSSL's reason for the last failure, for a one-line message.
std::string opensslReason() {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "unknown OpenSSL error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

// The private key file's bytes are wiped from memory once parsed.
struct SecretText {
  std::string text;
  ~SecretText() { OPENSSL_cleanse(text.data(), text.size()); }
};

Result<Pkey> readPrivateKey(const std::string& path) {
  auto data = readFile(path);
  if (!data) return fail("read private key: " + data.error().message());
  SecretText secret{std::move(*data)};
  // A key file is a few hundred bytes; anything big is the wrong file.
  if (secret.text.size() > 64 * 1024) return fail("read private key: " + path + " holds no PEM private key");
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(secret.text.data(), static_cast<int>(secret.text.size())));
  Pkey key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  ERR_clear_error();
  if (!key) return fail("read private key: " + path + " holds no PEM private key");
  if (EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519)
    return fail("read private key: " + path + " is not an Ed25519 key");
  return key;
}

Result<std::string> signBytes(EVP_PKEY* key, std::string_view data) {
  static const unsigned char kEmpty = 0;
  const auto* msg = data.empty() ? &kEmpty : reinterpret_cast<const unsigned char*>(data.data());
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  std::string sig(64, '\0');
  size_t len = sig.size();
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key) != 1 ||
      EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len, msg, data.size()) != 1 ||
      len != sig.size())
    return fail("sign: " + opensslReason());
  return sig;
}

Result<std::string> sha256(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr) != 1)
    return fail("sha256: " + opensslReason());
  return std::string(reinterpret_cast<const char*>(md), len);
}

// Creates path, which must not exist yet, with exactly mode, and writes data.
Result<void> writeNewFile(const std::string& path, std::string_view data, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return fail("create " + path + ": " + errnoText(errno));
  // open() honours the umask; the mode asked for is the mode wanted.
  bool ok = ::fchmod(fd, mode) == 0;
  int err = ok ? 0 : errno;
  for (size_t off = 0; ok && off < data.size();) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ok = false;
      err = errno;
      break;
    }
    off += static_cast<size_t>(n);
  }
  if (ok && ::fsync(fd) != 0) {
    ok = false;
    err = errno;
  }
  if (::close(fd) != 0 && ok) {
    ok = false;
    err = errno;
  }
  if (!ok) {
    ::unlink(path.c_str());
    return fail("write " + path + ": " + errnoText(err));
  }
  return {};
}

int keygen(const Args& a) {
  std::string privPath = option(a, "--private");
  std::string pubPath = option(a, "--public");
  if (privPath.empty() || pubPath.empty()) return usage("keygen needs --private PATH and --public PATH");
  if (!a.positional.empty()) return usage("keygen takes no file, got " + a.positional[0]);
  if (fs::absolute(privPath).lexically_normal() == fs::absolute(pubPath).lexically_normal())
    return usage("--private and --public must be different files");
  std::error_code ec;
  for (const auto& p : {privPath, pubPath}) {
    if (fs::exists(fs::symlink_status(p, ec))) return failed(p + " already exists; not overwriting a key");
  }

  Pkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  if (!key) return failed("keygen: " + opensslReason());

  std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_secmem()));
  if (!bio || PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
    return failed("keygen: " + opensslReason());
  char* pem = nullptr;
  long pemLen = BIO_get_mem_data(bio.get(), &pem);
  if (pemLen <= 0 || pem == nullptr) return failed("keygen: the private key could not be encoded");
  if (auto r = writeNewFile(privPath, std::string_view(pem, static_cast<size_t>(pemLen)), 0600); !r)
    return failed(r.error().message());

  unsigned char raw[32];
  size_t rawLen = sizeof raw;
  if (EVP_PKEY_get_raw_public_key(key.get(), raw, &rawLen) != 1 || rawLen != sizeof raw) {
    ::unlink(privPath.c_str());
    return failed("keygen: " + opensslReason());
  }
  std::string pubHex = hexLower(std::string_view(reinterpret_cast<const char*>(raw), rawLen));
  if (auto r = writeNewFile(pubPath, pubHex + "\n", 0644); !r) {
    // A private key without its public half on record is of no use.
    ::unlink(privPath.c_str());
    return failed(r.error().message());
  }
  printOut(pubHex);
  std::fprintf(stderr,
               "ostrel-release: private key written to %s (mode 0600): keep it off the players and out of "
               "version control\n",
               privPath.c_str());
  return 0;
}

int sign(const Args& a) {
  std::string keyPath = option(a, "--key");
  if (keyPath.empty()) return usage("sign needs --key PRIVATE");
  if (a.positional.size() != 1) return usage("sign needs exactly one FILE");
  auto key = readPrivateKey(keyPath);
  if (!key) return failed(key.error().message());
  auto data = readFile(a.positional[0]);
  if (!data) return failed(data.error().message());
  auto sig = signBytes(key->get(), *data);
  if (!sig) return failed(sig.error().message());
  printOut(hexLower(*sig));
  return 0;
}

int verify(const Args& a) {
  bool inlineKey = a.options.contains("--public");
  bool fileKey = a.options.contains("--public-file");
  if (inlineKey == fileKey) return usage("verify needs one of --public HEX and --public-file PATH");
  if (a.positional.size() != 2) return usage("verify needs FILE and SIGHEX");
  std::string keyHex;
  if (inlineKey) {
    keyHex = trimSpace(option(a, "--public"));
  } else {
    auto text = readFile(option(a, "--public-file"));
    if (!text) return failed("read public key: " + text.error().message());
    keyHex = trimSpace(*text);
  }
  // An empty key accepts every signature; here that could only be a mistake.
  if (keyHex.empty()) return usage("the public key is empty");
  auto r = verifyUpdateSignatureFileWithKey(keyHex, a.positional[0], a.positional[1]);
  if (!r) return failed(r.error().message());
  printOut("signature verified");
  return 0;
}

int version(const Args& a) {
  if (!a.options.empty()) return usage("version takes no options");
  if (a.positional.size() != 1) return usage("version needs exactly one FILE");
  auto data = readFile(a.positional[0]);
  if (!data) return failed(data.error().message());
  std::string v = extractEmbeddedVersion(*data);
  if (v.empty()) return failed(a.positional[0] + " carries no embedded version");
  printOut(v);
  return 0;
}

bool knownPlatform(std::string_view platform) {
  return platform == "linux-amd64" || platform == "windows-amd64";
}

// A build that was checked for its platform and signed: everything a manifest
// says of it.
struct SignedBuild {
  std::string data;
  std::string version;
  std::string sha256;     // lower-case hexadecimal
  std::string signature;  // lower-case hexadecimal
};

Result<SignedBuild> signBuild(const std::string& platform, const std::string& keyPath, const std::string& file) {
  auto key = readPrivateKey(keyPath);
  if (!key) return std::unexpected(key.error());
  auto data = readFile(file);
  if (!data) return std::unexpected(data.error());
  // The header decides, as it does for the player and the guardian, so that
  // a build is never offered to the other system's players.
  if (auto fits = checkExecutablePlatform(*data, platform); !fits)
    return fail(file + " is not an executable for " + platform + " (" + fits.error().message() + ")");
  std::string v = extractEmbeddedVersion(*data);
  if (v.empty()) return fail(file + " carries no embedded version");
  auto digest = sha256(*data);
  if (!digest) return std::unexpected(digest.error());
  auto sig = signBytes(key->get(), *data);
  if (!sig) return std::unexpected(sig.error());
  return SignedBuild{std::move(*data), std::move(v), hexLower(*digest), hexLower(*sig)};
}

// The fields of the service's update manifest, plus the platform and size
// for the person who publishes it.
OrderedJson manifestJson(const SignedBuild& b, const std::string& platform, const std::string& url) {
  OrderedJson m;
  m["updateAvailable"] = true;
  m["version"] = b.version;
  m["latestVersion"] = b.version;
  m["url"] = url;
  m["sha256"] = b.sha256;
  m["signature"] = b.signature;
  m["mandatory"] = false;
  m["notes"] = "";
  m["platform"] = platform;
  m["size"] = b.data.size();
  return m;
}

int manifest(const Args& a) {
  std::string platform = option(a, "--platform");
  std::string keyPath = option(a, "--key");
  std::string url = option(a, "--url");
  std::string out = option(a, "--out");
  if (platform.empty() || keyPath.empty() || url.empty() || out.empty())
    return usage("manifest needs --platform, --key, --url and --out");
  if (!knownPlatform(platform))
    return usage("--platform must be linux-amd64 or windows-amd64, got " + quote(platform));
  if (!startsWith(url, "http://") && !startsWith(url, "https://"))
    return usage("--url must be an http:// or https:// address, got " + quote(url));
  if (a.positional.size() != 1) return usage("manifest needs exactly one FILE");

  auto build = signBuild(platform, keyPath, a.positional[0]);
  if (!build) return failed(build.error().message());
  if (auto r = writeFileAtomic(out, manifestJson(*build, platform, url).dump(2) + "\n"); !r)
    return failed(r.error().message());
  printOut("manifest for " + build->version + " (" + platform + ", " + std::to_string(build->data.size()) +
           " bytes) written to " + out);
  return 0;
}

// The version a published manifest offers; "" when there is none or it
// cannot be read (it is then simply replaced).
std::string offeredVersion(const fs::path& manifestPath) {
  std::error_code ec;
  if (!fs::exists(manifestPath, ec)) return {};
  auto text = readFile(manifestPath);
  if (!text) return {};
  Json j = Json::parse(*text, nullptr, false);
  if (!j.is_object()) return {};
  return jsonString(j, "version");
}

int publish(const Args& a) {
  std::string platform = option(a, "--platform");
  std::string keyPath = option(a, "--key");
  std::string builds = option(a, "--builds");
  if (platform.empty() || keyPath.empty() || builds.empty())
    return usage("publish needs --platform, --key and --builds");
  if (!knownPlatform(platform))
    return usage("--platform must be linux-amd64 or windows-amd64, got " + quote(platform));
  if (a.positional.size() != 1) return usage("publish needs exactly one FILE");

  auto build = signBuild(platform, keyPath, a.positional[0]);
  if (!build) return failed(build.error().message());
  const std::string& v = build->version;
  std::string name = "ostrel-player-" + sanitizeVersion(v) + (platform == "windows-amd64" ? ".exe" : "");
  fs::path dir = fs::path(builds) / platform;
  fs::path target = dir / name;
  fs::path manifestPath = dir / "manifest.json";

  // Players never install an older build than the one they run, so an older
  // version would only hide the newer one from players still behind it. A
  // bad release is replaced by a newer one.
  if (std::string offered = offeredVersion(manifestPath); !offered.empty() && compareVersions(v, offered) < 0)
    return failed(manifestPath.string() + " offers " + offered + ", newer than " + v +
                  "; publish a version newer than " + offered + " to replace it");

  if (auto r = makeDirs(dir); !r) return failed("create " + dir.string() + ": " + r.error().message());
  // The build first, then the manifest that names it: a player never gets an
  // address whose file is not complete yet. Both go through a temporary name
  // and a rename. Earlier builds stay, for players that are fetching one.
  if (auto r = writeFileAtomic(target, build->data, 0755); !r) return failed(r.error().message());
  std::string url = "/builds/" + platform + "/" + name;
  if (auto r = writeFileAtomic(manifestPath, manifestJson(*build, platform, url).dump(2) + "\n"); !r)
    return failed(r.error().message());
  printOut("published " + v + " (" + platform + ", " + std::to_string(build->data.size()) + " bytes) as " +
           target.string() + "; the service offers it at " + url);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> words(argv + 1, argv + argc);
  if (words.empty()) return usage("no command given");
  std::string cmd = words[0];
  words.erase(words.begin());
  if (cmd == "-h" || cmd == "--help" || cmd == "help") {
    std::fwrite(kUsage.data(), 1, kUsage.size(), stdout);
    return 0;
  }

  struct Command {
    std::string_view name;
    std::vector<std::string> options;
    int (*run)(const Args&);
  };
  const Command commands[] = {
      {"keygen", {"--private", "--public"}, keygen},
      {"sign", {"--key"}, sign},
      {"verify", {"--public", "--public-file"}, verify},
      {"version", {}, version},
      {"manifest", {"--platform", "--key", "--url", "--out"}, manifest},
      {"publish", {"--platform", "--key", "--builds"}, publish},
  };
  for (const auto& c : commands) {
    if (c.name != cmd) continue;
    ParseOutcome p = parseArgs(words, c.options);
    if (!p.error.empty()) return usage(p.error);
    return c.run(p.args);
  }
  return usage("unknown command " + quote(cmd));
}

#include "config/config.hpp"

#include <array>
#include <cstdint>
#include <filesystem>
#include <type_traits>
#include <utility>

#include "base/files.hpp"
#include "base/json.hpp"
#include "base/proc.hpp"
#include "base/text.hpp"
#include "platform/system.hpp"

namespace ostrel {

namespace {

namespace fs = std::filesystem;

std::string join(const std::string& a, const std::string& b) { return (fs::path(a) / b).string(); }

std::string defaultCacheDir() { return join(dataDir(), "cache"); }

// Every key of the file, in the order it is written. Identity keys are the
// ones pairing and updates write; the rest are the machine's settings.
constexpr auto kKeys = std::to_array<ConfigKey>({
    {.name = "apiBaseUrl", .member = &Config::apiBaseUrl, .orText = [] { return std::string(kDefaultApiBaseUrl); }},
    {.name = "deviceId", .member = &Config::deviceId, .identity = true},
    {.name = "deviceName", .member = &Config::deviceName, .identity = true},
    {.name = "platform", .member = &Config::platform, .orText = [] { return std::string(kDefaultPlatform); }},
    {.name = "token", .member = &Config::token, .identity = true},
    {.name = "tokenExpiresAt", .member = &Config::tokenExpiresAt, .identity = true},
    {.name = "pairingCode", .member = &Config::pairingCode, .identity = true},
    {.name = "pairingExpiresAt", .member = &Config::pairingExpiresAt, .identity = true},
    {.name = "installationCode", .member = &Config::installationCode, .identity = true, .omitWhenEmpty = true},
    {.name = "pairingSecret", .member = &Config::pairingSecret, .identity = true},
    {.name = "cacheDir", .member = &Config::cacheDir, .orText = defaultCacheDir},
    {.name = "heartbeatIntervalSeconds", .member = &Config::heartbeatIntervalSeconds, .orNumber = 30},
    {.name = "playlistIntervalSeconds", .member = &Config::playlistIntervalSeconds, .orNumber = 20},
    {.name = "commandIntervalSeconds", .member = &Config::commandIntervalSeconds, .orNumber = 10},
    {.name = "healthIntervalSeconds", .member = &Config::healthIntervalSeconds, .orNumber = 60},
    {.name = "updateIntervalHours", .member = &Config::updateIntervalHours, .orNumber = 6},
    {.name = "maxMediaMB", .member = &Config::maxMediaMB, .orNumber = 2048},
    {.name = "renderer", .member = &Config::renderer, .orText = [] { return std::string("chromium"); }},
    // A browser installed after the file was written is picked up on the next load or save.
    {.name = "chromiumPath", .member = &Config::chromiumPath, .orText = [] { return findBrowser(); }, .mustRun = true},
    {.name = "allowSystemCommands", .member = &Config::allowSystemCommands},
    {.name = "pythonPath", .member = &Config::pythonPath, .omitWhenEmpty = true},
    {.name = "visionScript", .member = &Config::visionScript, .omitWhenEmpty = true},
    {.name = "lastAppliedVersion", .member = &Config::lastAppliedVersion, .identity = true, .omitWhenEmpty = true},
    {.name = "lastAppliedSha", .member = &Config::lastAppliedSha, .identity = true, .omitWhenEmpty = true},
    {.name = "lastStagedVersion", .member = &Config::lastStagedVersion, .identity = true, .omitWhenEmpty = true},
    {.name = "lastStagedSha", .member = &Config::lastStagedSha, .identity = true, .omitWhenEmpty = true},
});

// The number of members of an aggregate: the most initialisers its braces take.
struct AnyValue {
  template <class T>
  operator T() const;
};
template <class T, size_t... I>
constexpr bool bracesTake(std::index_sequence<I...>) {
  return requires { T{(void(I), AnyValue{})...}; };
}
template <class T, size_t N = 0>
constexpr size_t memberCount() {
  if constexpr (bracesTake<T>(std::make_index_sequence<N + 1>{})) return memberCount<T, N + 1>();
  else return N;
}

template <class M>
constexpr bool holds(const ConfigKey& k) {
  return std::holds_alternative<M>(k.member);
}

// Keys are matched in any letter case, so two of them may not differ by case
// alone; each member has one row; a rule fits the type of its member.
constexpr bool keysAreSound() {
  for (size_t i = 0; i < kKeys.size(); ++i) {
    const ConfigKey& k = kKeys[i];
    if (k.name.empty()) return false;
    const bool text = holds<std::string Config::*>(k);
    if ((k.omitWhenEmpty || k.orText || k.mustRun) && !text) return false;
    if (k.mustRun && !k.orText) return false;
    if (k.orNumber != 0 && !holds<int64_t Config::*>(k)) return false;
    for (size_t j = i + 1; j < kKeys.size(); ++j)
      if (equalsFold(k.name, kKeys[j].name) || k.member == kKeys[j].member) return false;
  }
  return true;
}
static_assert(memberCount<Config>() == kKeys.size(), "every member of Config needs its row in kKeys");
static_assert(keysAreSound(), "kKeys: a key twice, or a rule that does not fit its member's type");

// A value read from the file; the type is named in the error when it does not
// fit, as a strict decoder into the record would report it.
const char* readValue(const Json& v, std::string& out) {
  if (!v.is_string()) return "string";
  out = v.get<std::string>();
  return nullptr;
}
const char* readValue(const Json& v, int64_t& out) {
  // Beyond the 64-bit range it is an error, not a wrapped negative value.
  if (v.is_number_unsigned() && v.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) return "int";
  if (!v.is_number_integer() && !v.is_number_unsigned()) return "int";
  out = v.get<int64_t>();
  return nullptr;
}
const char* readValue(const Json& v, bool& out) {
  if (!v.is_boolean()) return "bool";
  out = v.get<bool>();
  return nullptr;
}

void repair(const ConfigKey& k, std::string& v) {
  if (k.orText && (v.empty() || (k.mustRun && lookPath(v).empty()))) v = k.orText();
}
void repair(const ConfigKey& k, int64_t& v) {
  if (k.orNumber != 0 && v < 1) v = k.orNumber;
}
void repair(const ConfigKey&, bool&) {}

}  // namespace

std::span<const ConfigKey> configKeys() { return kKeys; }

Config defaultConfig() {
  Config c;
  applyDefaults(c);
  return c;
}

void applyDefaults(Config& cfg) {
  for (const ConfigKey& k : kKeys) std::visit([&](auto m) { repair(k, cfg.*m); }, k.member);
}

void keepRepairs(Config& running, const Config& before, const Config& repaired) {
  for (const ConfigKey& k : kKeys)
    std::visit(
        [&](auto m) {
          if (repaired.*m != before.*m && running.*m == before.*m) running.*m = repaired.*m;
        },
        k.member);
}

Result<Config> decodeConfig(std::string_view text) {
  Json j;
  try {
    j = Json::parse(text);
  } catch (const Json::parse_error& e) {
    return fail(std::string("invalid JSON: ") + e.what());
  }
  // A bare null decodes into an untouched record, as an empty object does.
  if (j.is_null()) j = Json::object();
  if (!j.is_object()) return fail("json: cannot unmarshal " + std::string(j.type_name()) + " into the config record");
  Config c;
  for (const ConfigKey& k : kKeys) {
    const Json* v = jsonFind(j, k.name);
    if (!v || v->is_null()) continue;
    if (const char* want = std::visit([&](auto m) { return readValue(*v, c.*m); }, k.member))
      return fail("json: cannot unmarshal " + std::string(v->type_name()) + " into config field " +
                  std::string(k.name) + " of type " + want);
  }
  return c;
}

Result<Config> loadConfig(const std::string& path) {
  std::error_code ec;
  if (!fs::exists(path, ec) && !ec) return defaultConfig();
  auto text = readFile(path);
  if (!text) return fail(text.error());
  auto c = decodeConfig(*text);
  if (!c) return fail(c.error());
  applyDefaults(*c);
  return c;
}

Result<Config> loadLayeredConfig(const std::string& defaultsPath, const std::string& identityPath) {
  auto base = loadConfig(defaultsPath);
  if (!base) return base;
  if (!identityPath.empty() && identityPath != defaultsPath) {
    auto id = loadConfig(identityPath);
    // Identity from a paired device only; a half-finished pairing leaves the
    // defaults file's identity in place.
    if (id && !id->token.empty()) {
      for (const ConfigKey& k : kKeys)
        if (k.identity) std::visit([&](auto m) { (*base).*m = (*id).*m; }, k.member);
    }
  }
  applyDefaults(*base);
  return base;
}

std::string serializeConfig(const Config& c) {
  OrderedJson j = OrderedJson::object();
  for (const ConfigKey& k : kKeys)
    std::visit(
        [&](auto m) {
          const auto& value = c.*m;
          if constexpr (std::is_same_v<std::decay_t<decltype(value)>, std::string>) {
            if (k.omitWhenEmpty && value.empty()) return;
          }
          j[std::string(k.name)] = value;
        },
        k.member);
  // Text from the command line or the environment need not be UTF-8; such
  // bytes are saved as U+FFFD rather than failing the save.
  return j.dump(2, ' ', false, OrderedJson::error_handler_t::replace);
}

Result<void> saveConfig(const std::string& path, Config& cfg) {
  applyDefaults(cfg);
  if (auto r = makeDirs(fs::path(path).parent_path()); !r) return r;
  // The file holds the device token: owner-only, and replaced atomically so a
  // crash never leaves a half-written identity behind.
  return writeFileAtomic(path, serializeConfig(cfg), 0600);
}

std::string dataDir() { return platform::dataFolder(); }

PlatformDefaults platformDefaults() {
  return PlatformDefaults{join(dataDir(), "config.json"), defaultCacheDir(), findBrowser(), kDefaultPlatform};
}

std::string defaultConfigPath() {
  std::string env = platform::getEnv("OSTREL_PLAYER_CONFIG");
  if (!env.empty()) return env;
  std::string exe = platform::executablePath();
  if (!exe.empty()) {
    std::string beside = join(fs::path(exe).parent_path().string(), "config.json");
    std::error_code ec;
    if (fs::exists(beside, ec)) return beside;
  }
  return platformDefaults().ConfigPath;
}

std::string findBrowser() { return platform::findBrowser(); }

}  // namespace ostrel

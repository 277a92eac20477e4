#include "config/config.hpp"

#include <cstdint>
#include <filesystem>
#include <mutex>

#include "base/files.hpp"
#include "base/json.hpp"
#include "base/proc.hpp"
#include "base/text.hpp"
#include "platform/system.hpp"

namespace ostrel {

namespace {

namespace fs = std::filesystem;

std::string join(const std::string& a, const std::string& b) { return (fs::path(a) / b).string(); }

// Keys recognised in any letter case; a wrong type is an error, as a strict
// decoder into the record would report it.
struct Decoder {
  const Json& obj;
  std::optional<Error> err;

  const Json* find(std::string_view key) { return jsonFind(obj, key); }
  void typeError(std::string_view key, const char* want, const Json& v) {
    if (!err)
      err = Error("json: cannot unmarshal " + std::string(v.type_name()) + " into config field " +
                  std::string(key) + " of type " + want);
  }
  void str(std::string_view key, std::string& out) {
    const Json* v = find(key);
    if (!v || v->is_null()) return;
    if (!v->is_string()) return typeError(key, "string", *v);
    out = v->get<std::string>();
  }
  void integer(std::string_view key, int64_t& out) {
    const Json* v = find(key);
    if (!v || v->is_null()) return;
    // Beyond the 64-bit range it is an error, not a wrapped negative value.
    if (v->is_number_unsigned() && v->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX))
      return typeError(key, "int", *v);
    if (v->is_number_integer() || v->is_number_unsigned()) {
      out = v->get<int64_t>();
      return;
    }
    typeError(key, "int", *v);
  }
  void boolean(std::string_view key, bool& out) {
    const Json* v = find(key);
    if (!v || v->is_null()) return;
    if (!v->is_boolean()) return typeError(key, "bool", *v);
    out = v->get<bool>();
  }
};

}  // namespace

Config defaultConfig() {
  PlatformDefaults d = platformDefaults();
  Config c;
  c.apiBaseUrl = kDefaultApiBaseUrl;
  c.platform = d.Platform;
  c.cacheDir = d.CacheDir;
  c.heartbeatIntervalSeconds = 30;
  c.playlistIntervalSeconds = 20;
  c.commandIntervalSeconds = 10;
  c.healthIntervalSeconds = 60;
  c.updateIntervalHours = 6;
  c.renderer = "chromium";
  c.chromiumPath = d.ChromiumPath;
  return c;
}

void applyDefaults(Config& cfg) {
  if (cfg.apiBaseUrl.empty()) cfg.apiBaseUrl = kDefaultApiBaseUrl;
  if (cfg.platform.empty()) cfg.platform = kDefaultPlatform;
  if (cfg.cacheDir.empty()) cfg.cacheDir = platformDefaults().CacheDir;
  if (cfg.renderer.empty()) cfg.renderer = "chromium";
  if (cfg.heartbeatIntervalSeconds < 1) cfg.heartbeatIntervalSeconds = 30;
  if (cfg.playlistIntervalSeconds < 1) cfg.playlistIntervalSeconds = 20;
  if (cfg.commandIntervalSeconds < 1) cfg.commandIntervalSeconds = 10;
  if (cfg.healthIntervalSeconds < 1) cfg.healthIntervalSeconds = 60;
  if (cfg.updateIntervalHours < 1) cfg.updateIntervalHours = 6;
  if (cfg.chromiumPath.empty() || lookPath(cfg.chromiumPath).empty()) cfg.chromiumPath = findBrowser();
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
  Decoder d{j, std::nullopt};
  d.str("apiBaseUrl", c.apiBaseUrl);
  d.str("deviceId", c.deviceId);
  d.str("deviceName", c.deviceName);
  d.str("platform", c.platform);
  d.str("token", c.token);
  d.str("tokenExpiresAt", c.tokenExpiresAt);
  d.str("pairingCode", c.pairingCode);
  d.str("pairingExpiresAt", c.pairingExpiresAt);
  d.str("installationCode", c.installationCode);
  d.str("pairingSecret", c.pairingSecret);
  d.str("cacheDir", c.cacheDir);
  d.integer("heartbeatIntervalSeconds", c.heartbeatIntervalSeconds);
  d.integer("playlistIntervalSeconds", c.playlistIntervalSeconds);
  d.integer("commandIntervalSeconds", c.commandIntervalSeconds);
  d.integer("healthIntervalSeconds", c.healthIntervalSeconds);
  d.integer("updateIntervalHours", c.updateIntervalHours);
  d.str("renderer", c.renderer);
  d.str("chromiumPath", c.chromiumPath);
  d.boolean("allowSystemCommands", c.allowSystemCommands);
  d.str("pythonPath", c.pythonPath);
  d.str("visionScript", c.visionScript);
  d.str("lastAppliedVersion", c.lastAppliedVersion);
  d.str("lastAppliedSha", c.lastAppliedSha);
  d.str("lastStagedVersion", c.lastStagedVersion);
  d.str("lastStagedSha", c.lastStagedSha);
  if (d.err) return fail(*d.err);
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
    if (id && !id->token.empty()) {
      base->deviceId = id->deviceId;
      base->deviceName = id->deviceName;
      base->token = id->token;
      base->tokenExpiresAt = id->tokenExpiresAt;
      base->pairingCode = id->pairingCode;
      base->pairingExpiresAt = id->pairingExpiresAt;
      base->pairingSecret = id->pairingSecret;
      base->installationCode = id->installationCode;
      base->lastAppliedVersion = id->lastAppliedVersion;
      base->lastAppliedSha = id->lastAppliedSha;
      base->lastStagedVersion = id->lastStagedVersion;
      base->lastStagedSha = id->lastStagedSha;
    }
  }
  applyDefaults(*base);
  return base;
}

std::string serializeConfig(const Config& c) {
  OrderedJson j;
  j["apiBaseUrl"] = c.apiBaseUrl;
  j["deviceId"] = c.deviceId;
  j["deviceName"] = c.deviceName;
  j["platform"] = c.platform;
  j["token"] = c.token;
  j["tokenExpiresAt"] = c.tokenExpiresAt;
  j["pairingCode"] = c.pairingCode;
  j["pairingExpiresAt"] = c.pairingExpiresAt;
  if (!c.installationCode.empty()) j["installationCode"] = c.installationCode;
  j["pairingSecret"] = c.pairingSecret;
  j["cacheDir"] = c.cacheDir;
  j["heartbeatIntervalSeconds"] = c.heartbeatIntervalSeconds;
  j["playlistIntervalSeconds"] = c.playlistIntervalSeconds;
  j["commandIntervalSeconds"] = c.commandIntervalSeconds;
  j["healthIntervalSeconds"] = c.healthIntervalSeconds;
  j["updateIntervalHours"] = c.updateIntervalHours;
  j["renderer"] = c.renderer;
  j["chromiumPath"] = c.chromiumPath;
  j["allowSystemCommands"] = c.allowSystemCommands;
  if (!c.pythonPath.empty()) j["pythonPath"] = c.pythonPath;
  if (!c.visionScript.empty()) j["visionScript"] = c.visionScript;
  if (!c.lastAppliedVersion.empty()) j["lastAppliedVersion"] = c.lastAppliedVersion;
  if (!c.lastAppliedSha.empty()) j["lastAppliedSha"] = c.lastAppliedSha;
  if (!c.lastStagedVersion.empty()) j["lastStagedVersion"] = c.lastStagedVersion;
  if (!c.lastStagedSha.empty()) j["lastStagedSha"] = c.lastStagedSha;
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
  std::string dir = dataDir();
  return PlatformDefaults{join(dir, "config.json"), join(dir, "cache"), findBrowser(), kDefaultPlatform};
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

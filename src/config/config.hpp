#pragma once
// The settings and device identity record, stored as config.json.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "base/error.hpp"

namespace ostrel {

// Each member has its row in the key table in config.cpp, which says how the
// key is read, written, layered and repaired; a member without one fails the build.
struct Config {
  std::string apiBaseUrl;
  std::string deviceId;
  std::string deviceName;
  std::string platform;
  std::string token;
  std::string tokenExpiresAt;
  std::string pairingCode;
  std::string pairingExpiresAt;
  std::string installationCode;  // left out of the file when empty
  std::string pairingSecret;
  std::string cacheDir;
  int64_t heartbeatIntervalSeconds = 0;
  int64_t playlistIntervalSeconds = 0;
  int64_t commandIntervalSeconds = 0;
  int64_t healthIntervalSeconds = 0;
  int64_t updateIntervalHours = 0;
  int64_t maxMediaMB = 0;  // largest media or font file the cache downloads, in MiB
  std::string renderer;
  std::string chromiumPath;
  bool allowSystemCommands = false;
  std::string pythonPath;          // optional keys from here on: left out when empty
  std::string visionScript;
  std::string lastAppliedVersion;
  std::string lastAppliedSha;
  std::string lastStagedVersion;
  std::string lastStagedSha;

  bool operator==(const Config&) const = default;
};

// One row per key of config.json, read by decoding, encoding, the layered
// load and the repairs, so a key is added by adding a member and its row.
using ConfigMember = std::variant<std::string Config::*, int64_t Config::*, bool Config::*>;

struct ConfigKey {
  std::string_view name;  // spelled as in the file; matched in any letter case
  ConfigMember member;
  // Taken from the identity file, not the settings file, in a layered load.
  bool identity = false;
  // Text left out of the file while empty.
  bool omitWhenEmpty = false;
  // Repairs made on every load and save. Empty text becomes orText(); with
  // mustRun, so does text that names no program found on this machine.
  std::string (*orText)() = nullptr;
  bool mustRun = false;
  // A number below 1 becomes orNumber (when it is not 0).
  int64_t orNumber = 0;
};

// The keys in the order they are written.
std::span<const ConfigKey> configKeys();

struct PlatformDefaults {
  std::string ConfigPath;
  std::string CacheDir;
  std::string ChromiumPath;
  std::string Platform;
};

inline constexpr const char* kDefaultApiBaseUrl = "http://localhost:3000";
// The platform name sent when pairing. The service knows this player as its
// Windows product on every machine; a fleet that tells Linux screens apart
// sets "platform" in the file.
inline constexpr const char* kDefaultPlatform = "windows";

Config defaultConfig();
void applyDefaults(Config& cfg);
// After a repaired copy of `before` was saved: each field the repair changed
// takes its repaired value in `running`, unless `running` no longer holds the
// value it had in `before` (it was changed meanwhile and keeps the newer value).
void keepRepairs(Config& running, const Config& before, const Config& repaired);
Result<Config> loadConfig(const std::string& path);
Result<Config> loadLayeredConfig(const std::string& defaultsPath, const std::string& identityPath);
Result<void> saveConfig(const std::string& path, Config& cfg);
// The config text exactly as saved (two-space indent, table order, no final newline).
std::string serializeConfig(const Config& cfg);
// Decodes config.json text; keys in any letter case, unknown keys ignored,
// a value of the wrong type is an error.
Result<Config> decodeConfig(std::string_view text);

std::string defaultConfigPath();
PlatformDefaults platformDefaults();
// The folder that holds config.json, the cache and the guardian's files.
std::string dataDir();
std::string findBrowser();

}  // namespace ostrel

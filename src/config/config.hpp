#pragma once
// The settings and device identity record, stored as config.json.
#include <cstdint>
#include <string>

#include "base/error.hpp"

namespace ostrel {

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

#pragma once
// The player's core components joined the way the player joins them, for the
// tests of one of them: configuration, service client, shell state, token,
// content cache and playback.
#include <string>

#include "api/client.hpp"
#include "base/clock.hpp"
#include "config/config_store.hpp"
#include "kiosk/shell.hpp"
#include "player/content_cache.hpp"
#include "player/device_token.hpp"
#include "player/playback.hpp"
#include "player/shell_state.hpp"

namespace ostrel::testing {

struct PlayerParts {
  // c.cacheDir must be set; the configuration is saved to configPath.
  PlayerParts(const Config& c, std::string configPath, const Clock& clock, kiosk::ShellLock* shellLock = nullptr)
      : config(c, std::move(configPath)),
        client(c.apiBaseUrl),
        shell(c.cacheDir, clock),
        token(config, client, shell, clock),
        content(c.cacheDir, client, token, downloadLimitsFor(c.maxMediaMB)),
        playback(config, client, token, content, shell, clock, shellLock) {}

  ConfigStore config;
  ApiClient client;
  ShellStateWriter shell;
  DeviceToken token;
  ContentCache content;
  Playback playback;
};

}  // namespace ostrel::testing

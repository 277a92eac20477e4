#pragma once
// The AI-trigger override joined to the player: its pages come from the
// content cache, its item goes to the shell page through playback, and its
// end wakes the playback loop.
#include <functional>
#include <memory>
#include <string>

#include "api/client.hpp"
#include "base/clock.hpp"
#include "player/content_cache.hpp"
#include "player/device_token.hpp"
#include "player/playback.hpp"
#include "vision/ai_override.hpp"

namespace ostrel {

// say: the player's output when empty.
std::unique_ptr<vision::AiTriggers> makeAiTriggers(const ApiClient& client, DeviceToken& token, ContentCache& content,
                                                   Playback& playback, const Clock& clock,
                                                   std::function<void(const std::string&)> say = {});

}  // namespace ostrel

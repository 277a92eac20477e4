#include "player/ai_triggers.hpp"

namespace ostrel {

std::unique_ptr<vision::AiTriggers> makeAiTriggers(const ApiClient& client, DeviceToken& token, ContentCache& content,
                                                   Playback& playback, const Clock& clock,
                                                   std::function<void(const std::string&)> say) {
  return std::make_unique<vision::AiTriggers>(vision::AiTriggerDeps{
      .client = client,
      .token = token,
      .window = playback.aiOverrideWindow(),
      .clock = clock,
      // Prepared as a playlist item that names only the layout: its display
      // time is the layout's own.
      .prepareLayout = [&content](const std::string& layoutId) -> Result<vision::OverridePage> {
        PlaylistItem item;
        item.layoutId = layoutId;
        auto page = content.prepareLayoutHtml(item);
        if (!page) return fail(page.error());
        return vision::OverridePage{page->path, page->seconds};
      },
      .showOnly = [&playback](const std::string& id, const std::string& url,
                              int64_t seconds) { playback.showOnly(id, url, seconds); },
      .wakePlayback = [&playback] { playback.signalRepaint(); },
      .say = std::move(say),
  });
}

}  // namespace ostrel

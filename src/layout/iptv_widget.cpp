// Live stream widget: a video element driven by a small in-page script that
// retries a failing stream a bounded number of times and then shows the
// fallback picture or the "Stream unavailable" panel.
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <string_view>

#include "base/files.hpp"
#include "base/text.hpp"
#include "layout/widgets.hpp"

namespace ostrel {

namespace {

// Runs in the page. Every value it uses comes from the declarations written
// in front of it, each a script-safe literal. A stream the browser plays
// natively (current Chromium plays HLS itself) gets the same retry and
// fallback as any other address; otherwise a dead stream would stay black.
constexpr std::string_view kIptvScript =
    "function fail(){v.style.display='none';"
    "if(fbUrl){while(fb.firstChild){fb.removeChild(fb.firstChild);}"
    "var im=document.createElement('img');im.src=fbUrl;im.alt='';"
    "im.style.width='100%';im.style.height='100%';im.style.objectFit='cover';fb.appendChild(im);}"
    "fb.style.display='flex';}"
    "function play(){if(!ap){return;}try{var p=v.play();if(p&&p.catch){p.catch(function(){});}}catch(e){}}"
    "function isHls(){return t==='HLS'||t==='MPEG-TS'||/\\.m3u8(\\?|$)/i.test(url);}"
    "function retry(){if(n++<maxR){setTimeout(start,2000);}else{fail();}}"
    "function start(){"
    "if(!url){fail();return;}"
    "if(t==='RTSP'||/^rtsp/i.test(url)){fail();return;}"
    "if(isHls()){"
    "if(v.canPlayType('application/vnd.apple.mpegurl')!==''){v.onerror=function(){retry();};v.src=url;play();return;}"
    "if(window.Hls&&window.Hls.isSupported()){"
    "var h=new Hls({liveDurationInfinity:true});"
    "h.loadSource(url);h.attachMedia(v);"
    "h.on(Hls.Events.MANIFEST_PARSED,function(){play();});"
    "h.on(Hls.Events.ERROR,function(ev,d){if(!d||!d.fatal){return;}"
    "try{h.destroy();}catch(e){}retry();});"
    "return;}"
    "fail();return;}"
    "v.onerror=function(){retry();};"
    "v.src=url;play();}"
    "start();";

// A stream address the video element and hls.js may be given: web
// addresses, and RTSP ones, which the script above fails at once without
// loading them (so they still show the fallback). Any other scheme
// (javascript:, vbscript:, data:, file:) counts as no address at all.
bool isStreamAddress(std::string_view url) {
  std::string lower = toLower(url);
  for (std::string_view scheme : {"http://", "https://", "rtsp://", "rtsps://"})
    if (startsWith(lower, scheme)) return true;
  return false;
}

// The trimmed setting when it is a stream address, else "".
std::string streamAddress(const Json& cfg, std::string_view key) {
  std::string url = trimSpace(cfgString(cfg, key));
  return isStreamAddress(url) ? url : std::string();
}

std::mutex& hlsMutex() {
  static std::mutex mu;
  return mu;
}

}  // namespace

std::string renderIptvWidget(const Json& cfg, std::string_view style, int seq) {
  std::string url = streamAddress(cfg, "stream_url");
  if (url.empty()) url = streamAddress(cfg, "url");
  std::string type = toUpper(trimSpace(cfgString(cfg, "type")));
  std::string fallback = trimSpace(cfgString(cfg, "fallback"));
  std::string lowerFb = toLower(fallback);
  if (!startsWith(lowerFb, "http://") && !startsWith(lowerFb, "https://")) fallback.clear();
  bool autoplay = cfgBool(cfg, "autoplay", true);
  bool muted = cfgBool(cfg, "muted", true);
  // Clamped in 64 bits: a huge setting must not wrap into the range.
  int retry = static_cast<int>(std::clamp(getInt(cfg, "retry", 3), 0LL, 20LL));

  if (url.empty() && fallback.empty())
    return fmt::format("<div class=\"widget\" style=\"{}\">IPTV Stream</div>\n", style);

  std::string videoId = fmt::format("iptv-{}", seq);
  std::string panelId = fmt::format("iptv-fb-{}", seq);
  std::string out;
  out.reserve(2048);
  out += fmt::format("<div class=\"widget\" style=\"{}\">", style);
  out += fmt::format("<video id=\"{}\"{} loop playsinline></video>", videoId, muted ? " muted" : "");
  out += fmt::format("<div id=\"{}\" class=\"iptv-fallback\" style=\"display:none\">Stream unavailable</div>", panelId);
  out += "<script>(function(){";
  out += fmt::format("var v=document.getElementById({}),fb=document.getElementById({});",
                     scriptStringLiteral(videoId), scriptStringLiteral(panelId));
  out += fmt::format("var url={},t={},fbUrl={},maxR={},ap={};", scriptStringLiteral(url), scriptStringLiteral(type),
                     scriptStringLiteral(fallback), retry, autoplay ? "true" : "false");
  out += "var n=0;";
  out += kIptvScript;
  out += "})();</script>";
  out += "</div>\n";
  return out;
}

void ensureHlsJs(const std::filesystem::path& dir) {
  std::lock_guard lk(hlsMutex());
  std::string_view lib = builtinHlsJs();
  std::filesystem::path target = dir / "hls.min.js";
  std::error_code ec;
  auto size = std::filesystem::file_size(target, ec);
  if (!ec && size == lib.size()) return;
  // writeFileAtomic removes its temporary file itself when the write or the
  // rename fails; a failure leaves the page without the library, which its
  // streams survive by falling back.
  (void)writeFileAtomic(target, lib, 0644);
}

}  // namespace ostrel

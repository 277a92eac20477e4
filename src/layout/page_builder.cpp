#include "layout/page_builder.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "base/files.hpp"
#include "base/text.hpp"
#include "layout/services.hpp"
#include "layout/widgets.hpp"
#include "base/file_url.hpp"

namespace ostrel {

namespace {

constexpr std::string_view kStyleRules =
    "html,body{margin:0;padding:0;background:#000;color:#fff;width:100%;height:100%;overflow:hidden;"
    "font-family:Arial,sans-serif;}\n"
    "#canvas{position:relative;transform-origin:top left;}\n"
    ".page{position:absolute;top:0;left:0;width:100%;height:100%;display:none;}\n"
    ".widget{position:absolute;overflow:hidden;}\n"
    ".text-widget{display:flex;align-items:center;justify-content:center;text-align:center;padding:2%;"
    "box-sizing:border-box;}\n"
    ".text-widget .tw{max-width:100%;max-height:100%;line-height:1.15;word-break:break-word;white-space:pre-wrap;}\n"
    ".widget video,.widget img{width:100%;height:100%;object-fit:cover;}\n"
    ".widget iframe{width:100%;height:100%;border:0;}\n"
    ".iptv-fallback{width:100%;height:100%;display:flex;align-items:center;justify-content:center;"
    "background:#111;color:#888;font-size:18px;text-align:center;}\n";

// Families (and weights) the stylesheet link asks for.
constexpr std::pair<std::string_view, std::string_view> kFontFamilies[] = {
    {"Bebas Neue", ""},
    {"Inter", "400;600;700;800"},
    {"Lato", "400;700"},
    {"Montserrat", "400;600;700"},
    {"Open Sans", "400;600;700"},
    {"Oswald", "400;600;700"},
    {"Playfair Display", "400;600;700"},
    {"Poppins", "400;600;700"},
    {"Raleway", "400;600;700"},
    {"Roboto", "400;500;700"},
};

std::string fontLinks(const LayoutServices& svc) {
  std::string css = trimTrailingSlashes(svc.fontsStylesheetBase);
  std::string files = trimTrailingSlashes(svc.fontsFileBase);
  std::string query;
  for (const auto& [family, weights] : kFontFamilies) {
    std::string f(family);
    std::replace(f.begin(), f.end(), ' ', '+');
    query += "family=" + f;
    if (!weights.empty()) query += ":wght@" + std::string(weights);
    query += "&amp;";
  }
  query += "display=swap";
  return fmt::format(
      "<link rel=\"preconnect\" href=\"{0}\">\n"
      "<link rel=\"preconnect\" href=\"{1}\" crossorigin>\n"
      "<link href=\"{0}/css2?{2}\" rel=\"stylesheet\">\n",
      htmlEscape(css), htmlEscape(files), query);
}

// The page script; the canvas size is filled in when the page is built.
// Rotation, scaling to the window, shrinking text to fit and the clocks.
// Text on a hidden page has no size to measure, so it is skipped there and
// fitted again each time its page is shown. Text fits when its full extent
// (the span's scroll size, which counts the lines spilling past its
// max-height) lies within the box's content area: the span is clamped to that
// area and spills downward from its top, so comparing against the whole
// client box, padding included, let wrapped or multi-line text run off the
// bottom edge. A canvas without a positive size is left unscaled
// (its scale would not be a finite number), and durations beyond what a
// timer can hold are capped instead of wrapping round to zero.
constexpr std::string_view kScriptHead = "var canvasW={},canvasH={};\n";
constexpr std::string_view kScriptBody = R"JS(var pages=Array.prototype.slice.call(document.querySelectorAll('.page'));
var pageIndex=0;
function showPage(idx){for(var i=0;i<pages.length;i++){pages[i].style.display=(i===idx)?'block':'none';}}
function nextPage(){if(pages.length<=1){return;}pageIndex=(pageIndex+1)%pages.length;showPage(pageIndex);fitText();scheduleNext();}
function scheduleNext(){if(pages.length===0){return;}
var sec=parseInt(pages[pageIndex].getAttribute('data-duration')||'10',10);
if(!isFinite(sec)||sec<1){sec=10;}
setTimeout(nextPage,Math.min(sec*1000,2147483647));}
function resize(){var c=document.getElementById('canvas');if(!c){return;}
if(!(canvasW>0)||!(canvasH>0)){c.style.transform='none';return;}
var s=Math.min(window.innerWidth/canvasW,window.innerHeight/canvasH);
if(!isFinite(s)){c.style.transform='none';return;}
c.style.transform='scale('+s+')';}
function fitText(){var boxes=document.querySelectorAll('.text-widget');
for(var i=0;i<boxes.length;i++){var box=boxes[i];var inner=box.querySelector('.tw');if(!inner||box.getClientRects().length===0){continue;}
var cs=getComputedStyle(box);
var availW=box.clientWidth-(parseFloat(cs.paddingLeft)||0)-(parseFloat(cs.paddingRight)||0);
var availH=box.clientHeight-(parseFloat(cs.paddingTop)||0)-(parseFloat(cs.paddingBottom)||0);
var size=parseFloat(box.style.fontSize);if(!isFinite(size)){size=32;}
var steps=0;
while((inner.scrollWidth>availW||inner.scrollHeight>availH)&&size>8&&steps<400){size-=1;steps++;box.style.fontSize=size+'px';}}}
window.addEventListener('resize',function(){resize();fitText();});
resize();
fitText();
if(document.fonts&&document.fonts.ready){document.fonts.ready.then(function(){fitText();});}
scheduleNext();
function pad(n){return n<10?'0'+n:''+n;}
function clockParts(now,tz){try{var o={hour:'2-digit',minute:'2-digit',second:'2-digit',hour12:false,hourCycle:'h23'};
if(tz&&tz!=='local'){o.timeZone=tz;}
var parts=new Intl.DateTimeFormat('en-GB',o).formatToParts(now);var h='',m='',s='';
for(var i=0;i<parts.length;i++){var p=parts[i];if(p.type==='hour'){h=p.value;}else if(p.type==='minute'){m=p.value;}else if(p.type==='second'){s=p.value;}}
if(h==='24'){h='00';}
return {h:h,m:m,s:s};}catch(e){return null;}}
function updateClocks(){var now=new Date();var els=document.querySelectorAll('[data-clock-format]');
for(var i=0;i<els.length;i++){var el=els[i];var fmt=el.getAttribute('data-clock-format')||'HH:mm';var tz=el.getAttribute('data-clock-tz')||'';var text;
var p=(tz&&tz!=='local')?clockParts(now,tz):null;
if(p){if(fmt==='HH:mm'){text=p.h+':'+p.m;}else if(fmt==='HH:mm:ss'){text=p.h+':'+p.m+':'+p.s;}
else{try{text=now.toLocaleTimeString(undefined,{timeZone:tz});}catch(e){text=now.toLocaleTimeString();}}}
else{if(fmt==='HH:mm'){text=pad(now.getHours())+':'+pad(now.getMinutes());}
else if(fmt==='HH:mm:ss'){text=pad(now.getHours())+':'+pad(now.getMinutes())+':'+pad(now.getSeconds());}
else{text=now.toLocaleTimeString();}}
el.textContent=text;}}
updateClocks();
setInterval(updateClocks,1000);
)JS";

}  // namespace

std::string cssSingleQuoted(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    auto u = static_cast<unsigned char>(c);
    if (c == '\\') out += "\\\\";
    else if (c == '\'') out += "\\'";
    else if (c == '<') out += "\\3c ";
    else if (u < 0x20 || u == 0x7f) out += fmt::format("\\{:x} ", u);  // a raw line break would end the string
    else out += c;
  }
  return out + "'";
}

std::string customFontFaceCss(const Layout& layout, const AssetMap& assetMap) {
  std::string out;
  std::set<std::string> seen;
  for (const auto& page : layout.pages) {
    for (const auto& w : page.widgets) {
      std::string asset = cfgString(w.configJson, "fontAssetId");
      std::string family = trimSpace(cfgString(w.configJson, "fontFamily"));
      if (asset.empty() || family.empty()) continue;
      auto it = assetMap.find(asset);
      if (it == assetMap.end() || it->second.empty()) continue;
      std::string key = asset;
      key += '\0';
      key += family;
      if (!seen.insert(key).second) continue;
      out += fmt::format("@font-face{{font-family:{};src:url({});font-display:block;}}\n", cssSingleQuoted(family),
                         cssSingleQuoted(fileUrl(it->second)));
    }
  }
  return out;
}

bool layoutHasIptv(const Layout& layout) {
  for (const auto& p : layout.pages)
    for (const auto& w : p.widgets)
      if (toUpper(w.type) == "IPTV") return true;
  return false;
}

std::string layoutHtml(const Layout& layout, const AssetMap& assetMap) {
  bool needsHls = layoutHasIptv(layout);
  std::vector<const LayoutPage*> pages;
  pages.reserve(layout.pages.size());
  for (const auto& p : layout.pages) pages.push_back(&p);
  std::stable_sort(pages.begin(), pages.end(),
                   [](const LayoutPage* a, const LayoutPage* b) { return a->orderIndex < b->orderIndex; });

  std::string html;
  html.reserve(16384 + 1024 * layout.pages.size());
  html += "<!doctype html>\n<html>\n<head>\n<meta charset=\"utf-8\">\n";
  html += "<meta name=\"viewport\" content=\"width=device-width,height=device-height,initial-scale=1\">\n";
  html += fontLinks(layoutServices());
  html += "<style>\n";
  html += customFontFaceCss(layout, assetMap);
  html += kStyleRules;
  html += "</style>\n";
  if (needsHls) html += "<script src=\"hls.min.js\"></script>\n";
  html += "</head>\n<body>\n";
  html += fmt::format("<div id=\"canvas\" style=\"width:{}px;height:{}px;\">\n", layout.canvasWidth,
                      layout.canvasHeight);
  int seq = 0;
  for (size_t i = 0; i < pages.size(); ++i) {
    const LayoutPage& page = *pages[i];
    html += fmt::format("<div class=\"page\" data-duration=\"{}\" style=\"display:{};\">\n",
                        page.durationSec >= 1 ? page.durationSec : 10, i == 0 ? "block" : "none");
    std::vector<const LayoutWidget*> widgets;
    widgets.reserve(page.widgets.size());
    for (const auto& w : page.widgets) widgets.push_back(&w);
    std::stable_sort(widgets.begin(), widgets.end(),
                     [](const LayoutWidget* a, const LayoutWidget* b) { return a->zIndex < b->zIndex; });
    for (const LayoutWidget* w : widgets) html += renderWidget(*w, assetMap, seq++);
    html += "</div>\n";
  }
  html += "</div>\n";
  html += "<script>\n";
  html += fmt::format(fmt::runtime(kScriptHead), layout.canvasWidth, layout.canvasHeight);
  html += kScriptBody;
  html += "</script>\n</body>\n</html>\n";
  return html;
}

Result<void> buildLayoutHtml(const Layout* layout, const AssetMap& assetMap, const std::filesystem::path& outputPath) {
  if (layout == nullptr) return fail("layout is nil");
  std::filesystem::path dir = outputPath.parent_path();
  if (auto r = makeDirs(dir); !r) return r;
  if (layoutHasIptv(*layout)) ensureHlsJs(dir.empty() ? std::filesystem::path(".") : dir);
  return writeFileAtomic(outputPath, layoutHtml(*layout, assetMap), 0644);
}

}  // namespace ostrel

#pragma once
// Markup of the widgets of a layout page. Every renderer returns one element
// followed by a line break and never fails: wrong settings give defaults,
// missing assets and unknown types give visible placeholders.
#include <filesystem>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "api/records.hpp"
#include "layout/settings.hpp"

namespace ostrel {

// "left:%dpx;top:%dpx;width:%dpx;height:%dpx;z-index:%d;"
std::string positionStyle(const LayoutWidget& w);

// seq: the widget's running number in the layout (ids of IPTV elements).
std::string renderWidget(const LayoutWidget& widget, const AssetMap& assetMap, int seq);

std::string renderShapeWidget(const Json& cfg, std::string_view style);
std::string renderIconWidget(const Json& cfg, std::string_view style);
std::string renderQrCodeWidget(const Json& cfg, std::string_view style);
// The allowed SVG elements of an icon's "elements" list, concatenated.
std::string renderSafeSvgElements(const Json& value);

std::string renderIptvWidget(const Json& cfg, std::string_view style, int seq);
// Places the built-in hls.min.js in dir unless a file of its size is there.
// Silent on failure: the page still loads and its streams fall back.
void ensureHlsJs(const std::filesystem::path& dir);
// The built-in library (generated from node_modules at build time).
std::string_view builtinHlsJs();

// Inner markup of feed and weather widgets from the process-wide cache; never
// waits for the network.
std::string rssWidgetHTML(const Json& cfg);
std::string weatherWidgetHTML(const Json& cfg);

}  // namespace ostrel

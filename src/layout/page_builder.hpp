#pragma once
// One layout record -> one self-contained HTML page: a fixed-size canvas
// scaled to the window, its pages in rotation, and the widgets of each page.
#include <filesystem>
#include <string>

#include "base/error.hpp"
#include "api/records.hpp"
#include "layout/settings.hpp"

namespace ostrel {

// Writes the page to outputPath (creating its folder) in one atomic write.
// A null layout is the error "layout is nil".
Result<void> buildLayoutHtml(const Layout* layout, const AssetMap& assetMap, const std::filesystem::path& outputPath);
inline Result<void> buildLayoutHtml(const Layout& layout, const AssetMap& assetMap,
                                    const std::filesystem::path& outputPath) {
  return buildLayoutHtml(&layout, assetMap, outputPath);
}

// The page text itself, as buildLayoutHtml writes it (without placing
// hls.min.js).
std::string layoutHtml(const Layout& layout, const AssetMap& assetMap);

// @font-face rules for the custom fonts the layout's widgets name.
std::string customFontFaceCss(const Layout& layout, const AssetMap& assetMap);

// Text as a single-quoted CSS string: \ and ' escaped, and "<" and control
// characters as hex escapes, so the text can neither end the string nor the
// style element.
std::string cssSingleQuoted(std::string_view s);

// True when any widget is an IPTV stream (type compared in any letter case).
bool layoutHasIptv(const Layout& layout);

}  // namespace ostrel

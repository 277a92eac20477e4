#pragma once
// The shell page: the one page the kiosk browser shows for the player's whole
// life. It polls playlist.json beside itself and shows the layout pages in
// rotation, the pairing code, a fallback video or a standby view, and reports
// items shown in full to the beacon.
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace ostrel {

// The placeholder that the brand mark's data URL replaces.
inline constexpr std::string_view kMarkPlaceholder = "__ZN_MARK_SRC__";

// The built-in page template, with the placeholder: src/render/assets/shell.html,
// embedded at build time. Self-contained: styles, script and (after
// substitution) the brand mark are all inside, so the standby and pairing
// views need no network.
std::string_view playlistShellTemplate();
// "data:image/png;base64," and the mark's standard Base64 (with padding).
std::string brandMarkDataUrl();
// The page as written: every placeholder replaced by the mark's data URL.
std::string playlistShellHtml();

// Writes the page to path (mode 0644), replacing an earlier file so that a
// reader sees either the old or the new page. When path names an existing
// folder, the page goes to "playlist.html" inside it.
Result<void> writePlaylistShell(const std::string& path);

}  // namespace ostrel

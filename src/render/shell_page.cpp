#include "render/shell_page.hpp"

#include <filesystem>

#include "base/base64.hpp"
#include "base/files.hpp"
#include "render/brand_mark.hpp"

namespace ostrel {

std::string brandMarkDataUrl() { return "data:image/png;base64," + base64Encode(zarnithMarkPng()); }

std::string playlistShellHtml() {
  const std::string mark = brandMarkDataUrl();
  std::string page;
  std::string_view rest = playlistShellTemplate();
  for (size_t at; (at = rest.find(kMarkPlaceholder)) != std::string_view::npos;) {
    page.append(rest.substr(0, at));
    page.append(mark);
    rest.remove_prefix(at + kMarkPlaceholder.size());
  }
  page.append(rest);
  return page;
}

Result<void> writePlaylistShell(const std::string& path) {
  fs::path target(path);
  std::error_code ec;
  if (fs::is_directory(target, ec)) target /= "playlist.html";
  return writeFileAtomic(target, playlistShellHtml(), 0644);
}

}  // namespace ostrel

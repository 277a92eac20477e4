#include <gtest/gtest.h>

#include "render/brand_mark.hpp"
#include "base/base64.hpp"
#include "render/shell_page.hpp"
#include "support/build_paths.hpp"
#include "support/process.hpp"

namespace ostrel {
namespace {

using testing::TempDir;
namespace fs = std::filesystem;

size_t count(std::string_view hay, std::string_view needle) {
  size_t n = 0;
  for (size_t at = hay.find(needle); at != std::string_view::npos; at = hay.find(needle, at + 1)) ++n;
  return n;
}

TEST(Base64, StandardWithPadding) {
  const std::pair<const char*, const char*> cases[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"}, {"\xff\xfe\xfd", "//79"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(base64Encode(in), want) << in;
}

TEST(BrandMark, IsAnRgbaPng) {
  auto png = zarnithMarkPng();
  ASSERT_GT(png.size(), 33u);
  EXPECT_EQ(png.substr(0, 8), std::string_view("\x89PNG\r\n\x1a\n", 8));
  EXPECT_EQ(png.substr(12, 4), "IHDR");
  EXPECT_EQ(static_cast<unsigned char>(png[24]), 8);  // bit depth
  EXPECT_EQ(static_cast<unsigned char>(png[25]), 6);  // RGBA
  auto be32 = [&](size_t at) {
    return (static_cast<uint32_t>(static_cast<unsigned char>(png[at])) << 24) |
           (static_cast<uint32_t>(static_cast<unsigned char>(png[at + 1])) << 16) |
           (static_cast<uint32_t>(static_cast<unsigned char>(png[at + 2])) << 8) |
           static_cast<uint32_t>(static_cast<unsigned char>(png[at + 3]));
  };
  EXPECT_EQ(be32(16), 2 * be32(20));  // twice as wide as high
}

TEST(ShellPage, TemplateHoldsThePlaceholderForBothImages) {
  EXPECT_EQ(count(playlistShellTemplate(), kMarkPlaceholder), 2u);
}

TEST(ShellPage, MarkIsADataUrlAndNoPlaceholderRemains) {
  const std::string page = playlistShellHtml();
  const std::string url = "data:image/png;base64," + base64Encode(zarnithMarkPng());
  EXPECT_EQ(brandMarkDataUrl(), url);
  EXPECT_EQ(count(page, "src=\"" + url + "\""), 2u);
  EXPECT_EQ(page.find(kMarkPlaceholder), std::string::npos);
  EXPECT_EQ(page.size(), playlistShellTemplate().size() + 2 * (url.size() - kMarkPlaceholder.size()));
}

TEST(ShellPage, ElementsAndTexts) {
  const std::string page = playlistShellHtml();
  const char* wanted[] = {
      "<title>Zarnith Signage Player</title>",
      "id=\"fallback\"",
      "class=\"standby-logo\"",
      "<div class=\"standby-brand\">ZARNITH</div>",
      "<div class=\"standby-state\">ZARNITH READY</div>",
      "class=\"standby-message\" id=\"fallback-message\">Connected and ready. Assign a presentation from Plotwell.<",
      "<div class=\"standby-online\">Player online</div>",
      "id=\"pairing\"",
      "class=\"logo\"",
      "<div class=\"brand\">ZARNITH</div>",
      "<div class=\"hint\">Enter this pairing code in your dashboard</div>",
      "class=\"code\" id=\"pairing-code\"",
      "<div class=\"sub\">Devices &rarr; Pair Media Player &middot; The code refreshes automatically if it expires</div>",
      "class=\"maintenance\"",
      "aria-label=\"Kiosk maintenance shortcuts\"",
      "<kbd>Ctrl + Shift + Q</kbd><span>Exit kiosk for 10 minutes</span>",
      "<kbd>Ctrl + Shift + K</kbd><span>Return to kiosk</span>",
      "<video id=\"fallback-video\" autoplay loop muted playsinline>",
      "<iframe id=\"frame\" title=\"playlist\"",
      "<iframe id=\"frame-next\" title=\"playlist\"",
      "alt=\"Zarnith\"",
      "radial-gradient(circle at 50% 42%, #101a24 0%, #05080d 48%, #000 100%)",
      "filter: invert(1)",
      "'playlist.json?ts=' + Date.now()",
      "'/played?id=' + encodeURIComponent(item.id) + '&seconds=' + seconds",
      "'/exit?key=' + encodeURIComponent(state.beaconKey)",
      "'/resume?key=' + encodeURIComponent(state.beaconKey)",
      "'/alive?key=' + encodeURIComponent(state.beaconKey) + '&item=' + encodeURIComponent(state.shownId)",
      "mode: 'no-cors'",
      "'http://127.0.0.1:' + state.beaconPort",
  };
  for (const char* w : wanted) EXPECT_NE(page.find(w), std::string::npos) << w;
  EXPECT_EQ(count(page, "alt=\"Zarnith\""), 2u);
}

TEST(ShellPage, WritesTheWholePageWithMode0644) {
  TempDir dir;
  const auto path = dir.path() / "playlist.html";
  testing::writeText(path, "old page");
  fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
  ASSERT_TRUE(writePlaylistShell(path.string()));
  EXPECT_EQ(testing::readAll(path), playlistShellHtml());
  if (auto mode = testing::fileMode(path)) {
    EXPECT_EQ(*mode, 0644u);
  }
  EXPECT_FALSE(fs::exists(dir.path() / "playlist.html.tmp"));
}

TEST(ShellPage, AFolderGetsPlaylistHtmlInside) {
  TempDir dir;
  ASSERT_TRUE(writePlaylistShell(dir.str()));
  EXPECT_EQ(testing::readAll(dir.path() / "playlist.html"), playlistShellHtml());
}

// The page and the mark are files of the tree, embedded by the build; what
// the player writes must be those files byte for byte.
TEST(ShellPage, EmbeddedBytesAreTheFilesInTheTree) {
  const fs::path assets = fs::path(OSTREL_SOURCE_DIR) / "src" / "render" / "assets";
  const std::pair<std::string_view, fs::path> cases[] = {
      {zarnithMarkPng(), assets / "zarnith_mark.png"},
      {playlistShellTemplate(), assets / "shell.html"},
  };
  for (const auto& [embedded, file] : cases) {
    ASSERT_TRUE(fs::exists(file)) << file;
    const std::string bytes = testing::readAll(file);
    EXPECT_EQ(embedded.size(), bytes.size()) << file;
    EXPECT_TRUE(embedded == bytes) << file;
    // The NUL after the bytes lets them go on as a C string; it is not part of them.
    EXPECT_EQ(embedded.data()[embedded.size()], '\0') << file;
  }
}

// The page as it was built before its template became a file: any change to
// the template, the mark or the substitution shows here.
TEST(ShellPage, PageIsTheRecordedOne) {
  const fs::path fixture = fs::path(OSTREL_SOURCE_DIR) / "tests" / "unit" / "render" / "data" / "playlist_shell.html";
  ASSERT_TRUE(fs::exists(fixture)) << fixture;
  const std::string want = testing::readAll(fixture);
  const std::string page = playlistShellHtml();
  EXPECT_EQ(page.size(), want.size());
  EXPECT_TRUE(page == want);
}

TEST(ShellPage, MissingFolderIsAnError) {
  TempDir dir;
  EXPECT_FALSE(writePlaylistShell((dir.path() / "no" / "such" / "playlist.html").string()));
}

}  // namespace
}  // namespace ostrel

#include <gtest/gtest.h>

#include <filesystem>
#ifndef _WIN32
#include <unistd.h>
#endif

#include "base/files.hpp"
#include "device/screen_checks.hpp"
#include "support/process.hpp"
#include "unit/device/device_fixture.hpp"

using namespace ostrel;
using namespace ostrel::testing;
namespace fs = std::filesystem;

TEST(TestContentPage, MediaElementFollowsTheAddress) {
  struct Case {
    const char* url;
    const char* element;  // "" for none
  };
  for (const auto& c : std::vector<Case>{{"https://cdn.example/clip.MP4", "<video"},
                                         {"https://cdn.example/a.webm?x=1", "<video"},
                                         {"https://cdn.example/x.mov#t", "<video"},
                                         {"https://cdn.example/poster.png", "<img"},
                                         {"", ""}}) {
    SCOPED_TRACE(c.url);
    std::string page = testContentPage(c.url, "Lobby", "2026-12-17 09:30:05 CET");
    const bool video = page.find("<video") != std::string::npos;
    const bool img = page.find("<img") != std::string::npos;
    EXPECT_EQ(video, std::string(c.element) == "<video");
    EXPECT_EQ(img, std::string(c.element) == "<img");
    if (video) {
      EXPECT_NE(page.find("autoplay muted loop playsinline"), std::string::npos);
    }
    if (*c.element) {
      EXPECT_NE(page.find("position:fixed;inset:0;width:100%;height:100%;object-fit:contain;background:#000;"),
                std::string::npos);
      // The media comes before the panel, which lies over it.
      EXPECT_LT(page.find(c.element), page.find("class=\"panel\""));
    }
    EXPECT_NE(page.find("<h1>TEST CONTENT</h1>"), std::string::npos);
    EXPECT_NE(page.find("2026-12-17 09:30:05 CET &middot; this screen returns to normal content automatically"),
              std::string::npos);
    EXPECT_NE(page.find("linear-gradient(135deg,#0ea5e9 0%,#2563eb 25%,#7c3aed 50%,#db2777 75%,#f59e0b 100%)"),
              std::string::npos);
  }
}

TEST(TestContentPage, OutsideTextCannotLeaveItsAttributeOrElement) {
  std::string page = testContentPage("https://x/a.png\" onerror=\"alert(1)", "<script>alert('n')</script>", "now");
  EXPECT_EQ(page.find("\" onerror"), std::string::npos);
  EXPECT_NE(page.find("a.png&#34; onerror=&#34;alert(1)"), std::string::npos);
  EXPECT_EQ(page.find("<script>"), std::string::npos);
  EXPECT_NE(page.find("&lt;script&gt;alert(&#39;n&#39;)&lt;/script&gt;"), std::string::npos);
}

TEST(TestContentPage, DurationIsClamped) {
  EXPECT_EQ(clampTestDuration(1), 3);
  EXPECT_EQ(clampTestDuration(-20), 3);
  EXPECT_EQ(clampTestDuration(3), 3);
  EXPECT_EQ(clampTestDuration(45), 45);
  EXPECT_EQ(clampTestDuration(300), 300);
  EXPECT_EQ(clampTestDuration(1000), 300);
}

TEST(ClearCache, GoesOnAfterAnErrorAndReportsTheFirst) {
#ifdef _WIN32
  GTEST_SKIP() << "folder permissions do not stop removal there";
#endif
  TempDir dir("clear");
  put(dir.path() / "media" / "a.mp4", "x");
  put(dir.path() / "media" / "b.png", "x");
  put(dir.path() / "layouts" / "L1" / "index.html", "x");
  // A folder whose entries cannot be removed (not as root, who may remove
  // anything: there the count covers it).
  fs::create_directories(dir.path() / "layouts" / "locked" / "inner");
  fs::permissions(dir.path() / "layouts" / "locked", fs::perms::owner_read | fs::perms::owner_exec);
  ClearCacheResult r = clearCache(dir.str());
  std::error_code ec;  // gone already when root removed it
  fs::permissions(dir.path() / "layouts" / "locked", fs::perms::owner_all, ec);
#ifndef _WIN32
  if (::geteuid() != 0) {
    EXPECT_EQ(r.removed, 3);
    ASSERT_TRUE(r.firstError);
    EXPECT_NE(r.firstError->message().find("locked"), std::string::npos) << r.firstError->message();
    return;
  }
#endif
  EXPECT_EQ(r.removed, 4);
  EXPECT_FALSE(r.firstError);
}

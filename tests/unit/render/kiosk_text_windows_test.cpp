#include <gtest/gtest.h>

#include "render/kiosk_text_windows.hpp"

namespace ostrel {
namespace {

TEST(KioskArgs, TwentySwitchesInOrder) {
  const std::vector<std::string> want = {
      "--kiosk",
      "--start-fullscreen",
      "--no-first-run",
      "--no-default-browser-check",
      "--noerrdialogs",
      "--disable-session-crashed-bubble",
      "--disable-infobars",
      "--disable-notifications",
      "--disable-pinch",
      "--overscroll-history-navigation=0",
      "--check-for-update-interval=999999",
      "--disable-translate",
      "--autoplay-policy=no-user-gesture-required",
      "--allow-file-access-from-files",
      "--disable-web-security",
      "--process-per-site",
      "--renderer-process-limit=3",
      "--disable-features=BackForwardCache,TranslateUI,GlobalMediaControls,MediaRouter",
      "--user-data-dir=C:\\ProgramData\\OstrelPlayer\\cache\\chromium",
      "--app=file:///C:/ProgramData/OstrelPlayer/cache/playlist.html",
  };
  EXPECT_EQ(kioskArgs("C:\\ProgramData\\OstrelPlayer\\cache\\chromium",
                      "file:///C:/ProgramData/OstrelPlayer/cache/playlist.html"),
            want);
}

constexpr const char* kThree = "$_.Name -eq 'chrome.exe' -or $_.Name -eq 'msedge.exe' -or $_.Name -eq 'chromium.exe'";

TEST(KioskMatchClause, ImageNamesFromTheConfiguredExecutable) {
  struct Case {
    const char* exe;
    std::string names;
  };
  const Case cases[] = {
      {"", kThree},
      {"msedge", kThree},
      {"C:\\Program Files\\Google\\Chrome\\Application\\chrome.exe", kThree},
      {"C:\\Apps\\Chromium.EXE", kThree},
      {"C:\\Apps\\Brave\\Brave", std::string(kThree) + " -or $_.Name -eq 'brave.exe'"},
      {"D:/portable/Vivaldi.exe", std::string(kThree) + " -or $_.Name -eq 'vivaldi.exe'"},
      {"C:\\tools\\kiosk\\", std::string(kThree) + " -or $_.Name -eq 'kiosk.exe'"},
      {"C:\\x\\O'Brien Browser", std::string(kThree) + " -or $_.Name -eq 'o''brien browser.exe'"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(kioskMatchClause("C:\\P\\cache\\chromium", c.exe),
              "(" + c.names + ") -and $_.CommandLine -like '*C:\\P\\cache\\chromium*'")
        << c.exe;
  }
}

TEST(KioskMatchClause, ProfileWithSingleQuoteStaysOneLiteral) {
  EXPECT_EQ(kioskMatchClause("C:\\Users\\o'neil\\cache\\chromium", "chrome"),
            std::string("(") + kThree + ") -and $_.CommandLine -like '*C:\\Users\\o''neil\\cache\\chromium*'");
}

TEST(KioskScripts, KillAndAliveScriptsExact) {
  const std::string clause = std::string("(") + kThree +
                             ") -and $_.CommandLine -like '*C:\\ProgramData\\OstrelPlayer\\cache\\chromium*'";
  EXPECT_EQ(killStaleKioskScript("C:\\ProgramData\\OstrelPlayer\\cache\\chromium", "chrome.exe"),
            "Get-CimInstance Win32_Process | Where-Object { " + clause +
                " } | ForEach-Object { Stop-Process -Id $_.ProcessId -Force -ErrorAction SilentlyContinue }");
  EXPECT_EQ(kioskAliveScript("C:\\ProgramData\\OstrelPlayer\\cache\\chromium", "chrome.exe"),
            "if (Get-CimInstance Win32_Process | Where-Object { " + clause + " }) { 'YES' }");
}

TEST(KioskScripts, AliveAnswer) {
  EXPECT_TRUE(kioskAliveAnswer("YES\r\n"));
  EXPECT_FALSE(kioskAliveAnswer(""));
  EXPECT_FALSE(kioskAliveAnswer("no\r\n"));
}

}  // namespace
}  // namespace ostrel

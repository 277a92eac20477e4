#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/timefmt.hpp"
#include "device/host.hpp"

using namespace ostrel;

namespace {

// The token keeper and the screen of a player, writing every call into one
// log so that the order across the two shows.
struct Joined {
  std::vector<std::string> log;
  std::optional<std::string> token = std::string("tok-1");

  struct Keeper final : TokenKeeper {
    Joined& j;
    explicit Keeper(Joined& j) : j(j) {}
    void ensureToken(const Context&) override { j.log.push_back("ensure"); }
    void renewTokenIfNeeded() override { j.log.push_back("renew"); }
    std::optional<std::string> usableToken() const override {
      j.log.push_back("usable");
      return j.token;
    }
    void invalidateToken(const std::string& reason, const std::string& rejected = {}) override {
      j.log.push_back("invalidate " + reason + (rejected.empty() ? "" : " of " + rejected));
    }
  } keeper{*this};

  struct Screen final : TakeoverScreen {
    Joined& j;
    explicit Screen(Joined& j) : j(j) {}
    void openTestWindow(TimePoint until) override { j.log.push_back("window " + formatRfc3339Utc(until)); }
    void showOnly(const std::string& id, const std::string& url, int64_t seconds) override {
      j.log.push_back("show " + id + " " + url + " " + std::to_string(seconds));
    }
  } screen{*this};

  JoinedDeviceHost host{keeper, screen};
};

}  // namespace

TEST(JoinedDeviceHost, TokenCallsGoToTheKeeper) {
  struct Case {
    const char* name;
    std::function<void(DeviceHost&)> call;
    std::string logged;
  } cases[] = {
      {"ensure", [](DeviceHost& h) { h.ensureToken(Context::background()); }, "ensure"},
      {"renew", [](DeviceHost& h) { h.renewTokenIfNeeded(); }, "renew"},
      {"invalidate", [](DeviceHost& h) { h.invalidateToken("command poll auth failed"); },
       "invalidate command poll auth failed"},
      {"invalidate one token", [](DeviceHost& h) { h.invalidateToken("health auth failed", "tok-0"); },
       "invalidate health auth failed of tok-0"},
  };
  for (const auto& c : cases) {
    Joined j;
    c.call(j.host);
    EXPECT_EQ(j.log, std::vector<std::string>{c.logged}) << c.name;
  }

  // The keeper's answer, whatever it is, is the host's.
  Joined j;
  EXPECT_EQ(j.host.usableToken(), std::optional<std::string>("tok-1"));
  j.token.reset();
  EXPECT_EQ(j.host.usableToken(), std::nullopt);
  EXPECT_EQ(j.log, (std::vector<std::string>{"usable", "usable"}));
}

TEST(JoinedDeviceHost, ATakeoverOpensTheWindowBeforeItWritesThePage) {
  Joined j;
  const TimePoint until = *parseRfc3339("2026-12-16T12:00:20Z");
  j.host.showTakeover(until, "test-content", "file:///cache/test.html", 20);
  EXPECT_EQ(j.log, (std::vector<std::string>{"window 2026-12-16T12:00:20Z",
                                             "show test-content file:///cache/test.html 20"}));
}

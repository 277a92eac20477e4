#pragma once
// Stand-ins for what device management acts on: the player (token, screen
// takeover), the machine's actions and its measurements.
#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/files.hpp"
#include "device/actions.hpp"
#include "device/host.hpp"
#include "device/metrics.hpp"

namespace ostrel::testing {

// A file with its folders.
inline void put(const std::filesystem::path& p, const std::string& text) {
  std::filesystem::create_directories(p.parent_path());
  ASSERT_TRUE(writeFileAtomic(p, text));
}

struct FakeHost final : DeviceHost {
  mutable std::mutex mu;
  std::optional<std::string> token = std::string("tok-1");
  std::vector<std::string> invalidated;
  int ensureCalls = 0;
  int renewCalls = 0;
  struct Takeover {
    TimePoint until;
    std::string id, url;
    int64_t seconds = 0;
  };
  std::vector<Takeover> takeovers;

  void ensureToken(const Context&) override {
    std::lock_guard lk(mu);
    ++ensureCalls;
  }
  void renewTokenIfNeeded() override {
    std::lock_guard lk(mu);
    ++renewCalls;
  }
  std::optional<std::string> usableToken() const override {
    std::lock_guard lk(mu);
    return token;
  }
  void invalidateToken(const std::string& reason, const std::string& = {}) override {
    std::lock_guard lk(mu);
    invalidated.push_back(reason);
    token.reset();
  }
  void showTakeover(TimePoint until, const std::string& id, const std::string& url, int64_t seconds) override {
    std::lock_guard lk(mu);
    takeovers.push_back({until, id, url, seconds});
  }
};

// Records each call as one line; fails those named in failWith.
struct RecordingActions final : DeviceActions {
  std::mutex mu;
  std::vector<std::string> calls;
  std::string failWith;  // error text of every action while not empty
  std::vector<Camera> cameras;
  std::string shotBytes = std::string("\xff\xd8\xff\xe0 jpeg", 9);

  Result<void> note(std::string call) {
    std::lock_guard lk(mu);
    calls.push_back(std::move(call));
    if (!failWith.empty()) return fail(failWith);
    return {};
  }
  Result<void> reboot() override { return note("reboot"); }
  Result<void> setVolume(int level) override { return note("volume " + std::to_string(level)); }
  Result<void> setTimezone(const std::string& name) override { return note("timezone " + name); }
  Result<void> syncTime() override { return note("sync"); }
  Result<void> screenPower(bool on) override { return note(on ? "power on" : "power off"); }
  Result<void> screenshot(const std::string& path) override {
    auto r = note("screenshot");
    if (!r) return r;
    std::ofstream(path, std::ios::binary) << shotBytes;
    return {};
  }
  std::vector<Camera> listCameras() override {
    (void)note("cameras");
    return cameras;
  }
  void killTree(long pid) override { (void)note("kill tree " + std::to_string(pid)); }
  void killStaleFfmpeg() override { (void)note("stale ffmpeg"); }
  void killStaleDetector() override { (void)note("stale detector"); }
  std::vector<std::string> seen() {
    std::lock_guard lk(mu);
    return calls;
  }
};

struct FakeMetrics final : SystemMetrics {
  std::optional<double> cpu = 12.34, mem = 56.75, disk = 0.05;
  LocalInterface iface{"enp3s0", "192.168.1.20"};
  std::string resolution = "1920x1080";
  std::optional<double> cpuPercent(const Context&) override { return cpu; }
  std::optional<double> memPercent() override { return mem; }
  std::optional<double> diskPercent() override { return disk; }
  LocalInterface localInterface() override { return iface; }
  std::string detectResolution() override { return resolution; }
};

}  // namespace ostrel::testing

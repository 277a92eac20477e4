// Device management against the real local management service: heartbeats
// and health arrive, and every command queued by an operator is executed and
// reported. Tools that would change the test machine itself are recording
// stand-ins first on the player's search path; the volume goes to a real
// PulseAudio server of the test's own.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "support/build_paths.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "config/config.hpp"
#include "support/process.hpp"
#include "support/pulse_server.hpp"
#include "support/service.hpp"

using namespace ostrel;
using namespace ostrel::testing;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

const char* const kStandIns[] = {"systemctl", "timedatectl", "chronyc"};

class DeviceRun {
public:
  explicit DeviceRun(bool allowSystem) {
    service = std::make_unique<LocalService>(dir.path(), std::vector<std::string>{"--auto-approve"});
    // Each stand-in writes one line per call: its name and arguments.
    for (const char* tool : kStandIns)
      writeText(dir.path() / "bin" / tool,
                std::string("#!/bin/sh\necho \"") + tool + " $*\" >> " + (dir.path() / "calls.log").string() + "\n",
                fs::perms::owner_all);
    deviceId = "device-e2e-" + std::to_string(::getpid()) + (allowSystem ? "-a" : "-g");
    writeText(cfg, Json{{"apiBaseUrl", service->url()},
                        {"renderer", "console"},
                        {"deviceId", deviceId},
                        {"deviceName", "Device <e2e>"},
                        {"platform", "lobby-linux"},
                        {"heartbeatIntervalSeconds", 1},
                        {"healthIntervalSeconds", 1},
                        {"commandIntervalSeconds", 1},
                        {"playlistIntervalSeconds", 2},
                        {"allowSystemCommands", allowSystem},
                        {"cacheDir", (dir.path() / "cache").string()}}
                       .dump(2));
  }
  ~DeviceRun() {
    if (player) {
      player->signal(SIGTERM);
      player->waitExit(15s);
    }
  }

  void start(std::map<std::string, std::string> extraEnv = {}) {
    std::map<std::string, std::string> env = baseEnv({{"OSTREL_PLAYER_CONFIG", cfg.string()},
                                                       {"ProgramData", (dir.path() / "pd").string()},
                                                       {"XDG_CONFIG_HOME", (dir.path() / "xdg").string()},
                                                       {"OSTREL_SINGLE_INSTANCE_PORT", std::to_string(port)}});
    env["PATH"] = (dir.path() / "bin").string() + ":" + env["PATH"];
    env.erase("DISPLAY");
    for (auto& [k, v] : extraEnv) env[k] = v;
    player = std::make_unique<ChildProcess>(std::vector<std::string>{OSTREL_PLAYER_BIN}, env, dir.path());
  }

  bool paired() {
    return eventually([&] { return !loadConfig(cfg.string()).value_or(Config{}).token.empty(); }, 60s);
  }

  // Queues one command; answers its id.
  std::string queue(const std::string& type, Json payload = Json::object()) {
    long status = 0;
    Json r = service->send("POST", "/admin/commands", {{"deviceId", deviceId}, {"type", type}, {"payload", payload}},
                           &status);
    EXPECT_EQ(status, 200) << r.dump();
    if (!r.contains("commands") || r["commands"].empty()) return "";
    return r["commands"][0].get<std::string>();
  }
  // The command once its final report has come; null when none came.
  Json finished(const std::string& id, std::chrono::milliseconds limit = 60s) {
    Json out;
    eventually(
        [&] {
          Json c = service->get("/admin/commands/" + id);
          if (!c.is_object()) return false;
          const std::string st = c.value("status", "");
          if (st != "COMPLETED" && st != "FAILED") return false;
          out = c;
          return true;
        },
        limit, 100ms);
    return out;
  }
  Json lastReport(const std::string& id) {
    Json c = finished(id);
    if (!c.is_object() || !c["reports"].is_array() || c["reports"].empty()) return nullptr;
    return c["reports"].back();
  }
  std::vector<Json> records(const std::string& kind) {
    Json j = service->get("/admin/" + kind + "?deviceId=" + deviceId);
    std::vector<Json> out;
    if (j.is_object() && j[kind].is_array())
      for (const auto& r : j[kind]) out.push_back(r);
    return out;
  }
  std::string calls() { return readAll(dir.path() / "calls.log"); }

  TempDir dir{"device-e2e"};
  fs::path cfg = dir.path() / "config.json";
  int port = freePort();
  std::unique_ptr<LocalService> service;
  std::unique_ptr<ChildProcess> player;
  std::string deviceId;
};

}  // namespace

TEST(DeviceE2E, HeartbeatAndHealthArrive) {
  DeviceRun run(true);
  ASSERT_TRUE(run.service->started()) << run.service->output();
  run.start();
  ASSERT_TRUE(run.paired()) << run.player->out();
  ASSERT_TRUE(eventually([&] { return run.records("heartbeats").size() >= 3; }, 60s)) << run.player->out();
  ASSERT_TRUE(eventually([&] { return !run.records("health").empty(); }, 60s)) << run.player->out();
  Json h = run.records("health").front()["data"];
  const std::map<std::string, Json::value_t> types = {
      {"version", Json::value_t::string},       {"ip", Json::value_t::string},
      {"ipAddress", Json::value_t::string},     {"uptime", Json::value_t::string},
      {"uptimeSeconds", Json::value_t::number_unsigned}, {"networkType", Json::value_t::string},
      {"cpuPercent", Json::value_t::number_float},       {"memPercent", Json::value_t::number_float},
      {"diskPercent", Json::value_t::number_float},      {"screenPower", Json::value_t::boolean},
      {"volume", Json::value_t::number_unsigned},        {"timezone", Json::value_t::string},
      {"resolution", Json::value_t::string},    {"platform", Json::value_t::string},
      {"arch", Json::value_t::string},          {"ffmpeg", Json::value_t::boolean},
      {"detector", Json::value_t::boolean},     {"guardianTaskMissing", Json::value_t::boolean},
      {"autologonStuck", Json::value_t::boolean}, {"needsReprovision", Json::value_t::boolean}};
  EXPECT_EQ(h.size(), 20u) << h.dump();
  for (const auto& [key, type] : types) {
    ASSERT_TRUE(h.contains(key)) << key << " in " << h.dump();
    // Whole numbers may come back from the service as either integer kind;
    // a measurement of exactly 0.0 is still a number.
    const auto got = h[key].type();
    const bool number = type == Json::value_t::number_float || type == Json::value_t::number_unsigned;
    if (number) EXPECT_TRUE(h[key].is_number()) << key << " = " << h[key].dump();
    else EXPECT_EQ(got, type) << key << " = " << h[key].dump();
  }
  EXPECT_TRUE(h["uptimeSeconds"].is_number_integer());
  EXPECT_TRUE(h["volume"].is_number_integer());
  EXPECT_EQ(h["version"], std::string(OSTREL_VERSION));
  // The configured platform name, the one pairing sent; not the build's system.
  EXPECT_EQ(h["platform"], "lobby-linux");
  EXPECT_EQ(h["volume"], 50);
  EXPECT_EQ(h["timezone"], "UTC");
  EXPECT_EQ(h["ip"], h["ipAddress"]);
  // No display in this run: no resolution.
  EXPECT_EQ(h["resolution"], "");
  // The token never shows in what the player prints.
  const std::string token = loadConfig(run.cfg.string()).value_or(Config{}).token;
  EXPECT_EQ(run.player->out().find(token), std::string::npos);
}

TEST(DeviceE2E, EveryCommandIsExecutedAndReported) {
  ASSERT_TRUE(PulseServer::installed()) << "needs pulseaudio and pulseaudio-utils (scripts/setup.sh installs them)";
  DeviceRun run(true);
  ASSERT_TRUE(run.service->started()) << run.service->output();
  PulseServer pulse(run.dir.path());
  ASSERT_TRUE(pulse.waitReady()) << pulse.log();
  run.start({{"PULSE_SERVER", pulse.server()}});
  ASSERT_TRUE(run.paired()) << run.player->out();
  const bool systemd = fs::exists("/run/systemd/system");

  // The volume, for real, read back from the sound server.
  Json r = run.lastReport(run.queue("SET_VOLUME", {{"volume", 33.9}}));
  ASSERT_TRUE(r.is_object()) << run.player->out();
  EXPECT_EQ(r["status"], "COMPLETED") << r.dump();
  EXPECT_EQ(r["result"], Json({{"volume", 33}}));
  EXPECT_NE(pulse.sinkVolume().find("/  33% /"), std::string::npos) << pulse.sinkVolume();
  r = run.lastReport(run.queue("SET_VOLUME", {{"volume", "40"}}));
  EXPECT_EQ(r["result"], Json({{"volume", 33}})) << "the current volume when the value is not a number";

  // Tools that would change this machine: stand-ins, when systemd runs here.
  r = run.lastReport(run.queue("SYNC_TIME"));
  EXPECT_EQ(r["status"], "COMPLETED") << r.dump();
  EXPECT_NE(run.calls().find("chronyc makestep"), std::string::npos) << run.calls();
  r = run.lastReport(run.queue("SET_TIMEZONE", {{"timezone", "Europe/Berlin"}}));
  EXPECT_EQ(r["result"], Json({{"timezone", "Europe/Berlin"}}));
  if (systemd) {
    EXPECT_EQ(r["status"], "COMPLETED") << r.dump();
    EXPECT_NE(run.calls().find("timedatectl set-timezone Europe/Berlin"), std::string::npos) << run.calls();
  } else {
    EXPECT_EQ(r["status"], "FAILED");
    EXPECT_EQ(r["error"], "time zone: systemd is not running on this machine (timedatectl needs it)");
  }
  r = run.lastReport(run.queue("REBOOT_DEVICE"));
  EXPECT_EQ(r["result"], Json::object());
  if (systemd) EXPECT_NE(run.calls().find("systemctl reboot"), std::string::npos) << run.calls();
  else EXPECT_EQ(r["error"], "reboot: systemd is not running on this machine");

  // Without a display the screen cannot be switched: said, not pretended.
  r = run.lastReport(run.queue("SCREEN_POWER"));
  EXPECT_EQ(r["status"], "FAILED");
  EXPECT_EQ(r["error"], "screen power: no X display is set (DISPLAY is empty)");
  EXPECT_EQ(r["result"], Json({{"power", true}}));

  r = run.lastReport(run.queue("TEST_RTSP"));
  EXPECT_EQ(r["error"], "streamUrl missing");
  r = run.lastReport(run.queue("TEST_RTSP", {{"streamUrl", "rtsp://127.0.0.1:" + std::to_string(freePort()) + "/x"}}));
  EXPECT_EQ(r["status"], "COMPLETED") << r.dump();
  EXPECT_EQ(r["result"]["ok"], false);
  EXPECT_TRUE(startsWith(r["result"].value("detail", ""), "connect failed: ")) << r.dump();

  r = run.lastReport(run.queue("LIST_CAMERAS"));
  EXPECT_EQ(r["status"], "COMPLETED");
  EXPECT_EQ(r["result"]["count"], r["result"]["cameras"].size());

  r = run.lastReport(run.queue("FOO"));
  EXPECT_EQ(r["status"], "FAILED");
  EXPECT_EQ(r["error"], "unsupported command");
  EXPECT_EQ(r["result"], Json::object());

  r = run.lastReport(run.queue("TEST_CONTENT", {{"durationSeconds", 1000}, {"url", "https://cdn.example/a.MP4"}}));
  EXPECT_EQ(r["result"], Json({{"durationSeconds", 1000}}));
  const std::string card = readAll(run.dir.path() / "cache" / "test-content.html");
  EXPECT_NE(card.find("<video src=\"https://cdn.example/a.MP4\""), std::string::npos);
  EXPECT_NE(card.find("Device &lt;e2e&gt;"), std::string::npos);

  // The state the commands set is what health reports.
  ASSERT_TRUE(eventually(
      [&] {
        auto h = run.records("health");
        return !h.empty() && h.front()["data"].value("volume", 0) == 33;
      },
      30s));

  // The player's own recent lines, with their count.
  r = run.lastReport(run.queue("GET_LOGS"));
  EXPECT_EQ(r["status"], "COMPLETED") << r.dump();
  auto logs = run.records("logs");
  ASSERT_FALSE(logs.empty());
  const std::string text = logs.front()["data"].value("text", "");
  EXPECT_NE(text.find("Ostrel Player v"), std::string::npos) << text;
  EXPECT_NE(text.find("Device ID: " + run.deviceId), std::string::npos) << text;
  EXPECT_GE(r["result"].value("lines", 0), 2);
  EXPECT_EQ(r["result"]["uploaded"], true);

  // Pairing again: the token goes and a new one comes.
  const std::string before = loadConfig(run.cfg.string()).value_or(Config{}).token;
  r = run.lastReport(run.queue("RE_PAIR"));
  EXPECT_EQ(r["result"], Json({{"repairing", true}}));
  ASSERT_TRUE(eventually(
      [&] {
        std::string now = loadConfig(run.cfg.string()).value_or(Config{}).token;
        return !now.empty() && now != before;
      },
      60s))
      << run.player->out();
  ASSERT_TRUE(run.player->waitForOutput("Device paired.", 30s)) << run.player->out();
  // Commands go on with the new token.
  r = run.lastReport(run.queue("SET_VOLUME", {{"volume", 70}}));
  EXPECT_EQ(r["status"], "COMPLETED") << r.dump();
}

namespace {

// The player processes started with this configuration, other than skip.
std::vector<long> playersOf(const fs::path& cfg, long skip) {
  std::vector<long> out;
  for (long pid : processesRunning(OSTREL_PLAYER_BIN, skip)) {
    if (readAll("/proc/" + std::to_string(pid) + "/environ").find("OSTREL_PLAYER_CONFIG=" + cfg.string() + '\0') !=
        std::string::npos)
      out.push_back(pid);
  }
  return out;
}

}  // namespace

TEST(DeviceE2E, GuardedCommandsAndRestart) {
  DeviceRun run(false);
  ASSERT_TRUE(run.service->started()) << run.service->output();
  run.start();
  ASSERT_TRUE(run.paired()) << run.player->out();

  Json r = run.lastReport(run.queue("SET_VOLUME", {{"volume", 20}}));
  EXPECT_EQ(r["status"], "FAILED");
  EXPECT_EQ(r["error"], "system commands disabled");
  EXPECT_EQ(r["result"], Json({{"volume", 20}}));
  r = run.lastReport(run.queue("SYNC_TIME"));
  EXPECT_EQ(r["error"], "system commands disabled");
  EXPECT_EQ(run.calls(), "");

  // The restart is reported first; then a new process takes over and this
  // one ends cleanly.
  r = run.lastReport(run.queue("RESTART_PLAYER"));
  EXPECT_EQ(r["status"], "COMPLETED");
  auto exited = run.player->waitExit(30s);
  ASSERT_TRUE(exited) << run.player->out();
  EXPECT_EQ(*exited, 0);
  std::vector<long> next;
  ASSERT_TRUE(eventually([&] { return !(next = playersOf(run.cfg, run.player->pid())).empty(); }, 30s));
  ASSERT_EQ(next.size(), 1u);
  struct Stop {
    long pid;
    ~Stop() {
      ::kill(static_cast<pid_t>(pid), SIGTERM);
      eventually([&] { return !fs::exists("/proc/" + std::to_string(pid)); }, 15s);
    }
  } stop{next[0]};
  EXPECT_NE(readAll("/proc/" + std::to_string(next[0]) + "/environ").find(std::string("ZARNITH_RESPAWN=1") + '\0'),
            std::string::npos);
  // The new copy works: it takes commands and reports its health.
  const size_t healthBefore = run.records("health").size();
  r = run.lastReport(run.queue("LIST_CAMERAS"));
  EXPECT_EQ(r["status"], "COMPLETED") << r.dump();
  EXPECT_TRUE(eventually([&] { return run.records("health").size() > healthBefore; }, 30s));
}

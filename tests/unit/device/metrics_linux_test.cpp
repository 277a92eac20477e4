#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "device/actions.hpp"
#include "device/metrics.hpp"
#include "support/kiosk_fixture.hpp"
#include "support/process.hpp"

using namespace ostrel;
namespace t = ostrel::testing;

namespace {

// Sets DISPLAY for one test and puts the old value back.
class DisplayEnv {
public:
  explicit DisplayEnv(const std::optional<std::string>& value) {
    if (const char* old = std::getenv("DISPLAY")) old_ = old;
    if (value) t::setEnv("DISPLAY", *value);
    else t::unsetEnv("DISPLAY");
  }
  ~DisplayEnv() {
    if (old_) t::setEnv("DISPLAY", *old_);
    else t::unsetEnv("DISPLAY");
  }

private:
  std::optional<std::string> old_;
};

}  // namespace

TEST(LinuxMetricsParsing, ProcStatCpuLine) {
  // user nice system idle iowait irq softirq steal guest guest_nice
  auto t = parseProcStatCpu(
      "cpu  100 20 30 400 50 6 7 8 90 10\n"
      "cpu0 50 10 15 200 25 3 3 4 45 5\n"
      "intr 12345\n");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->total, 100u + 20 + 30 + 400 + 50 + 6 + 7 + 8);  // guest time is inside user and nice already
  EXPECT_EQ(t->idle, 400u + 50);

  // Old kernels stop after idle or iowait.
  auto old = parseProcStatCpu("cpu 1 2 3 4\n");
  ASSERT_TRUE(old);
  EXPECT_EQ(old->total, 10u);
  EXPECT_EQ(old->idle, 4u);

  for (const char* bad : {"", "cpu0 1 2 3 4 5\n", "cpu 1 2 3\n", "cpu 1 2 x 4 5\n", "cpu 1 2 -3 4 5\n",
                          "intr 1\ncpu  1 2 3 4 5 6 7 99999999999999999999999\n"}) {
    EXPECT_FALSE(parseProcStatCpu(bad)) << bad;
  }
}

TEST(LinuxMetricsParsing, BusyShareBetweenTwoReadings) {
  struct Case {
    CpuTimes before, after;
    std::optional<double> want;
  };
  const Case cases[] = {
      {{1000, 800}, {1200, 950}, 25.0},  // 200 ticks, 150 idle
      {{1000, 800}, {1300, 800}, 100.0},
      {{1000, 800}, {1300, 1100}, 0.0},
      {{0, 0}, {3, 1}, 66.7},
      {{1000, 800}, {1000, 800}, std::nullopt},  // no time passed
      {{1000, 800}, {900, 700}, std::nullopt},   // counters went back
      {{1000, 800}, {1100, 790}, 100.0},         // iowait stepped back: no idle time
      {{1000, 800}, {1100, 1000}, 0.0},          // more idle than time: none busy
  };
  for (const auto& c : cases) {
    auto got = cpuBusyPercent(c.before, c.after);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.after.total << "/" << c.after.idle;
    if (got) {
      EXPECT_DOUBLE_EQ(*got, *c.want);
    }
  }
}

TEST(LinuxMetricsParsing, MeminfoTotalLessAvailable) {
  EXPECT_EQ(memPercentFromMeminfo("MemTotal:       16000000 kB\n"
                                  "MemFree:         1000000 kB\n"
                                  "MemAvailable:    4000000 kB\n"
                                  "Buffers:          500000 kB\n"),
            75.0);
  EXPECT_EQ(memPercentFromMeminfo("MemAvailable: 2 kB\nMemTotal: 3 kB\n"), 33.3);
  for (const char* bad : {"", "MemTotal: 1000 kB\n", "MemAvailable: 10 kB\n", "MemTotal: 0 kB\nMemAvailable: 0 kB\n",
                          "MemTotal: 10 kB\nMemAvailable: 11 kB\n", "MemTotal: ten kB\nMemAvailable: 1 kB\n"}) {
    EXPECT_FALSE(memPercentFromMeminfo(bad)) << bad;
  }
}

TEST(LinuxMetricsParsing, DiskUsedAsDfCountsIt) {
  // 700 blocks used, 250 available to users, 50 kept for root.
  EXPECT_EQ(diskUsedPercent(1000, 300, 250), 73.7);
  EXPECT_EQ(diskUsedPercent(1000, 1000, 1000), 0.0);
  EXPECT_EQ(diskUsedPercent(1000, 50, 0), 100.0);  // only root's reserve left
  EXPECT_FALSE(diskUsedPercent(0, 0, 0));
  EXPECT_FALSE(diskUsedPercent(10, 20, 5));
}

TEST(LinuxMetrics, ShutdownEndsTheCpuSample) {
  // A health report under way must not hold up the player's shutdown.
  auto m = makeSystemMetrics(systemRunner());
  Context ctx = Context::background();
  ctx.cancel();
  EXPECT_FALSE(m->cpuPercent(ctx));
}

TEST(LinuxMetrics, ReadingsOfThisMachine) {
  auto m = makeSystemMetrics(systemRunner());
  for (auto [what, v] : {std::pair{"cpu", m->cpuPercent(Context::background())}, std::pair{"memory", m->memPercent()},
                         std::pair{"disk", m->diskPercent()}}) {
    ASSERT_TRUE(v) << what;
    EXPECT_GE(*v, 0.0) << what;
    EXPECT_LE(*v, 100.0) << what;
    EXPECT_DOUBLE_EQ(roundPercent(*v), *v) << what << " is not rounded to one decimal";
  }
  // Memory is in use on any running machine.
  EXPECT_GT(*m->memPercent(), 0.0);

  const LocalInterface itf = m->localInterface();
  if (t::nonLoopbackIPv4().empty()) {
    EXPECT_EQ(itf.address, "");
  } else {
    ASSERT_NE(itf.address, "") << "this machine has a non-loopback IPv4 address";
    in_addr a{};
    EXPECT_EQ(::inet_pton(AF_INET, itf.address.c_str(), &a), 1) << itf.address;
    EXPECT_NE(itf.address.rfind("127.", 0), 0u) << itf.address;
    EXPECT_NE(itf.name, "");
    EXPECT_NE(itf.name, "lo");
  }
}

TEST(LinuxMetrics, ResolutionFromTheXServer) {
  t::TempDir dir("metrics-x");
  t::VirtualDisplay x(dir.path(), 1024, 600);
  ASSERT_TRUE(x.started()) << "Xvfb did not start";
  auto m = makeSystemMetrics(systemRunner());
  {
    DisplayEnv env(x.name());
    EXPECT_EQ(m->detectResolution(), "1024x600");
  }
  {
    DisplayEnv env(std::nullopt);
    EXPECT_EQ(m->detectResolution(), "");
  }
  {
    // A display number with no server behind it.
    DisplayEnv env(":" + std::to_string(59999));
    EXPECT_EQ(m->detectResolution(), "");
  }
}

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "device/metrics.hpp"

using namespace ostrel;

namespace {

using Bytes = std::vector<unsigned char>;

Bytes v4(unsigned char a, unsigned char b, unsigned char c, unsigned char d) { return {a, b, c, d}; }
Bytes mapped(unsigned char a, unsigned char b, unsigned char c, unsigned char d) {
  return {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, a, b, c, d};
}
Bytes v6(std::initializer_list<unsigned char> head) {
  Bytes b(16, 0);
  std::copy(head.begin(), head.end(), b.begin());
  b[15] = 1;
  return b;
}

InterfaceInfo itf(std::string name, std::vector<Bytes> addrs, bool up = true, bool loopback = false) {
  InterfaceInfo i;
  i.name = std::move(name);
  i.up = up;
  i.loopback = loopback;
  i.addresses = std::move(addrs);
  return i;
}

}  // namespace

TEST(RoundPercent, HalfUpToOneDecimal) {
  struct Case {
    double in, want;
  };
  const Case cases[] = {
      {12.34, 12.3}, {12.35, 12.4},   {12.36, 12.4},       {0.0, 0.0},      {0.04, 0.0},
      {0.05, 0.1},   {0.15, 0.2},     {1.25, 1.3},         {99.94, 99.9},   {99.95, 100.0},
      {100.0, 100.0}, {33.333333, 33.3}, {66.666666, 66.7}, {12.349999999, 12.3}, {50.05, 50.1},
  };
  for (const auto& c : cases) {
    EXPECT_DOUBLE_EQ(roundPercent(c.in), c.want) << c.in;
    // The metrics round and so does the report: twice changes nothing.
    EXPECT_DOUBLE_EQ(roundPercent(roundPercent(c.in)), c.want) << c.in;
  }
}

TEST(RoundPercent, EveryDecimalFromZeroToOneHundredRoundsHalfUp) {
  // Every value with up to four decimals: the double nearest to k/10000 must
  // give what half-up rounding of the decimal itself gives, exactly (12.35 is
  // stored as 12.3499999999999996..., and still gives 12.4).
  int wrong = 0;
  for (long k = 0; k <= 1'000'000; ++k) {
    const double x = static_cast<double>(k) / 10000;
    const double want = static_cast<double>((k + 500) / 1000) / 10;
    if (roundPercent(x) != want && ++wrong <= 5) ADD_FAILURE() << x << " gave " << roundPercent(x) << ", want " << want;
  }
  EXPECT_EQ(wrong, 0);
}

TEST(ChooseInterface, FirstUpNonLoopbackIPv4Wins) {
  struct Case {
    const char* what;
    std::vector<InterfaceInfo> list;
    LocalInterface want;
  };
  const std::vector<Case> cases = {
      {"nothing listed", {}, {}},
      {"loopback skipped",
       {itf("lo", {v4(127, 0, 0, 1)}, true, true), itf("eth0", {v4(10, 0, 0, 5)})},
       {"eth0", "10.0.0.5"}},
      {"down skipped", {itf("eth0", {v4(10, 0, 0, 5)}, false), itf("wlan0", {v4(192, 168, 1, 20)})},
       {"wlan0", "192.168.1.20"}},
      {"IPv6 only gives nothing", {itf("enp3s0", {v6({0xfe, 0x80}), v6({0x20, 0x01, 0x0d, 0xb8})})}, {}},
      {"pure IPv6 skipped before IPv4 on the same interface",
       {itf("enp3s0", {v6({0xfe, 0x80}), v4(172, 16, 0, 9)})},
       {"enp3s0", "172.16.0.9"}},
      {"mapped IPv6 accepted", {itf("Ethernet 2", {v6({0xfe, 0x80}), mapped(192, 0, 2, 33)})},
       {"Ethernet 2", "192.0.2.33"}},
      {"first hit wins over later interfaces",
       {itf("wlp2s0", {v4(192, 168, 0, 2), v4(192, 168, 0, 3)}), itf("eth0", {v4(10, 0, 0, 5)})},
       {"wlp2s0", "192.168.0.2"}},
      {"an IPv6-only interface passes the turn to the next",
       {itf("eth0", {v6({0x20, 0x01})}), itf("wlan0", {v4(10, 1, 2, 3)})},
       {"wlan0", "10.1.2.3"}},
      {"odd lengths ignored", {itf("eth0", {Bytes{1, 2, 3}, Bytes(8, 0), v4(0, 0, 0, 0)})}, {"eth0", "0.0.0.0"}},
      {"a mapped prefix with another byte is pure IPv6",
       {itf("eth0", {Bytes{0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0xff, 0xff, 1, 2, 3, 4}})},
       {}},
  };
  for (const auto& c : cases) {
    LocalInterface got = chooseInterface(c.list);
    EXPECT_EQ(got.name, c.want.name) << c.what;
    EXPECT_EQ(got.address, c.want.address) << c.what;
  }
}

TEST(NetworkType, FromTheChosenInterfaceName) {
  struct Case {
    const char* name;
    const char* want;
  };
  const Case cases[] = {
      {"Ethernet 2", "Ethernet"},
      {"WLAN", "Wi-Fi"},
      {"Local Area Connection", "Unknown"},
      {"eth0", "Ethernet"},
      {"enp3s0", "Ethernet"},
      {"eno1", "Ethernet"},
      {"ens33", "Ethernet"},
      {"wlan0", "Wi-Fi"},
      {"wlp2s0", "Wi-Fi"},
      {"Wi-Fi", "Wi-Fi"},
      {"WiFi 3", "Wi-Fi"},
      {"Wireless Network Connection", "Wi-Fi"},
      {"Intel Ethernet WLAN adapter", "Wi-Fi"},  // the wireless test comes first
      {"usb0", "Unknown"},
      {"docker0", "Unknown"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(networkTypeFor({c.name, "10.0.0.1"}), c.want) << c.name;
  }
  // Without an address the name does not count.
  EXPECT_EQ(networkTypeFor({"eth0", ""}), "Unknown");
  EXPECT_EQ(networkTypeFor(chooseInterface({itf("enp3s0", {v6({0x20, 0x01})})})), "Unknown");
}

TEST(CleanResolution, TrimmedOrEmptyWhenANumberIsMissing) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"1920x1080", "1920x1080"}, {"  1920x1080\r\n", "1920x1080"}, {"x", ""}, {"1920x", ""},
      {"x1080", ""},              {"", ""},                          {" \r\n", ""}, {"3840x2160\n", "3840x2160"},
  };
  for (const auto& c : cases) EXPECT_EQ(cleanResolution(c.in), c.want) << '"' << c.in << '"';
}

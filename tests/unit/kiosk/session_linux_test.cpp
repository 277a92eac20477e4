// The session monitor against a stand-in logind on a private bus: its own
// dbus-daemon, started per test, and a fake logind that owns the name
// org.freedesktop.login1 there. Nothing touches the machine's real buses.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sdbus-c++/sdbus-c++.h>
#include <string>
#include <tuple>
#include <vector>

#include "base/text.hpp"
#include "kiosk/input.hpp"
#include "platform/system.hpp"
#include "support/gate.hpp"
#include "support/printed_lines.hpp"
#include "support/process.hpp"

namespace ostrel::kiosk {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::eventually;

constexpr auto kLimit = 10s;  // only ends a test that would otherwise hang
constexpr const char* kLogind = "org.freedesktop.login1";
constexpr const char* kManagerInterface = "org.freedesktop.login1.Manager";
constexpr const char* kSessionInterface = "org.freedesktop.login1.Session";
constexpr const char* kSessionPath = "/org/freedesktop/login1/session/c1";
constexpr const char* kUserPath = "/org/freedesktop/login1/user/_1000";

// A dbus-daemon of the test's own, on a socket in a temporary folder.
class PrivateBus {
public:
  PrivateBus() {
    const auto config = dir_.path() / "bus.conf";
    testing::writeText(config, "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                               " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                               "<busconfig>\n"
                               "  <type>session</type>\n"
                               "  <listen>unix:path=" + (dir_.path() / "bus").string() + "</listen>\n"
                               "  <auth>EXTERNAL</auth>\n"
                               "  <policy context=\"default\">\n"
                               "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
                               "    <allow eavesdrop=\"true\"/>\n"
                               "    <allow own=\"*\"/>\n"
                               "  </policy>\n"
                               "</busconfig>\n");
    daemon_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{"/usr/bin/dbus-daemon", "--config-file=" + config.string(), "--nofork", "--print-address"},
        testing::baseEnv({}), dir_.path());
    if (daemon_->waitForOutput("unix:", kLimit)) address_ = trimSpace(daemon_->out());
  }
  ~PrivateBus() { stop(); }

  const std::string& address() const { return address_; }
  std::string missingAddress() const { return "unix:path=" + (dir_.path() / "nobody-listens").string(); }
  void stop() {
    if (!daemon_) return;
    daemon_->signal(SIGTERM);
    daemon_->waitExit(kLimit);
    daemon_.reset();
  }

private:
  testing::TempDir dir_{"dbus"};
  std::unique_ptr<ChildProcess> daemon_;
  std::string address_;
};

sdbus::Signal propertiesChanged(sdbus::IObject& object, std::map<std::string, sdbus::Variant> values,
                                std::vector<std::string> invalidated = {}) {
  auto signal = object.createSignal("org.freedesktop.DBus.Properties", "PropertiesChanged");
  signal << std::string(kSessionInterface) << values << invalidated;
  return signal;
}

// logind as far as the monitor sees it: the manager's look-ups, one user
// with its graphical session, and that session with its lock hint, its
// activity and its signals. Served on a
// connection of its own with sdbus-c++'s own loop thread.
class FakeLogind {
public:
  explicit FakeLogind(const std::string& address, bool lockedHint = false, bool active = true)
      : bus_(sdbus::createSessionBusConnectionWithAddress(address)), lockedHint_(lockedHint), active_(active) {
    manager_ = sdbus::createObject(*bus_, "/org/freedesktop/login1");
    manager_->registerMethod("GetSessionByPID").onInterface(kManagerInterface).implementedAs([this](uint32_t pid) {
      std::lock_guard lk(mu_);
      calls_.push_back("GetSessionByPID " + std::to_string(pid));
      caller_ = manager_->getCurrentlyProcessedMessage()->getSender();
      if (pidFails_)
        throw sdbus::Error("org.freedesktop.login1.NoSessionForPID",
                           "PID " + std::to_string(pid) + " does not belong to any known session");
      return sdbus::ObjectPath(kSessionPath);
    });
    manager_->registerMethod("GetSession").onInterface(kManagerInterface).implementedAs([this](const std::string& id) {
      std::lock_guard lk(mu_);
      calls_.push_back("GetSession " + id);
      caller_ = manager_->getCurrentlyProcessedMessage()->getSender();
      if (id != "c1") throw sdbus::Error("org.freedesktop.login1.NoSuchSession", "No session '" + id + "' known");
      return sdbus::ObjectPath(kSessionPath);
    });
    manager_->registerMethod("GetUser").onInterface(kManagerInterface).implementedAs([this](uint32_t uid) {
      std::lock_guard lk(mu_);
      calls_.push_back("GetUser " + std::to_string(uid));
      if (!userKnown_)
        throw sdbus::Error("org.freedesktop.login1.NoSuchUser", "No user " + std::to_string(uid) + " known");
      return sdbus::ObjectPath(kUserPath);
    });
    manager_->finishRegistration();
    user_ = sdbus::createObject(*bus_, kUserPath);
    user_->registerProperty("Display").onInterface("org.freedesktop.login1.User").withGetter([this] {
      std::lock_guard lk(mu_);
      return sdbus::Struct<std::string, sdbus::ObjectPath>(display_);
    });
    user_->finishRegistration();
    session_ = sdbus::createObject(*bus_, kSessionPath);
    session_->registerProperty("LockedHint").onInterface(kSessionInterface).withGetter([this] {
      std::lock_guard lk(mu_);
      return lockedHint_;
    });
    session_->registerProperty("Active").onInterface(kSessionInterface).withGetter([this] {
      std::lock_guard lk(mu_);
      return active_;
    });
    session_->finishRegistration();
    // The objects are there before the name: a monitor that sees logind
    // arrive may ask at once.
    bus_->requestName(kLogind);
    bus_->enterEventLoopAsync();
  }
  ~FakeLogind() { bus_->leaveEventLoop(); }

  void failPidLookup() {
    std::lock_guard lk(mu_);
    pidFails_ = true;
  }
  // The user's graphical session; ("", "/") for none, as logind has it.
  void setDisplay(std::string id, std::string path) {
    std::lock_guard lk(mu_);
    display_ = {std::move(id), sdbus::ObjectPath(std::move(path))};
  }
  void forgetUser() {
    std::lock_guard lk(mu_);
    userKnown_ = false;
  }
  std::vector<std::string> calls() {
    std::lock_guard lk(mu_);
    return calls_;
  }
  // The unique name of the last connection that looked a session up.
  std::string caller() {
    std::lock_guard lk(mu_);
    return caller_;
  }

  void emit(const char* signalName) {
    auto signal = session_->createSignal(kSessionInterface, signalName);
    session_->emitSignal(signal);
  }
  void setLockedHint(bool value, bool sendValue = true) {
    {
      std::lock_guard lk(mu_);
      lockedHint_ = value;
    }
    session_->emitSignal(sendValue ? propertiesChanged(*session_, {{"LockedHint", sdbus::Variant(value)}})
                                   : propertiesChanged(*session_, {}, {"LockedHint"}));
  }
  void setActive(bool value) {
    {
      std::lock_guard lk(mu_);
      active_ = value;
    }
    session_->emitSignal(propertiesChanged(*session_, {{"Active", sdbus::Variant(value)}}));
  }
  void emitRaw(std::map<std::string, sdbus::Variant> values) {
    session_->emitSignal(propertiesChanged(*session_, std::move(values)));
  }

private:
  std::unique_ptr<sdbus::IConnection> bus_;
  std::unique_ptr<sdbus::IObject> manager_, user_, session_;
  std::mutex mu_;
  bool lockedHint_, active_;
  bool pidFails_ = false;
  bool userKnown_ = true;
  std::tuple<std::string, sdbus::ObjectPath> display_{"c1", sdbus::ObjectPath(kSessionPath)};
  std::vector<std::string> calls_;
  std::string caller_;
};

// Another client of the bus: it can send logind's signals under its own
// name, and ask the bus who is connected.
class Stranger {
public:
  explicit Stranger(const std::string& address)
      : bus_(sdbus::createSessionBusConnectionWithAddress(address)),
        object_(sdbus::createObject(*bus_, kSessionPath)),
        driver_(sdbus::createProxy(*bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus")) {}

  // Sends to all, or only to destination; returns once the bus has passed
  // it on, so that whatever anyone sends later arrives after it.
  void send(sdbus::Signal signal, const std::string& destination = {}) {
    if (!destination.empty()) signal.setDestination(destination);
    object_->emitSignal(signal);
    std::string id;
    driver_->callMethod("GetId").onInterface("org.freedesktop.DBus").storeResultsTo(id);
  }
  sdbus::Signal unlock() { return object_->createSignal(kSessionInterface, "Unlock"); }
  sdbus::Signal lockedHint(bool value) { return propertiesChanged(*object_, {{"LockedHint", sdbus::Variant(value)}}); }

  bool connected(const std::string& name) {
    bool has = false;
    driver_->callMethod("NameHasOwner").onInterface("org.freedesktop.DBus").withArguments(name).storeResultsTo(has);
    return has;
  }

private:
  std::unique_ptr<sdbus::IConnection> bus_;
  std::unique_ptr<sdbus::IObject> object_;
  std::unique_ptr<sdbus::IProxy> driver_;
};

using Lines = ostrel::testing::PrintedLines;

constexpr const char* kWatching = "kiosk session monitor: watching logind session /org/freedesktop/login1/session/c1";
const std::string kUnlocked = "kiosk session monitor: session unlocked; resuming the kiosk";
const std::string kNoLongerLocked = "kiosk session monitor: session no longer locked; resuming the kiosk";
const std::string kActiveAgain = "kiosk session monitor: session active again; resuming the kiosk";

class SessionMonitorTest : public ::testing::Test {
protected:
  void SetUp() override {
    // The machine's own session must not leak into the look-ups.
    if (const auto id = platform::getEnv("XDG_SESSION_ID"); !id.empty()) savedSessionId_ = id;
    testing::unsetEnv("XDG_SESSION_ID");
    ASSERT_FALSE(bus_.address().empty()) << "dbus-daemon did not start";
  }
  void TearDown() override {
    monitor_.reset();
    logind_.reset();
    if (savedSessionId_) testing::setEnv("XDG_SESSION_ID", *savedSessionId_);
    else testing::unsetEnv("XDG_SESSION_ID");
  }

  void startLogind(bool lockedHint = false, bool active = true) {
    logind_ = std::make_unique<FakeLogind>(bus_.address(), lockedHint, active);
  }
  void start(std::function<void()> onResume = {}) {
    if (!onResume) onResume = [this] { ++resumes_; };
    monitor_ = startSessionMonitor(std::move(onResume), {lines_.sink(), bus_.address()});
    ASSERT_NE(monitor_, nullptr);
  }
  void startWatching(std::function<void()> onResume = {}) {
    ASSERT_NO_FATAL_FAILURE(start(std::move(onResume)));
    ASSERT_TRUE(lines_.waitForText(kWatching)) << lines_.dump();
  }
  std::vector<std::string> resumeLines() { return lines_.containing("resuming the kiosk"); }

  PrivateBus bus_;
  Lines lines_;
  std::atomic<int> resumes_{0};
  std::unique_ptr<FakeLogind> logind_;
  std::unique_ptr<InputLoop> monitor_;
  std::optional<std::string> savedSessionId_;
};

// One thing that happens to the session, as logind or a stranger tells it.
struct Event {
  enum Kind {
    Unlock,
    Lock,
    LockedHint,            // logind sends the new value
    LockedHintDropped,     // logind only says the value changed; the monitor asks
    Active,
    LockedHintText,        // a value of the wrong type
    StrangerUnlock,        // to all, from a connection that is not logind
    StrangerUnlockDirect,  // the same, sent straight to the monitor
    StrangerLockedHint,
  } kind;
  bool value = false;
};

struct SignalCase {
  const char* name;
  bool lockedHint;  // at start
  bool active;
  std::vector<Event> events;
  std::vector<std::string> resumes;  // the lines, in order
  std::string alsoSaid = {};         // another line expected once
};

void PrintTo(const SignalCase& c, std::ostream* os) { *os << c.name; }

class SessionSignalTest : public SessionMonitorTest, public ::testing::WithParamInterface<SignalCase> {};

// After the case's events logind sends one Unlock more; its resume comes
// last, so once it is there every earlier signal has been handled and the
// lines before it are all the case produced.
TEST_P(SessionSignalTest, ResumesOnlyForLogindsUnlockAndReturn) {
  const SignalCase& c = GetParam();
  startLogind(c.lockedHint, c.active);
  ASSERT_NO_FATAL_FAILURE(startWatching());
  Stranger stranger(bus_.address());
  for (const Event& e : c.events) {
    switch (e.kind) {
      case Event::Unlock: logind_->emit("Unlock"); break;
      case Event::Lock: logind_->emit("Lock"); break;
      case Event::LockedHint: logind_->setLockedHint(e.value); break;
      case Event::LockedHintDropped: logind_->setLockedHint(e.value, false); break;
      case Event::Active: logind_->setActive(e.value); break;
      case Event::LockedHintText: logind_->emitRaw({{"LockedHint", sdbus::Variant(std::string("no"))}}); break;
      case Event::StrangerUnlock: stranger.send(stranger.unlock()); break;
      case Event::StrangerUnlockDirect: stranger.send(stranger.unlock(), logind_->caller()); break;
      case Event::StrangerLockedHint: stranger.send(stranger.lockedHint(e.value)); break;
    }
  }
  // A value logind only announces is read back first; its resume comes
  // when the answer does.
  ASSERT_TRUE(eventually([&] { return resumeLines().size() >= c.resumes.size(); }, kLimit)) << lines_.dump();
  logind_->emit("Unlock");

  std::vector<std::string> want = c.resumes;
  want.push_back(kUnlocked);
  ASSERT_TRUE(eventually([&] { return resumeLines().size() >= want.size(); }, kLimit)) << lines_.dump();
  EXPECT_EQ(resumeLines(), want) << lines_.dump();
  EXPECT_TRUE(eventually([&] { return resumes_ == static_cast<int>(want.size()); }, kLimit));
  monitor_.reset();
  EXPECT_EQ(resumes_, static_cast<int>(want.size()));
  if (!c.alsoSaid.empty()) {
    EXPECT_EQ(lines_.containing(c.alsoSaid).size(), 1u) << lines_.dump();
  }
  // Besides the resumes, only the start and that line.
  EXPECT_EQ(lines_.all().size(), want.size() + 1 + (c.alsoSaid.empty() ? 0 : 1)) << lines_.dump();
}

INSTANTIATE_TEST_SUITE_P(
    Session, SessionSignalTest,
    ::testing::Values(
        SignalCase{"Unlock", false, true, {{Event::Unlock}}, {kUnlocked}},
        SignalCase{"LockDoesNot", false, true, {{Event::Lock}}, {}},
        SignalCase{"LockedHintTrueThenFalse", false, true,
                   {{Event::Lock}, {Event::LockedHint, true}, {Event::LockedHint, false}}, {kNoLongerLocked}},
        SignalCase{"LockedHintFalseWhileFalse", false, true, {{Event::LockedHint, false}}, {}},
        SignalCase{"LockedAtStartThenUnlocked", true, true, {{Event::LockedHint, false}}, {kNoLongerLocked}},
        SignalCase{"LockedHintTrueAgain", true, true, {{Event::LockedHint, true}}, {}},
        SignalCase{"LockedHintOnlyAnnounced", true, true, {{Event::LockedHintDropped, false}}, {kNoLongerLocked}},
        SignalCase{"ActiveAgain", false, true, {{Event::Active, false}, {Event::Active, true}}, {kActiveAgain}},
        SignalCase{"ActiveAgainWhileLockedWaitsForTheUnlock", false, true,
                   {{Event::Active, false}, {Event::LockedHint, true}, {Event::Active, true}, {Event::LockedHint, false}},
                   {kNoLongerLocked}},
        SignalCase{"ActiveWhileActive", false, true, {{Event::Active, true}}, {}},
        SignalCase{"LockedHintOfTheWrongType", true, true, {{Event::LockedHintText}}, {},
                   "kiosk session monitor: LockedHint of the session has type \"s\", not a boolean; ignored"},
        SignalCase{"StrangersAreIgnored", true, true,
                   {{Event::StrangerUnlock}, {Event::StrangerUnlockDirect}, {Event::StrangerLockedHint, false},
                    {Event::LockedHint, false}},
                   {kNoLongerLocked}}),
    [](const ::testing::TestParamInfo<SignalCase>& info) { return std::string(info.param.name); });

TEST(SessionMonitor, NothingStartsWithoutACallback) { EXPECT_EQ(startSessionMonitor({}), nullptr); }

TEST_F(SessionMonitorTest, FindsTheSessionByProcessId) {
  startLogind();
  ASSERT_NO_FATAL_FAILURE(startWatching());
  EXPECT_EQ(logind_->calls(), std::vector<std::string>{"GetSessionByPID " + std::to_string(::getpid())});
}

// A process outside any session (a systemd user service) takes the session
// XDG_SESSION_ID names, else the user's graphical session.
TEST_F(SessionMonitorTest, OutsideASessionFallsBackToTheNamedThenTheGraphicalSession) {
  struct Case {
    const char* sessionId;
    bool display;
    std::vector<std::string> lookUps;  // after GetSessionByPID
  };
  const std::string user = "GetUser " + std::to_string(::getuid());
  for (const Case& c : {Case{"c1", false, {"GetSession c1"}}, Case{"", true, {user}},
                        Case{"c9", true, {"GetSession c9", user}}}) {
    SCOPED_TRACE(c.sessionId);
    if (*c.sessionId) testing::setEnv("XDG_SESSION_ID", c.sessionId);
    else testing::unsetEnv("XDG_SESSION_ID");
    startLogind();
    logind_->failPidLookup();
    if (!c.display) logind_->setDisplay("", "/");
    Lines lines;
    resumes_ = 0;
    monitor_ = startSessionMonitor([this] { ++resumes_; }, {lines.sink(), bus_.address()});
    ASSERT_TRUE(lines.waitForText(kWatching)) << lines.dump();
    std::vector<std::string> want{"GetSessionByPID " + std::to_string(::getpid())};
    want.insert(want.end(), c.lookUps.begin(), c.lookUps.end());
    EXPECT_EQ(logind_->calls(), want);
    logind_->emit("Unlock");
    EXPECT_TRUE(eventually([&] { return resumes_ == 1; }, kLimit)) << lines.dump();
    monitor_.reset();
    logind_.reset();
  }
}

// Without a session the monitor says why, once, and leaves the bus.
TEST_F(SessionMonitorTest, WithoutASessionSaysSoAndLeavesTheBus) {
  struct Case {
    const char* sessionId;
    bool userKnown;
    std::string reason;
  };
  const std::string user = "the graphical session of user " + std::to_string(::getuid()) + ": ";
  for (const Case& c :
       {Case{"", true,
             "(GetSessionByPID: PID " + std::to_string(::getpid()) +
                 " does not belong to any known session (org.freedesktop.login1.NoSessionForPID); "
                 "XDG_SESSION_ID is not set; " + user + "none)"},
        Case{"c9", true,
             "; GetSession(\"c9\"): No session 'c9' known (org.freedesktop.login1.NoSuchSession); " + user + "none)"},
        Case{"", false, user + "No user " + std::to_string(::getuid()) + " known (org.freedesktop.login1.NoSuchUser))"}}) {
    SCOPED_TRACE(c.reason);
    if (*c.sessionId) testing::setEnv("XDG_SESSION_ID", c.sessionId);
    else testing::unsetEnv("XDG_SESSION_ID");
    startLogind();
    logind_->failPidLookup();
    logind_->setDisplay("", "/");
    if (!c.userKnown) logind_->forgetUser();
    Lines lines;
    monitor_ = startSessionMonitor([this] { ++resumes_; }, {lines.sink(), bus_.address()});
    ASSERT_TRUE(lines.waitForText("no logind session for this process")) << lines.dump();
    const std::string monitorName = logind_->caller();
    Stranger stranger(bus_.address());
    EXPECT_TRUE(eventually([&] { return !stranger.connected(monitorName); }, kLimit));
    logind_->emit("Unlock");
    monitor_.reset();
    const auto said = lines.all();
    ASSERT_EQ(said.size(), 1u) << lines.dump();
    EXPECT_NE(said[0].find(c.reason), std::string::npos) << said[0];
    EXPECT_NE(said[0].find("session unlock does not resume the kiosk"), std::string::npos) << said[0];
    EXPECT_EQ(resumes_, 0);
    logind_.reset();
  }
}

// Without an address the monitor takes the system bus, which sd-bus finds
// through DBUS_SYSTEM_BUS_ADDRESS when it is set.
TEST_F(SessionMonitorTest, WithoutTheSystemBusSaysSo) {
  const std::string saved = platform::getEnv("DBUS_SYSTEM_BUS_ADDRESS");
  testing::setEnv("DBUS_SYSTEM_BUS_ADDRESS", bus_.missingAddress());
  monitor_ = startSessionMonitor([this] { ++resumes_; }, {lines_.sink(), ""});
  ASSERT_NE(monitor_, nullptr);
  EXPECT_TRUE(lines_.waitForText("kiosk session monitor: system bus unavailable (")) << lines_.dump();
  monitor_.reset();
  if (saved.empty()) testing::unsetEnv("DBUS_SYSTEM_BUS_ADDRESS");
  else testing::setEnv("DBUS_SYSTEM_BUS_ADDRESS", saved);
  ASSERT_EQ(lines_.all().size(), 1u) << lines_.dump();
  EXPECT_NE(lines_.all()[0].find("No such file or directory"), std::string::npos) << lines_.dump();
  EXPECT_NE(lines_.all()[0].find("; session unlock does not resume the kiosk"), std::string::npos);
}

// Ending the monitor waits for a resume under way, and none starts after.
TEST_F(SessionMonitorTest, EndingWaitsForTheResumeUnderWayAndNoneFollows) {
  startLogind();
  testing::Gate entered, release;
  std::atomic<bool> inside{false};
  ASSERT_NO_FATAL_FAILURE(startWatching([&] {
    inside = true;
    ++resumes_;
    entered.open();
    release.wait(kLimit);
    inside = false;
  }));
  const std::string monitorName = logind_->caller();
  logind_->emit("Unlock");
  ASSERT_TRUE(entered.wait(kLimit));
  logind_->emit("Unlock");
  logind_->emit("Unlock");

  bool insideWhenEnded = true;
  auto ended = std::async(std::launch::async, [&] {
    monitor_.reset();
    insideWhenEnded = inside;
  });
  // The bus side ends first: the monitor leaves the bus while the resume
  // still runs, and the end waits for it.
  Stranger stranger(bus_.address());
  EXPECT_TRUE(eventually([&] { return !stranger.connected(monitorName); }, kLimit));
  EXPECT_NE(ended.wait_for(0s), std::future_status::ready);
  release.open();
  ASSERT_EQ(ended.wait_for(kLimit), std::future_status::ready);
  EXPECT_FALSE(insideWhenEnded);
  EXPECT_GE(resumes_, 1);
  EXPECT_LE(resumes_, 3);
}

TEST_F(SessionMonitorTest, FollowsLogindToItsNewNameAfterARestart) {
  startLogind();
  ASSERT_NO_FATAL_FAILURE(startWatching());
  logind_.reset();
  ASSERT_TRUE(lines_.waitForText("kiosk session monitor: logind left the system bus")) << lines_.dump();
  startLogind();
  ASSERT_TRUE(lines_.waitForText("kiosk session monitor: logind is back on the system bus")) << lines_.dump();
  logind_->emit("Unlock");
  EXPECT_TRUE(eventually([&] { return resumes_ == 1; }, kLimit)) << lines_.dump();
  EXPECT_EQ(resumeLines(), std::vector<std::string>{kUnlocked});
}

TEST_F(SessionMonitorTest, ABusThatGoesAwayEndsTheMonitorWithOneLine) {
  startLogind();
  ASSERT_NO_FATAL_FAILURE(startWatching());
  // The fake's loop thread would not survive its bus going away.
  logind_.reset();
  ASSERT_TRUE(lines_.waitForText("logind left the system bus")) << lines_.dump();
  bus_.stop();
  ASSERT_TRUE(lines_.waitForText("kiosk session monitor: lost the system bus (")) << lines_.dump();
  monitor_.reset();
  EXPECT_EQ(lines_.containing("lost the system bus").size(), 1u) << lines_.dump();
  EXPECT_NE(lines_.all().back().find("; session unlock no longer resumes the kiosk"), std::string::npos)
      << lines_.dump();
}

}  // namespace
}  // namespace ostrel::kiosk

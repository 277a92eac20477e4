// The session monitor on Linux: logind on the system bus tells when the
// player's session is unlocked (its Unlock signal, or LockedHint going from
// true to false) or when the user switches back to it (Active going from
// false to true while not locked).
//
// Everything on the bus happens on the monitor's own thread, in a poll loop
// that also watches a stop descriptor; calls are asynchronous, so that a
// logind that does not answer never keeps the loop from ending. Signals
// count only when logind itself sent them: anyone on the system bus may send
// a signal with logind's object path, even straight to this connection.
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <fmt/format.h>
#include <map>
#include <optional>
#include <sdbus-c++/sdbus-c++.h>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/event_loop.hpp"
#include "base/log.hpp"
#include "base/service.hpp"
#include "base/text.hpp"
#include "kiosk/input.hpp"
#include "platform/system.hpp"

namespace ostrel::kiosk {

namespace {

constexpr const char* kLogind = "org.freedesktop.login1";
constexpr const char* kManagerPath = "/org/freedesktop/login1";
constexpr const char* kManagerInterface = "org.freedesktop.login1.Manager";
constexpr const char* kSessionInterface = "org.freedesktop.login1.Session";
constexpr const char* kUserInterface = "org.freedesktop.login1.User";
constexpr const char* kPropertiesInterface = "org.freedesktop.DBus.Properties";
constexpr const char* kBusDriver = "org.freedesktop.DBus";
constexpr const char* kLockedHint = "LockedHint";
constexpr const char* kActive = "Active";
// Resumes waiting at once; more are refused, so that a flood of signals
// cannot pile up work.
constexpr size_t kMaxPendingResumes = 8;

std::string describe(const sdbus::Error& e) {
  if (e.getMessage().empty()) return e.getName();
  if (e.getName().empty()) return e.getMessage();
  return fmt::format("{} ({})", e.getMessage(), e.getName());
}

class LogindSessionMonitor final : public InputLoop {
public:
  LogindSessionMonitor(std::function<void()> onResume, SessionOptions o)
      : onResume_(std::move(onResume)), o_(std::move(o)), worker_(kMaxPendingResumes) {
    if (!o_.say) o_.say = [](const std::string& line) { say("{}", line); };
    if (auto started = loop_.start([this](const EventLoopThread::Loop& l) { run(l); }); !started)
      o_.say(fmt::format("kiosk session monitor: cannot start ({}); session unlock does not resume the kiosk",
                         started.error().message()));
  }

  ~LogindSessionMonitor() override {
    stopping_ = true;
    loop_.stop();
    worker_.stop();
  }

private:
  void run(const EventLoopThread::Loop& l) {
    try {
      bus_ = o_.busAddress.empty() ? sdbus::createSystemBusConnection()
                                   : sdbus::createSessionBusConnectionWithAddress(o_.busAddress);
    } catch (const sdbus::Error& e) {
      o_.say(fmt::format("kiosk session monitor: system bus unavailable ({}); session unlock does not resume the kiosk",
                         describe(e)));
      return;
    }
    try {
      manager_ = sdbus::createProxy(*bus_, kLogind, kManagerPath);
      lookUpByPid();
      loop(l);
    } catch (const sdbus::Error& e) {
      lost(describe(e));
    } catch (const std::exception& e) {
      lost(e.what());
    }
    // Subscriptions and calls first: they belong to the connection.
    matches_.clear();
    session_.reset();
    user_.reset();
    manager_.reset();
    bus_.reset();
  }

  void lost(const std::string& why) {
    o_.say(fmt::format("kiosk session monitor: lost the system bus ({}); session unlock no longer resumes the kiosk",
                       why));
  }

  // Dispatches what the bus has for us and waits for more, until stopped,
  // done or the connection fails (said).
  void loop(const EventLoopThread::Loop& l) {
    for (;;) {
      sdbus::IConnection::PollData pd;
      try {
        while (!stopping_ && !done_ && bus_->processPendingRequest()) {
        }
        if (stopping_ || done_) return;
        pd = bus_->getEventLoopPollData();
      } catch (const sdbus::Error& e) {
        lost(describe(e));
        return;
      }
      auto woke = l.waitFd(pd.fd, pd.events, pd.getPollTimeout());
      if (!woke) {
        lost(woke.error().message());
        return;
      }
      if (*woke == EventLoopThread::Loop::Wake::Stopped) return;
    }
  }

  // Runs one handler of a bus event; whatever goes wrong in it is one line,
  // and the loop goes on.
  template <class F>
  void guarded(std::string_view what, F&& f) {
    try {
      f();
    } catch (const sdbus::Error& e) {
      o_.say(fmt::format("kiosk session monitor: {}: {}", what, describe(e)));
    } catch (const std::exception& e) {
      o_.say(fmt::format("kiosk session monitor: {}: {}", what, e.what()));
    }
  }

  // The session path in a look-up's reply; the reason in why otherwise.
  static std::optional<std::string> sessionPath(sdbus::MethodReply& reply, const sdbus::Error* error,
                                                std::string& why) {
    if (error) {
      why = describe(*error);
      return std::nullopt;
    }
    try {
      sdbus::ObjectPath path;
      reply >> path;
      return std::string(path);
    } catch (const sdbus::Error& e) {
      why = "unexpected reply: " + describe(e);
      return std::nullopt;
    }
  }

  // Runs one step of the look-up; a step that fails ends it with its
  // reason after those of the steps before (failures ends in "; ").
  template <class F>
  void step(const std::string& failures, const std::string& context, F&& f) {
    try {
      f();
    } catch (const sdbus::Error& e) {
      giveUp(failures + context + describe(e));
    } catch (const std::exception& e) {
      giveUp(failures + context + e.what());
    }
  }

  // The player's session: the one its process belongs to; for a process
  // outside any session (a systemd user service), the session named by
  // XDG_SESSION_ID, else the user's graphical session.
  void lookUpByPid() {
    auto call = manager_->createMethodCall(kManagerInterface, "GetSessionByPID");
    call << static_cast<uint32_t>(::getpid());
    manager_->callMethod(call, [this](sdbus::MethodReply& reply, const sdbus::Error* error) {
      step("", "GetSessionByPID: ", [&] {
        std::string why;
        if (auto path = sessionPath(reply, error, why)) return watch(*path, reply.getSender());
        lookUpById("GetSessionByPID: " + why + "; ");
      });
    });
  }

  void lookUpById(const std::string& failures) {
    const std::string id = platform::getEnv("XDG_SESSION_ID");
    if (id.empty()) return lookUpDisplay(failures + "XDG_SESSION_ID is not set; ");
    const std::string context = "GetSession(" + quote(id) + "): ";
    step(failures, context, [&] {
      auto call = manager_->createMethodCall(kManagerInterface, "GetSession");
      call << id;
      manager_->callMethod(call, [this, failures, context](sdbus::MethodReply& reply, const sdbus::Error* error) {
        step(failures, context, [&] {
          std::string why;
          if (auto path = sessionPath(reply, error, why)) return watch(*path, reply.getSender());
          lookUpDisplay(failures + context + why + "; ");
        });
      });
    });
  }

  void lookUpDisplay(const std::string& failures) {
    const uint32_t uid = ::getuid();
    const std::string context = fmt::format("the graphical session of user {}: ", uid);
    step(failures, context, [&] {
      auto call = manager_->createMethodCall(kManagerInterface, "GetUser");
      call << uid;
      manager_->callMethod(call, [this, failures, context](sdbus::MethodReply& reply, const sdbus::Error* error) {
        step(failures, context, [&] {
          if (error) throw *error;
          sdbus::ObjectPath path;
          reply >> path;
          user_ = sdbus::createProxy(*bus_, kLogind, path);
          auto get = user_->createMethodCall(kPropertiesInterface, "Get");
          get << std::string(kUserInterface) << std::string("Display");
          user_->callMethod(get, [this, failures, context](sdbus::MethodReply& reply, const sdbus::Error* error) {
            step(failures, context, [&] {
              if (error) throw *error;
              sdbus::Variant value;
              reply >> value;
              // (id, path); a user without one has ("", "/").
              using Display = sdbus::Struct<std::string, sdbus::ObjectPath>;
              if (!value.containsValueOfType<Display>())
                throw std::runtime_error("Display has type " + quote(value.peekValueType()));
              const auto display = value.get<Display>();
              const std::string session = std::get<1>(display);
              if (session.empty() || session == "/") return giveUp(failures + context + "none");
              watch(session, reply.getSender());
            });
          });
        });
      });
    });
  }

  void giveUp(const std::string& why) {
    o_.say(fmt::format(
        "kiosk session monitor: no logind session for this process ({}); session unlock does not resume the kiosk",
        why));
    done_ = true;
  }

  // Subscribes first and reads the starting values after, so that no change
  // falls between the two.
  void watch(const std::string& path, const std::string& owner) {
    sessionPath_ = path;
    owner_ = owner;
    try {
      matches_.push_back(bus_->addMatch(
          fmt::format("type='signal',sender='{}',path='/org/freedesktop/DBus',interface='{}',"
                      "member='NameOwnerChanged',arg0='{}'",
                      kBusDriver, kBusDriver, kLogind),
          [this](sdbus::Message& m) { guarded("logind owner change", [&] { onOwnerChanged(m); }); }));
      matches_.push_back(bus_->addMatch(
          fmt::format("type='signal',sender='{}',path='{}',interface='{}',member='Unlock'", kLogind, path,
                      kSessionInterface),
          [this](sdbus::Message& m) { guarded("Unlock", [&] { onUnlock(m); }); }));
      matches_.push_back(bus_->addMatch(
          fmt::format("type='signal',sender='{}',path='{}',interface='{}',member='PropertiesChanged',arg0='{}'",
                      kLogind, path, kPropertiesInterface, kSessionInterface),
          [this](sdbus::Message& m) { guarded("PropertiesChanged", [&] { onPropertiesChanged(m); }); }));
      session_ = sdbus::createProxy(*bus_, kLogind, path);
    } catch (const sdbus::Error& e) {
      matches_.clear();
      o_.say(fmt::format(
          "kiosk session monitor: cannot subscribe to logind session {} ({}); session unlock does not resume the kiosk",
          path, describe(e)));
      done_ = true;
      return;
    }
    startingReads_ = 2;
    read(kLockedHint, true);
    read(kActive, true);
  }

  // Asks logind for one property of the session. A starting value is only
  // remembered; a later one counts as a change.
  void read(const char* property, bool starting) {
    auto finish = [this, starting] {
      if (starting && --startingReads_ == 0)
        o_.say(fmt::format("kiosk session monitor: watching logind session {}", sessionPath_));
    };
    try {
      auto call = session_->createMethodCall(kPropertiesInterface, "Get");
      call << std::string(kSessionInterface) << std::string(property);
      session_->callMethod(call, [this, property, starting, finish](sdbus::MethodReply& reply,
                                                                      const sdbus::Error* error) {
        guarded(fmt::format("reading {}", property), [&] {
          if (error) throw *error;
          sdbus::Variant value;
          reply >> value;
          changed(property, value, starting);
        });
        finish();
      });
    } catch (const sdbus::Error& e) {
      o_.say(fmt::format("kiosk session monitor: reading {}: {}", property, describe(e)));
      finish();
    }
  }

  // A signal about the session counts only from logind (a signal sent
  // straight to this connection passes no match on the bus).
  bool fromLogind(const sdbus::Message& m) const {
    return !owner_.empty() && m.getSender() == owner_ && m.getPath() == sessionPath_;
  }

  void onUnlock(sdbus::Message& m) {
    if (!fromLogind(m) || m.getInterfaceName() != kSessionInterface || m.getMemberName() != "Unlock") return;
    resume("session unlocked");
  }

  void onPropertiesChanged(sdbus::Message& m) {
    if (!fromLogind(m) || m.getInterfaceName() != kPropertiesInterface || m.getMemberName() != "PropertiesChanged")
      return;
    std::string interface;
    std::map<std::string, sdbus::Variant> values;
    std::vector<std::string> invalidated;
    m >> interface >> values >> invalidated;
    if (interface != kSessionInterface) return;
    // Active before LockedHint: a session switched back to and unlocked in
    // one change resumes once, through the unlock.
    for (const char* property : {kActive, kLockedHint}) {
      if (auto it = values.find(property); it != values.end()) changed(property, it->second, false);
      if (std::find(invalidated.begin(), invalidated.end(), property) != invalidated.end()) read(property, false);
    }
  }

  void changed(std::string_view property, const sdbus::Variant& value, bool starting) {
    if (!value.containsValueOfType<bool>()) {
      o_.say(fmt::format("kiosk session monitor: {} of the session has type {}, not a boolean; ignored", property,
                         quote(value.peekValueType())));
      return;
    }
    const bool now = value.get<bool>();
    if (property == kLockedHint) {
      const bool unlocked = !starting && lockedHint_ == true && !now;
      lockedHint_ = now;
      if (unlocked) resume("session no longer locked");
    } else if (property == kActive) {
      // Switched back to a locked session: its unlock resumes.
      const bool back = !starting && active_ == false && now && lockedHint_ != true;
      active_ = now;
      if (back) resume("session active again");
    }
  }

  // logind restarting takes a new unique name; its signals come from there.
  void onOwnerChanged(sdbus::Message& m) {
    if (m.getSender() != kBusDriver) return;
    std::string name, before, after;
    m >> name >> before >> after;
    if (name != kLogind) return;
    owner_ = after;
    if (after.empty()) {
      o_.say("kiosk session monitor: logind left the system bus; waiting for it to return");
      return;
    }
    o_.say("kiosk session monitor: logind is back on the system bus");
    // What changed meanwhile counts.
    read(kLockedHint, false);
    read(kActive, false);
  }

  void resume(std::string_view why) {
    o_.say(fmt::format("kiosk session monitor: {}; resuming the kiosk", why));
    if (!worker_.post(onResume_))
      o_.say("kiosk session monitor: too many resumes waiting; this one is dropped");
  }

  std::function<void()> onResume_;
  SessionOptions o_;
  SerialWorker worker_;
  std::atomic<bool> stopping_{false};
  EventLoopThread loop_;

  // The monitor thread's own.
  std::unique_ptr<sdbus::IConnection> bus_;
  std::unique_ptr<sdbus::IProxy> manager_, user_, session_;
  std::vector<sdbus::Slot> matches_;
  std::string sessionPath_, owner_;
  std::optional<bool> lockedHint_, active_;
  int startingReads_ = 0;
  bool done_ = false;
};

}  // namespace

std::unique_ptr<InputLoop> startSessionMonitor(std::function<void()> onResume, SessionOptions options) {
  if (!onResume) return nullptr;
  return std::make_unique<LogindSessionMonitor>(std::move(onResume), std::move(options));
}

}  // namespace ostrel::kiosk

#pragma once
// Only one player drives the screen: the first to bind a fixed loopback port
// owns it; a second copy asks the owner to come back to the screen and exits.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/http_server.hpp"
#include "base/service.hpp"

namespace ostrel {

inline constexpr const char* kAlreadyRunningMessage =
    "Ostrel Player is already running on this machine - brought it back to the screen instead of starting a "
    "second copy";
inline constexpr uint16_t kSingleInstancePort = 47653;

// "/show" is answered only for a player of this account: both sides prove
// that they know the key in the account's private cache folder, without
// sending it. The request carries a fresh nonce ("/show?nonce=<hex>") and
// the header below holding proof(key, "show", nonce); the player answers 204
// with the header holding proof(key, "shown", nonce). A request without a
// valid proof gets 403 and changes nothing; an answer without one is not a
// player of this account, so the port counts as taken by another program.
inline constexpr const char* kInstanceProofHeader = "X-Ostrel-Proof";
inline constexpr const char* kInstanceKeyFile = "single-instance.key";
// Lower-case hexadecimal HMAC-SHA256 of purpose + ":" + nonce under key.
std::string instanceProof(std::string_view key, std::string_view purpose, std::string_view nonce);
// The key kept in dir (this account's private cache folder), made with a
// fresh random key when missing or unusable. The folder is made private
// (0700) and the file is 0600; on POSIX systems a file of another owner, a
// link or one others may read is replaced.
Result<std::string> loadInstanceKey(const std::filesystem::path& dir);
// The guard's answer to one request: 404 for any path but "/show", 403 (and
// nothing run) without a valid proof for key, else onShow runs and the
// answer is 204 with the player's proof.
ServerResponse answerShowRequest(std::string_view key, const ServerRequest& req, const std::function<void()>& onShow);
// The line for a port that something other than this account's player holds.
std::string portTakenMessage(uint16_t port);

struct SingleInstanceOptions {
  uint16_t port = kSingleInstancePort;
  // The key both sides prove (loadInstanceKey); empty: every "/show" is refused.
  std::string key;
  // Where the taken-port line goes (standard output when not set).
  std::function<void(const std::string&)> say;
  bool respawn = false;  // started by our own relaunch: wait for the old process to let go
  int respawnAttempts = 30;
  std::chrono::milliseconds respawnWait{200};
  std::chrono::milliseconds showTimeout{2000};
};

class SingleInstance {
public:
  ~SingleInstance();
  // Sets what a "/show" request triggers.
  void setResume(std::function<void()> fn);
  // False for the empty guard (the port was held by something that is not a player).
  bool bound() const { return server_ != nullptr; }
  // Stops serving and waits for running resume actions.
  void stop();

private:
  friend Result<std::unique_ptr<SingleInstance>> acquireSingleInstance(const SingleInstanceOptions&);
  void onShow();

  std::string key_;
  std::unique_ptr<HttpServer> server_;
  std::mutex mu_;
  std::function<void()> onResume_;
  bool stopped_ = false;
  SerialWorker worker_;  // last: it goes before the state it uses
};

// The options from the environment ("ZARNITH_RESPAWN", and the port override
// for side-by-side test runs).
SingleInstanceOptions singleInstanceOptionsFromEnv();
Result<std::unique_ptr<SingleInstance>> acquireSingleInstance(const SingleInstanceOptions& opts);

}  // namespace ostrel

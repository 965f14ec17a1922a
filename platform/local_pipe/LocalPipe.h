#pragma once
// The activation channel of the token manager: the running instance listens on a UNIX stream socket
// in the per-user runtime folder; a second start connects, writes "ACTIVATE\0" and ends.
//
// The listener accepts only peers of its own user (SO_PEERCRED): a stranger is closed unread and
// logged. It reads at most 255 bytes; any non-empty message counts as an activation. Only the
// holder of the single-instance lock may start a listener, since starting one replaces a stale
// socket file left by a holder that died.
#include <atomic>
#include <functional>
#include <string>
#include <thread>

namespace platform::local_pipe {

class Listener {
 public:
  using OnMessage = std::function<void()>;
  Listener() = default;
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Binds the socket (replacing a stale file) and starts the listening thread.
  bool start(const std::string& socketPath, OnMessage onMessage, std::string& error);
  // Ends the thread and removes the socket file.
  void stop();
  bool listening() const { return listener_ >= 0; }
  // Peers refused because they ran as another user (for tests and diagnostics).
  int refusedPeers() const { return refused_; }

 private:
  void loop();
  void serve(int connection);

  std::string path_;
  OnMessage onMessage_;
  int listener_ = -1;
  int stopFd_ = -1;
  std::atomic<int> refused_{0};
  std::thread thread_;
};

// Writes "ACTIVATE\0" to the listener; false, without a word, when nobody listens.
bool sendActivate(const std::string& socketPath);
// Writes the given bytes (tests use it for empty and odd messages).
bool sendMessage(const std::string& socketPath, const std::string& message);

}  // namespace platform::local_pipe

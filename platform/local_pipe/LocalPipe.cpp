/*
 * Carries activation requests between processes of the same user over a UNIX stream socket. start
 * binds the path, replacing any file already there, and runs loop on its own thread. loop waits on
 * both the listening socket and an eventfd that stop signals, and serves one connection at a time.
 * serve checks the peer's uid, reads for up to kReadTimeout, and calls the stored callback once if
 * anything arrived. sendMessage and sendActivate are the client side: they connect, write every
 * byte and close.
 */
#include "platform/local_pipe/LocalPipe.h"

#include <errno.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include "common/Logging.h"

namespace platform::local_pipe {
namespace {

// Reads stop at this many bytes; serve's zeroed buffer is one byte longer, so it always ends in a
// zero byte.
constexpr size_t kMaxMessage = 255;
// A peer that connects and says nothing, or trickles its bytes one by one, must not hold the
// listener for long: the whole message is read within this time.
constexpr std::chrono::milliseconds kReadTimeout{1000};

bool makeAddress(const std::string& path, sockaddr_un& address) {
  // Rejects an empty path, and one that would fill sun_path with no room left for the terminating
  // zero that the memset supplies.
  if (path.empty() || path.size() >= sizeof address.sun_path) return false;
  std::memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size());
  return true;
}

bool writeAll(int fd, const char* data, size_t length) {
  while (length > 0) {
    // MSG_NOSIGNAL makes a closed peer yield an error instead of SIGPIPE.
    ssize_t written = ::send(fd, data, length, MSG_NOSIGNAL);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    data += written;
    length -= static_cast<size_t>(written);
  }
  return true;
}

}  // namespace

Listener::~Listener() { stop(); }

bool Listener::start(const std::string& socketPath, OnMessage onMessage, std::string& error) {
  // Calling start again first tears down the running listener and its thread.
  stop();
  sockaddr_un address{};
  if (!makeAddress(socketPath, address)) {
    error = "socket path too long: " + socketPath;
    return false;
  }
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    error = std::string("socket: ") + std::strerror(errno);
    return false;
  }
  // The caller holds the instance lock, so a file left at the path is a dead holder's.
  ::unlink(socketPath.c_str());
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 4) != 0) {
    error = "cannot listen on " + socketPath + ": " + std::strerror(errno);
    ::close(fd);
    return false;
  }
  // stop writes to this eventfd to wake loop out of its blocking poll.
  stopFd_ = ::eventfd(0, EFD_CLOEXEC);
  if (stopFd_ < 0) {
    error = std::string("eventfd: ") + std::strerror(errno);
    ::close(fd);
    return false;
  }
  path_ = socketPath;
  onMessage_ = std::move(onMessage);
  listener_ = fd;
  // The members are assigned before the thread starts, because loop reads them.
  thread_ = std::thread([this] { loop(); });
  return true;
}

void Listener::stop() {
  // Not started, or already stopped: there is nothing to release.
  if (listener_ < 0) return;
  uint64_t one = 1;
  (void)!::write(stopFd_, &one, sizeof one);
  // Joining before closing ensures loop never polls a closed descriptor.
  if (thread_.joinable()) thread_.join();
  ::close(listener_);
  ::close(stopFd_);
  ::unlink(path_.c_str());
  listener_ = -1;
  stopFd_ = -1;
}

void Listener::loop() {
  for (;;) {
    pollfd waits[2] = {{listener_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
    if (::poll(waits, 2, -1) < 0) {
      if (errno == EINTR) continue;
      logError("Activation listener: poll failed: " + std::string(std::strerror(errno)));
      return;
    }
    // A stop request takes precedence over a pending connection.
    if (waits[1].revents) return;
    if (!(waits[0].revents & POLLIN)) continue;
    // Connections are served in turn on this thread, so a slow peer delays the next one by at most
    // kReadTimeout.
    int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) continue;
    serve(connection);
    ::close(connection);
  }
}

void Listener::serve(int connection) {
  ucred peer{};
  socklen_t length = sizeof peer;
  // A failed getsockopt is refused like a foreign uid; peer then stays zeroed, so the log shows
  // uid 0 and pid 0.
  if (::getsockopt(connection, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || peer.uid != ::geteuid()) {
    ++refused_;
    logError("Activation listener: refused a peer of uid " + std::to_string(peer.uid) + " (pid " +
             std::to_string(peer.pid) + ")");
    return;
  }
  char buffer[kMaxMessage + 1] = {};
  size_t received = 0;
  const auto deadline = std::chrono::steady_clock::now() + kReadTimeout;
  // Each poll waits only for the time left; for example, after 700 ms it waits 300 ms. A closed
  // peer, the deadline, or 255 bytes ends the read.
  while (received < kMaxMessage) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd wait{connection, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&wait, 1, static_cast<int>(left.count())) <= 0) break;
    ssize_t n = ::recv(connection, buffer + received, kMaxMessage - received, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    received += static_cast<size_t>(n);
  }
  // Content is not checked: any bytes received trigger the callback, and a connection that sent
  // nothing does not.
  if (received > 0 && onMessage_) onMessage_();
}

bool sendMessage(const std::string& socketPath, const std::string& message) {
  sockaddr_un address{};
  if (!makeAddress(socketPath, address)) return false;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // connect fails, so the result is false, when nothing listens at the path.
  bool sent = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
              writeAll(fd, message.data(), message.size());
  ::close(fd);
  return sent;
}

bool sendActivate(const std::string& socketPath) {
  static const char kActivate[] = "ACTIVATE";  // sent with its terminating zero byte
  // sizeof counts the terminating zero, so nine bytes are sent.
  return sendMessage(socketPath, std::string(kActivate, sizeof kActivate));
}

}  // namespace platform::local_pipe

#pragma once
// Whether an X display number is served by a given X server process. An Xvfb started with
// -displayfd reports its number, yet under load another Xvfb starting at the same moment can end
// up serving that number while the first one dies: a test would then drive another test's windows.
// The listening sockets of the display tell which process serves it (SO_PEERCRED).
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <string>

namespace tests {

// The process listening on a local socket, -1 when none answers. `abstractName`: the name in the
// abstract namespace (Linux), which X clients try first.
inline pid_t socketServer(const std::string& name, bool abstractName) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const size_t offset = abstractName ? 1 : 0;
  if (name.size() + offset >= sizeof address.sun_path) {
    ::close(fd);
    return -1;
  }
  std::memcpy(address.sun_path + offset, name.data(), name.size());
  const socklen_t length =
      static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + offset + name.size() + (abstractName ? 0 : 1));
  pid_t server = -1;
  ucred peer{};
  socklen_t size = sizeof peer;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), length) == 0 &&
      ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0)
    server = peer.pid;
  ::close(fd);
  return server;
}

// True when every local socket of the display (":N") that answers is served by `server`, and at
// least one does.
inline bool displayServedBy(const std::string& display, pid_t server) {
  if (display.size() < 2 || display[0] != ':') return false;
  const std::string path = "/tmp/.X11-unix/X" + display.substr(1);
  const pid_t abstractServer = socketServer(path, true), pathServer = socketServer(path, false);
  if (abstractServer == -1 && pathServer == -1) return false;
  return (abstractServer == -1 || abstractServer == server) && (pathServer == -1 || pathServer == server);
}

}  // namespace tests

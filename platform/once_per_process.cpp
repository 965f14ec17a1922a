#include "platform/once_per_process.h"

#include <errno.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "platform/closed_in_forked_child.h"

namespace platform::once_per_process {
namespace {

constexpr int kRefusedAttempts = 100;

// FNV-1a: a fact may be longer than a socket name may be.
uint64_t fingerprint(const std::string& fact) {
  uint64_t hash = 0xcbf29ce484222325ull;
  for (unsigned char c : fact) hash = (hash ^ c) * 0x100000001b3ull;
  return hash;
}

struct SocketName {
  sockaddr_un address{};
  socklen_t length = 0;
};

SocketName socketName(const std::string& fact) {
  const std::string name = markName(static_cast<long>(::getpid()), fact);
  SocketName socket;
  socket.address.sun_family = AF_UNIX;
  std::memcpy(socket.address.sun_path + 1, name.data(), name.size());  // abstract: a zero byte first
  socket.length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  return socket;
}

// Whether the socket bound to the name was made by this process. Another copy may have bound it
// and not yet be listening (refused): it is asked again a few times.
bool heldByThisProcess(const SocketName& name) {
  for (int attempt = 0; attempt < kRefusedAttempts; ++attempt) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    ucred owner{};
    socklen_t size = sizeof owner;
    const bool connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&name.address), name.length) == 0;
    const int error = errno;
    const bool ours = connected && ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &owner, &size) == 0 &&
                      owner.pid == ::getpid();
    ::close(fd);
    if (connected || error != ECONNREFUSED) return ours;
    ::sched_yield();
  }
  return false;
}

// Binds the name: 0, or the error that kept it from being bound.
int bindName(const SocketName& name) {
  // Made and added at once: a child forked meanwhile never keeps the parent's mark.
  closed_in_forked_child::NoForkWithin noFork;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return errno;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&name.address), name.length) == 0 && ::listen(fd, 16) == 0) {
    closed_in_forked_child::add(fd);
    return 0;  // the mark stays until the process ends
  }
  const int error = errno;
  ::close(fd);
  return error;
}

}  // namespace

std::string markName(long pid, const std::string& fact) {
  char name[64];
  std::snprintf(name, sizeof name, "velqor-once/%ld/%016llx", pid, static_cast<unsigned long long>(fingerprint(fact)));
  return name;
}

bool firstTime(const std::string& fact) {
  const SocketName name = socketName(fact);
  const int error = bindName(name);
  return error != EADDRINUSE || !heldByThisProcess(name);
}

}  // namespace platform::once_per_process

// The process-wide mark of a fact told once: taken by the first copy to ask, seen by every other
// copy in the process, and not to be taken away by another process that binds its name first.
#include "platform/once_per_process.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <string>

#include "tests/support/DiesWithParent.h"
#include "tests/support/OwnedChild.h"

namespace {

namespace once = platform::once_per_process;

enum class Holder { None, ThisProcess, OtherProcessListening, OtherProcessBound };

// A socket bound to a mark's name, as another copy (or another process) binds it.
int bindMark(const std::string& name, bool listening) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path + 1, name.data(), name.size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 || (listening && ::listen(fd, 4) != 0)) {
    return -1;
  }
  return fd;
}

// Another process that holds the mark of `fact` for this process until it is ended.
tests::OwnedChild squatter(const std::string& fact, bool listening) {
  const long test = ::getpid();
  const std::string name = once::markName(test, fact);
  int ready[2];
  if (::pipe(ready) != 0) return tests::OwnedChild();
  const pid_t child = ::fork();
  if (child == 0) {
    tests::dieWithParent(static_cast<pid_t>(test));
    const char answer = bindMark(name, listening) >= 0 ? 'y' : 'n';
    if (::write(ready[1], &answer, 1) != 1) ::_exit(1);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char answer = 0;
  const bool bound = child > 0 && ::read(ready[0], &answer, 1) == 1 && answer == 'y';
  ::close(ready[0]);
  return tests::OwnedChild(bound ? child : -1);
}

TEST(OncePerProcess, TheFirstCopyToAskTellsAndNoOtherProcessSilencesIt) {
  const struct {
    const char* what;
    Holder holder;
    bool first;
  } cases[] = {
      {"nobody marked it", Holder::None, true},
      {"another copy of this process marked it", Holder::ThisProcess, false},
      {"another process holds its name, listening", Holder::OtherProcessListening, true},
      {"another process holds its name, not listening", Holder::OtherProcessBound, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string fact = std::string("test fact: ") + c.what;
    int ours = -1;
    tests::OwnedChild other;
    if (c.holder == Holder::ThisProcess) ours = bindMark(once::markName(::getpid(), fact), true);
    if (c.holder == Holder::OtherProcessListening || c.holder == Holder::OtherProcessBound) {
      other = squatter(fact, c.holder == Holder::OtherProcessListening);
      ASSERT_GT(other.pid(), 0);
    }
    if (c.holder == Holder::ThisProcess) {
      ASSERT_GE(ours, 0);
    }
    EXPECT_EQ(once::firstTime(fact), c.first);
    if (c.holder == Holder::None) {
      EXPECT_FALSE(once::firstTime(fact)) << "asked again";
    }
    if (ours >= 0) ::close(ours);
  }
}

}  // namespace

// fake_version_service SCENARIO LOG: serves the version service on loopback until SIGTERM or
// SIGINT; prints "base <address>" on its first line of output once it listens.
#include <signal.h>

#include <cstdio>

#include "tests/manager/fake_version_service/FakeVersionService.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s SCENARIO LOG\n", argv[0]);
    return 2;
  }
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);  // before the server's threads start
  manager_tests::FakeVersionService service(argv[1], argv[2]);
  std::printf("base %s\n", service.baseUrl().c_str());
  std::fflush(stdout);
  int received = 0;
  sigwait(&stopSignals, &received);
  return 0;
}

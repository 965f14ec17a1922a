// A stand-in program for the single-instance tests: claims the instance in the folder given, says
// "first" (then "activated" for each activation, until SIGTERM) or signals the running one, says
// "another" and ends with 0.
#include <signal.h>
#include <unistd.h>

#include <cstdio>

#include "manager/SingleInstance.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  SingleInstance single("probeVelqor DSC Application Running", argv[1]);
  switch (single.claim()) {
    case SingleInstance::Outcome::Another:
      single.signalExisting();
      std::printf("another\n");
      return 0;
    case SingleInstance::Outcome::Unavailable:
      std::printf("unavailable\n");
      return 3;
    case SingleInstance::Outcome::First:
      break;
  }
  single.setOnActivate([] {
    std::printf("activated\n");
    std::fflush(stdout);
  });
  if (!single.startListening()) return 4;
  std::printf("first\n");
  std::fflush(stdout);
  int signal = 0;
  sigwait(&stop, &signal);
  single.stop();
  return 0;
}

// Benchmarks against the emulator program start it first and then run themselves again in a child
// process: the loader reads LD_LIBRARY_PATH (which puts the hidapi stand-in in front of hidapi) only
// when a program starts.
#pragma once

#include <cstdlib>
#include <string>

#include <sys/wait.h>
#include <unistd.h>

namespace bench {

// Points the core library of the child at the emulated tokens' install and settings folders.
// VELQOR_BENCH_CORE_DIR, when set, names a folder whose core library the child loads in place of
// its own build's (another build's, to compare the two in one run).
inline void pointCoreAtTestBed(const std::string& home, const std::string& registry, const char* hidbusDir) {
  ::setenv("VELQOR_HOME", home.c_str(), 1);
  ::setenv("VELQOR_REGISTRY_DIR", registry.c_str(), 1);
  const char* core = std::getenv("VELQOR_BENCH_CORE_DIR");
  ::setenv("LD_LIBRARY_PATH", core != nullptr ? (std::string(core) + ":" + hidbusDir).c_str() : hidbusDir, 1);
}

// Runs this program again with the current environment and returns the child's exit status.
inline int runSelfAgain(char** argv) {
  pid_t child = ::fork();
  if (child == 0) {
    ::execv("/proc/self/exe", argv);
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

}  // namespace bench

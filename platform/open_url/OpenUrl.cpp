#include "platform/open_url/OpenUrl.h"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdlib>
#include <thread>
#include <vector>

extern char** environ;

namespace platform {

std::string webAddress(const std::string& address) {
  if (address.rfind("http://", 0) == 0 || address.rfind("https://", 0) == 0) return address;
  return "https://" + address;
}

bool openUrl(const std::string& address) {
  std::string url = webAddress(address);
  // A set-id host does not let its caller choose the program it starts.
  const char* replacement = ::secure_getenv("VELQOR_OPEN_URL_COMMAND");
  std::string program = replacement && *replacement ? replacement : "xdg-open";
  std::vector<char*> argv = {program.data(), url.data(), nullptr};
  // The browser gets none of this program's descriptors (display connection, sockets, pipes).
  posix_spawn_file_actions_t actions;
  if (::posix_spawn_file_actions_init(&actions) != 0) return false;
  ::posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  pid_t child = 0;
  int spawned = ::posix_spawnp(&child, program.c_str(), &actions, nullptr, argv.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return false;
  // Some openers run the browser in the foreground, so the caller never waits for it; a thread
  // of its own reaps the child.
  std::thread([child] {
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return true;
}

}  // namespace platform

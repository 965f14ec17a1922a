// Says where the platform layer would read and write, for the set-uid test: one "name=value" line
// each.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "platform/paths.h"
#include "platform/registry.h"
#include "platform/single_instance/RuntimeFolder.h"

int main() {
  namespace registry = platform::registry;
  std::string error;
  const std::pair<const char*, std::string> lines[] = {
      {"hklm", registry::hiveFile(registry::Hive::LocalMachine)},
      {"hkcu", registry::hiveFile(registry::Hive::CurrentUser)},
      {"data", platform::paths::localDataFolder()},
      {"install", platform::paths::installFolder()},
      {"temp", platform::paths::tempFolder()},
      {"runtime", platform::single_instance::runtimeFolder(error)},
  };
  for (const auto& [name, value] : lines) std::printf("%s=%s\n", name, value.c_str());
  // The leak checker cannot run in a set-uid process (and ignores the environment there): end
  // without the exit handlers.
  std::fflush(stdout);
  ::_exit(0);
}

#pragma once
// What a real client process needs to reach emulated tokens through the module: the core's
// environment (install folder with the library identity, registry folder, HID bus folder, the
// virtual bus library) and, in a sanitizer build, the sanitizer runtimes preloaded (the clients
// themselves are not instrumented). Also runs a command and gives its exit status and output.
#include <sys/wait.h>

#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "tests/support/ShellCommand.h"
#include "tests/support/ShellQuote.h"
#include "tests/support/TempFolder.h"
#include "tests/testbed/EmulatorProcess.h"

namespace client_env {

using RunResult = tests::ShellResult;

// Standard error joins the output. A client that hangs (a p11-kit client may, at its exit, with
// the sanitizer runtime preloaded) is stopped after a minute and fails its step.
inline RunResult run(const std::string& command) { return tests::runShell(command, true); }


// The library identity's credential file is made by the emulator in `home`; call before start().
inline std::vector<std::string> issuerArguments(const std::string& home) {
  std::filesystem::create_directories(home + "/client-security");
  return {"--make-issuer", "jfddqtctr-b9", home + "/client-security/velqor-dsc.pfx", "Kol$ve%83"};
}

// The emulator's arguments for one RSA token of firmware 1.5.0 on the HID bus, with the library
// identity in `home`.
inline std::vector<std::string> hidRsaTokenArguments(const std::string& home, const std::string& serial) {
  std::vector<std::string> arguments = issuerArguments(home);
  arguments.insert(arguments.end(),
                   {"--token", "door=hid,serial=" + serial + ",product=49,interface=0,firmware=1.5.0,keys=rsa-2048"});
  return arguments;
}

// The dynamic loader splits LD_PRELOAD at every space and colon, with no way to quote one: a
// library whose path holds either (a checkout folder with a space in its name) is reached
// through a link of its own in `linkFolder`, which the caller keeps free of both.
inline std::string preloadList(const std::string& colonSeparated, const std::string& linkFolder) {
  std::string list;
  size_t start = 0;
  for (int index = 0; start <= colonSeparated.size() && !colonSeparated.empty(); ++index) {
    const size_t end = std::min(colonSeparated.find(':', start), colonSeparated.size());
    std::string path = colonSeparated.substr(start, end - start);
    start = end + 1;
    if (path.empty()) continue;
    if (path.find(' ') != std::string::npos) {
      const std::string link = linkFolder + "/preload-" + std::to_string(index) + ".so";
      std::filesystem::remove(link);
      std::filesystem::create_symlink(path, link);
      path = link;
    }
    list += (list.empty() ? "" : ":") + path;
  }
  return list;
}

// Exports the core's environment to this process, so that the clients it starts inherit it.
// Call before any thread starts.
inline void exportCoreEnvironment(const std::string& home, const std::string& registry) {
  ::setenv("VELQOR_HOME", home.c_str(), 1);
  ::setenv("VELQOR_REGISTRY_DIR", registry.c_str(), 1);
  ::setenv("LD_LIBRARY_PATH", VELQOR_HIDBUS_LIBRARY_DIR, 1);
  std::string preload = preloadList(VELQOR_SANITIZER_PRELOAD, home);
  if (!preload.empty()) {
    ::setenv("LD_PRELOAD", preload.c_str(), 1);
    // The clients are not ours: their own leaks are not this test's business, and pkcs11-tool
    // reads a freed OpenSSL parameter while exporting an EC key (inside libcrypto's strcmp).
    std::string suppressions = home + "/client-asan.supp";
    if (FILE* file = std::fopen(suppressions.c_str(), "w")) {
      std::fputs("interceptor_via_lib:libcrypto.so.3\n", file);
      std::fclose(file);
    }
    ::setenv("ASAN_OPTIONS", ("detect_leaks=0:suppressions=" + suppressions).c_str(), 1);
  }
}

}  // namespace client_env

#pragma once
// The emulated tokens the harness drives: one token per door, each in its own emulator program, on
// the virtual HID bus or in a vpcd reader of the test bed's pcscd, with the library's client
// identity made by the emulator in a fresh install folder.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "handler/VelqorDSCLibrary.h"
#include "tests/support/TempFolder.h"
#include "tests/testbed/EmulatorProcess.h"
#include "tests/testbed/TestbedReaders.h"

namespace harness {

struct Door {
  std::string name;
  std::string serial;
  std::string tokenOptions;  // without keys=
};

inline const Door kHidDoor{"hid", "KSPHID01", "door=hid,serial=KSPHID01,product=49,interface=0,firmware=1.5.0"};
inline const Door kPcscDoor{"pcscd", testbed::serialInName(testbed::kNamedReader),
                             "door=vpcd," + testbed::portOption(testbed::kNamedReader, 0) +
                                 ",serial=" + testbed::serialInName(testbed::kNamedReader) + ",product=49,firmware=1.5.0"};

// The install and registry folders of the whole test process (the core library reads them once).
class HostFolders {
 public:
  static HostFolders& instance() {
    static HostFolders folders;
    return folders;
  }
  std::string identityFile() const { return home_.path() + "/client-security/velqor-dsc.pfx"; }

 private:
  HostFolders() {
    std::filesystem::create_directories(home_.path() + "/client-security");
    ::setenv("VELQOR_HOME", home_.path().c_str(), 1);
    ::setenv("VELQOR_REGISTRY_DIR", registry_.path().c_str(), 1);
    // The debug log of the core library and the provider, for whoever reads a failed run.
    if (const char* level = std::getenv("VELQOR_HARNESS_LOG_LEVEL")) {
      std::ofstream(registry_.path() + "/HKLM.reg")
          << "[Software\\Brelvane Scanworks\\Velqor]\n\"logLevel\"=dword:0000000" << level << "\n";
    }
  }
  tests::TempFolder home_;
  tests::TempFolder registry_;
};

class EmulatedToken {
 public:
  EmulatedToken(const Door& door, const std::string& keys, const std::string& extra = "")
      : serial_(door.serial),
        process_(VELQOR_EMULATOR_PROGRAM,
                 {"--make-issuer", "jfddqtctr-b9", HostFolders::instance().identityFile(), "Kol$ve%83", "--token",
                  std::string(door.tokenOptions) + ",keys=" + keys + extra}) {}

  // Ready once the emulator runs and the core library reads the token's keys (pcscd polls its
  // readers; a reader with the serial in its name is listed before its card is seen).
  bool start() {
    if (!process_.start()) return false;
    for (int i = 0; i < 200; ++i) {
      velqor_init(0, nullptr, 2);
      if (velqor_initDevice(serial_.c_str(), false, nullptr) == 0 &&
          velqor_getKeyPairList(serial_.c_str(), nullptr).size() == credentials().size()) {
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  void stop() { process_.stop(); }
  const std::vector<testbed::EmulatorProcess::Credential>& credentials() const { return process_.credentials(); }
  const std::string& serial() const { return serial_; }

 private:
  std::string serial_;
  testbed::EmulatorProcess process_;
};

}  // namespace harness

#pragma once
// Emulated tokens behind the test bed's pcscd for the provider harness: the emulator program
// serves each token in a vpcd reader slot with the token's ATR and a key the fixture factory made,
// and the harness connects to the reader as the provider would.
#include <openssl/evp.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/pcsc.h"
#include "tests/minidriver/support/ProviderHarness.h"
#include "tests/support/TempFolder.h"
#include "tests/support/fixtures/CertificateFactory.h"
#include "tests/testbed/EmulatorProcess.h"
#include "tests/testbed/ReaderState.h"

namespace provider {

struct EmulatedToken {
  std::string label;   // for failure messages
  uint16_t port;       // the vpcd slot
  std::string reader;  // its name in pcscd
  std::string serial;
  tests::KeyKind kind;
};

inline std::string atrHex() {
  std::string text;
  char digits[3];
  for (uint8_t byte : tokenAtr()) {
    std::snprintf(digits, sizeof digits, "%02X", byte);
    text += digits;
  }
  return text;
}

// The client identity the core library presents (mode 0), made by the emulator for its tokens.
class HostFolders {
 public:
  HostFolders() {
    std::filesystem::create_directories(home_.path() + "/client-security");
    ::setenv("VELQOR_HOME", home_.path().c_str(), 1);
    ::setenv("VELQOR_REGISTRY_DIR", registry_.path().c_str(), 1);
  }
  std::vector<std::string> issuerArguments() const {
    return {"--make-issuer", "jfddqtctr-b9", home_.path() + "/client-security/velqor-dsc.pfx", "Kol$ve%83"};
  }
  std::string file(const std::string& name) const { return home_.path() + "/" + name; }

 private:
  tests::TempFolder home_;
  tests::TempFolder registry_;
};

inline void writeFile(const std::string& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline std::string tokenOptions(const EmulatedToken& token, const std::string& keyFile, const std::string& pullTrigger) {
  std::string wanted = "door=vpcd,port=" + std::to_string(token.port) + ",serial=" + token.serial +
                     ",product=33,firmware=1.5.0,order=0,atr=" + atrHex() + ",import=" + keyFile;
  if (!pullTrigger.empty()) wanted += ",pull=" + pullTrigger;
  return wanted;
}

// A PC/SC connection to a reader, as the provider holds it for CardAcquireContext.
class ReaderConnection {
 public:
  ReaderConnection() { platform::pcsc::systemApi().establishContext(&context_); }
  ~ReaderConnection() {
    disconnect();
    platform::pcsc::systemApi().releaseContext(context_);
  }
  // Waits for pcscd to see a card in the reader, then connects.
  bool connect(const std::string& reader, int timeoutMs = 15000) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < deadline) {
      uint32_t protocol = 0;
      if (platform::pcsc::systemApi().connect(context_, reader, &handle_, &protocol) == platform::pcsc::kSuccess) {
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  void disconnect() {
    if (handle_) platform::pcsc::systemApi().disconnect(handle_);
    handle_ = 0;
  }
  SCARDHANDLE handle() const { return static_cast<SCARDHANDLE>(handle_); }
  // True once pcscd reports no card in the reader.
  bool waitForRemoval(const std::string& reader, int timeoutMs = 15000) {
    return testbed::waitForCardState(reader, testbed::CardState::Empty, timeoutMs);
  }

 private:
  platform::pcsc::CardContext context_ = 0;
  platform::pcsc::CardHandle handle_ = 0;
};

}  // namespace provider

#include "tests/emulator/program/CardPull.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

namespace velqor::emulator::program {
namespace {

bool isTokenRequest(const testbed::Bytes& apdu) {
  // FF FF 00 <command> ...: the serial queries (D5 wrapped, A2 raw) are answered by the front.
  return apdu.size() >= 4 && apdu[0] == 0xFF && apdu[1] == 0xFF && apdu[3] != 0xD5 && apdu[3] != 0xA2;
}

}  // namespace

testbed::VpcdCard::ApduHandler pullingHandler(testbed::VpcdCard::ApduHandler inner, std::string triggerFile,
                                              std::function<void()> pull, std::function<bool()> inserted) {
  return [inner = std::move(inner), triggerFile = std::move(triggerFile), pull = std::move(pull),
          inserted = std::move(inserted)](const testbed::Bytes& apdu) -> testbed::Bytes {
    if (!isTokenRequest(apdu) || ::access(triggerFile.c_str(), F_OK) != 0) return inner(apdu);
    std::remove(triggerFile.c_str());
    pull();
    // The answer must not travel: wait until the card is out of the reader.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (inserted() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return {};
  };
}

std::vector<uint8_t> atrFromHex(const std::string& text) {
  std::vector<uint8_t> bytes;
  if (text.empty() || text.size() % 2 != 0 || text.size() > 66) return {};
  for (size_t i = 0; i < text.size(); i += 2) {
    unsigned value = 0;
    if (std::sscanf(text.c_str() + i, "%2x", &value) != 1) return {};
    bytes.push_back(static_cast<uint8_t>(value));
  }
  return bytes;
}

}  // namespace velqor::emulator::program

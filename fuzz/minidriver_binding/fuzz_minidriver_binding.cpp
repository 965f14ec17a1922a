// The minidriver's binding of a card handle to a token from outside bytes: the reader name that
// PC/SC reports and the token's answer to the serial query. Input: one length byte, the reader
// name, then the answer. Oracle: the bound serial is a listed token or the printable answer.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "minidriver/ReaderSerial.h"

namespace {

class InputPcsc : public platform::pcsc::Api {
 public:
  std::string name;
  std::vector<uint8_t> answer;
  int32_t establishContext(platform::pcsc::CardContext*) override { return 0; }
  int32_t releaseContext(platform::pcsc::CardContext) override { return 0; }
  int32_t listReaders(platform::pcsc::CardContext, std::vector<std::string>*) override { return 0; }
  int32_t connect(platform::pcsc::CardContext, const std::string&, platform::pcsc::CardHandle*, uint32_t*) override {
    return 0;
  }
  int32_t reconnect(platform::pcsc::CardHandle, uint32_t*) override { return 0; }
  int32_t disconnect(platform::pcsc::CardHandle) override { return 0; }
  int32_t status(platform::pcsc::CardHandle, uint32_t* protocol, std::string* reader) override {
    *protocol = platform::pcsc::kProtocolT1;
    *reader = name;
    return 0;
  }
  int32_t transmit(platform::pcsc::CardHandle, uint32_t, const uint8_t*, size_t, uint8_t* out,
                   size_t* outLength) override {
    if (answer.empty()) return static_cast<int32_t>(0x80100013U);
    size_t n = std::min(answer.size(), *outLength);
    std::memcpy(out, answer.data(), n);
    *outLength = n;
    return 0;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  size_t nameLength = std::min<size_t>(data[0], size - 1);
  InputPcsc pcsc;
  pcsc.name.assign(reinterpret_cast<const char*>(data + 1), nameLength);
  pcsc.answer.assign(data + 1 + nameLength, data + size);
  const std::vector<std::string> listed = {"5A3C0001", "VKDSC0001", "12AB"};
  minidriver::ReaderOfHandle reader = minidriver::readerOfHandle(pcsc, 1);
  std::string serial = minidriver::resolveSerial(pcsc, 1, reader, listed);
  bool isListed = std::find(listed.begin(), listed.end(), serial) != listed.end();
  std::string fromAnswer;
  bool answered = minidriver::serialFromAnswer(pcsc.answer.data(), std::min<size_t>(pcsc.answer.size(), 64), fromAnswer);
  if (!isListed && !(answered && serial == fromAnswer)) std::abort();
  (void)minidriver::readerIndexOf(pcsc.name);
  return 0;
}

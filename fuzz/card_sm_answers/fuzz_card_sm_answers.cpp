// Secure-messaging answers of a card: the answer checks and the decryption of their data. Byte 0
// chooses the form: bit 0 set, the rest of the input is a body (87 and 99 objects) that the target
// closes with a correct MAC, so that the checks past the MAC are reached too; byte 1 is the
// caller's room for the data.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "card/SecureMessaging.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const sm::Bytes encKey(16, 0x2B);
  const sm::Bytes macKey(16, 0x7E);
  const bool sealed = (data[0] & 1) != 0;
  const size_t answerMax = data[1];
  sm::Bytes answer(data + 2, data + size);
  sm::Bytes counter(16, 0);
  counter.back() = 1;
  if (sealed) {
    sm::Bytes input(16, 0);
    input.back() = 2;  // the answer's counter value
    input.insert(input.end(), answer.begin(), answer.end());
    sm::Bytes mac = sm::mac8(macKey, input);
    answer.insert(answer.end(), {0x8E, 0x08});
    answer.insert(answer.end(), mac.begin(), mac.end());
    answer.insert(answer.end(), {0x90, 0x00});
  }
  sm::Answer result = sm::unprotectAnswer(encKey, macKey, counter, answer.data(), answer.size(), answerMax);
  if (result.result != 0 && result.result != -108) std::abort();
  if (result.result == 0 && (result.data.size() > answerMax || !result.errorLine.empty())) std::abort();
  if (result.result != 0 && !result.data.empty()) std::abort();
  if (!sealed && result.result == 0) std::abort();  // an unsealed input cannot carry our MAC
  return 0;
}

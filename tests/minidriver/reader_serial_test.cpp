// Which token a provider's card handle is bound to, through a fake PC/SC layer: the reader name,
// the serial query and the slot number.
#include <gtest/gtest.h>

#include "minidriver/ReaderSerial.h"

namespace {

// status reports readerName with statusResult. transmit counts every call and answers only the
// exact five-byte serial query with serialAnswer, clipped to the caller's buffer; any other
// command, or an empty serialAnswer, returns an error code. Every other call succeeds and does
// nothing.
class FakePcsc : public platform::pcsc::Api {
 public:
  std::string readerName;
  int32_t statusResult = platform::pcsc::kSuccess;
  std::vector<uint8_t> serialAnswer;  // empty: the transmission fails
  int transmissions = 0;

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
    *reader = readerName;
    return statusResult;
  }
  int32_t transmit(platform::pcsc::CardHandle, uint32_t, const uint8_t* command, size_t length, uint8_t* answer,
                   size_t* answerLength) override {
    ++transmissions;
    const std::vector<uint8_t> query = {0xFF, 0xFF, 0x00, 0xA2, 0x00};
    if (serialAnswer.empty() || std::vector<uint8_t>(command, command + length) != query) return 0x80100013;
    size_t n = std::min(serialAnswer.size(), *answerLength);
    std::copy_n(serialAnswer.begin(), n, answer);
    *answerLength = n;
    return 0;
  }
};

// The answer text followed by two status bytes, 90 00 unless given.
std::vector<uint8_t> answer(const std::string& text, uint8_t sw1 = 0x90, uint8_t sw2 = 0x00) {
  std::vector<uint8_t> bytes(text.begin(), text.end());
  bytes.push_back(sw1);
  bytes.push_back(sw2);
  return bytes;
}

// The cases show the order: a word of the reader name that is a listed serial wins without a
// transmission. Otherwise the token is asked, and a printable answer ending 90 00 wins. Failing
// that, the reader's slot number picks from the list, or the first serial when the slot lies
// beyond it. Two-word and empty names get the first serial without asking.
TEST(ReaderSerial, TheReaderNameTheTokenAnswerOrTheSlotPickTheToken) {
  struct Case {
    const char* name;
    std::string reader;
    std::vector<std::string> listed;
    std::vector<uint8_t> serialAnswer;
    std::string expected;
    int transmissions;
  };
  const std::vector<std::string> two = {"5A3C0001", "VKDSC0001"};
  const Case cases[] = {
      {"serial in the reader name", "Brelvane Scanwork 5A3C0001 00 00", two, {}, "5A3C0001", 0},
      {"a listed serial with digits", "Reader X 12AB 7", {"0001", "12AB"}, {}, "12AB", 0},
      {"a slot number is no serial", "VelqorDSC Reader 00 00", two, answer("VKDSC0001"), "VKDSC0001", 1},
      {"an unlisted word with digits asks the token", "Brelvane Scanwork 99999999 00 01", two, answer("VKDSC0001"),
       "VKDSC0001", 1},
      {"failed query: the slot number", "VelqorDSC Reader X 1", two, {}, "VKDSC0001", 1},
      {"failed query, slot beyond the list", "VelqorDSC Reader X 5", two, {}, "5A3C0001", 1},
      {"status word other than 90 00", "VelqorDSC Reader 00 01", two, answer("VKDSC0001", 0x6A, 0x82), "VKDSC0001", 1},
      {"unprintable answer", "VelqorDSC Reader 00 00", two, answer(std::string("VK\x01", 3)), "5A3C0001", 1},
      {"status word alone", "VelqorDSC Reader 00 00", two, {0x90, 0x00}, "5A3C0001", 1},
      {"two words", "Reader 1", two, {}, "5A3C0001", 0},
      {"no reader name", "", two, {}, "5A3C0001", 0},
  };
  for (const Case& c : cases) {
    FakePcsc pcsc;
    pcsc.readerName = c.reader;
    pcsc.serialAnswer = c.serialAnswer;
    // Handle 7 has no meaning; the fake ignores handles.
    minidriver::ReaderOfHandle reader = minidriver::readerOfHandle(pcsc, 7);
    EXPECT_EQ(minidriver::resolveSerial(pcsc, 7, reader, c.listed), c.expected) << c.name;
    EXPECT_EQ(pcsc.transmissions, c.transmissions) << c.name;
  }
}

TEST(ReaderSerial, AFailedStatusLeavesTheNameEmpty) {
  FakePcsc pcsc;
  pcsc.readerName = "Brelvane Scanwork 5A3C0001 00 00";
  pcsc.statusResult = static_cast<int32_t>(0x80100003U);
  minidriver::ReaderOfHandle reader = minidriver::readerOfHandle(pcsc, 7);
  // Without a status, no name is known, so resolution falls back to the first listed serial.
  EXPECT_FALSE(reader.known);
  EXPECT_EQ(minidriver::resolveSerial(pcsc, 7, reader, {"A1", "B2"}), "A1");
}

// Only a decimal last word counts as the slot number. Letters, an empty last word, a value too
// large such as eleven nines, or a name with no blank all give 0.
TEST(ReaderSerial, TheSlotNumberIsTheLastWordWhenItIsANumber) {
  const std::pair<const char*, int> cases[] = {{"VelqorDSC Reader 00 01", 1}, {"Reader X 12", 12},
                                               {"Reader 12a", 0},            {"Reader ", 0},
                                               {"Reader 99999999999", 0},    {"NoBlank", 0}};
  for (auto [name, index] : cases) EXPECT_EQ(minidriver::readerIndexOf(name), index) << name;
}

}  // namespace

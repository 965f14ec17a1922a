// The emulator program's virtual chips, each the card of a vpcd reader slot. Reader power-off and
// reset reach the chip; a removal fault pulls the card and puts it back after the asked time.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/emulator/chip/VirtualChip.h"
#include "tests/emulator/program/ChipOptions.h"
#include "tests/testbed/VpcdCard.h"

namespace velqor::emulator::program {

// One chip in one slot; also usable on its own by tests that host the chip in process.
class ServedChip {
 public:
  explicit ServedChip(ChipOptions options);
  ~ServedChip();
  ServedChip(const ServedChip&) = delete;
  ServedChip& operator=(const ServedChip&) = delete;

  bool open(std::string& error);
  void close();
  // Puts the card back that a removal fault took out for good (reinsertion after 0 ms): a test
  // that waits for pcscd to see the card gone before it comes back does not race a timer.
  bool reinsert();

  const ChipOptions& options() const { return options_; }
  velqor::chip::VirtualChip& chip() { return *chip_; }

 private:
  void pullOut(int reinsertAfterMs);

  ChipOptions options_;
  std::unique_ptr<velqor::chip::VirtualChip> chip_;
  std::unique_ptr<testbed::VpcdCard> card_;
  std::mutex guard_;
  std::condition_variable wake_;
  bool closing_ = false;
  std::thread reinserter_;
};

class ChipServer {
 public:
  explicit ChipServer(const std::vector<ChipOptions>& optionList);
  bool open(std::string& error);
  void close();
  // Puts the card back that a removal fault took out for good (reinsertion after 0 ms): a test
  // that waits for pcscd to see the card gone before it comes back does not race a timer.
  bool reinsert();
  const std::vector<std::unique_ptr<ServedChip>>& chips() const { return chips_; }

 private:
  std::vector<std::unique_ptr<ServedChip>> chips_;
};

}  // namespace velqor::emulator::program

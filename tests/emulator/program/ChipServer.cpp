#include "tests/emulator/program/ChipServer.h"

#include <chrono>

namespace velqor::emulator::program {

namespace {
constexpr uint8_t kPowerOff = 0;
}

ServedChip::ServedChip(ChipOptions options) : options_(std::move(options)) {
  chip_ = std::make_unique<velqor::chip::VirtualChip>(options_.chip);
  for (const velqor::chip::ChipFault& fault : options_.faults) chip_->addFault(fault);
  card_ = std::make_unique<testbed::VpcdCard>(
      options_.port, [this](const testbed::Bytes& apdu) { return chip_->process(apdu); }, velqor::chip::VirtualChip::atr());
  card_->setControlHandler([this](uint8_t control) {
    // Power-on follows a power-off, and a reset is a reset: either way the volatile state goes.
    if (control == kPowerOff) {
      chip_->powerOff();
    } else {
      chip_->reset();
    }
  });
  // Runs on the card's serving thread, inside process(): the door hangs up instead of answering.
  chip_->setRemovalRequest([this](int reinsertAfterMs) {
    card_->hangUpAfterAnswer();
    pullOut(reinsertAfterMs);
  });
}

ServedChip::~ServedChip() { close(); }

bool ServedChip::open(std::string& error) {
  if (!card_->insert()) {
    error = "vpcd port " + std::to_string(options_.port) + " does not answer (is the test bed's pcscd running?)";
    return false;
  }
  return true;
}

void ServedChip::pullOut(int reinsertAfterMs) {
  std::lock_guard<std::mutex> hold(guard_);
  if (closing_) return;
  // The previous removal's thread has put the card back (this command came through it) and ends.
  if (reinserter_.joinable()) reinserter_.join();
  reinserter_ = std::thread([this, reinsertAfterMs] {
    card_->remove();  // waits for the serving thread, which ends after this command
    if (reinsertAfterMs <= 0) return;
    std::unique_lock<std::mutex> wait(guard_);
    if (wake_.wait_for(wait, std::chrono::milliseconds(reinsertAfterMs), [this] { return closing_; })) return;
    card_->insert();
  });
}

bool ServedChip::reinsert() {
  std::thread removal;
  {
    std::lock_guard<std::mutex> hold(guard_);
    if (closing_) return false;
    removal = std::move(reinserter_);
  }
  if (removal.joinable()) removal.join();  // the card is out
  return card_->insert();
}

void ServedChip::close() {
  {
    std::lock_guard<std::mutex> hold(guard_);
    closing_ = true;
  }
  wake_.notify_all();
  if (reinserter_.joinable()) reinserter_.join();
  card_->remove();
}

ChipServer::ChipServer(const std::vector<ChipOptions>& optionList) {
  for (const ChipOptions& options : optionList) chips_.push_back(std::make_unique<ServedChip>(options));
}

bool ChipServer::open(std::string& error) {
  for (auto& chip : chips_) {
    if (!chip->open(error)) return false;
  }
  return true;
}

void ChipServer::close() {
  for (auto& chip : chips_) chip->close();
}

}  // namespace velqor::emulator::program

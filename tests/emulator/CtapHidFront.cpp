/*
 * Plays the token's side of CTAPHID-style framing on a stream of HID reports. onReport tells init
 * reports (bit 7 of the command byte set) from continuation reports, reassembles each channel's
 * message in pending_, and dispatches complete vendor commands to the message handler, framing the
 * reply back through the send callback. INIT on the broadcast channel allocates a channel, and
 * only allocated or adopted channels may carry other commands. Queued HidFaults change how a reply
 * is delivered, and channels, pending messages, faults and timing are shared with the test thread
 * under mutex_.
 */
#include "tests/emulator/CtapHidFront.h"

#include <algorithm>
#include <chrono>
#include <thread>

namespace velqor::emulator {

namespace {

constexpr size_t kCommandOffset = 4;
constexpr size_t kInitDataOffset = 7;
constexpr size_t kContinuationDataOffset = 5;
constexpr size_t kNonceLength = 8;
constexpr size_t kDefaultOversizedLength = 4097;  // one byte more than the host's reply buffer

// The vendor commands a token understands; anything else is refused with an error report.
bool isVendorCommand(uint8_t command) {
  return command == 0x90 || command == 0xD1 || command == 0xD6 || command == 0xD7 || command == 0xD9;
}

// A channel that is surely not the given one (nor broadcast, nor 0).
uint32_t otherChannel(uint32_t channel) { return channel ^ 0x01010101; }

void writeChannel(HidReport& report, uint32_t channel) {
  // Channel IDs are written low byte first, matching channelOf: channel 0x00000102 gives 02 01 00
  // 00.
  for (int i = 0; i < 4; ++i) report[i] = static_cast<uint8_t>(channel >> (8 * i));
}

}  // namespace

CtapHidFront::CtapHidFront(MessageHandler handler) : handler_(std::move(handler)) {}

CtapHidFront::~CtapHidFront() { stop(); }

uint32_t CtapHidFront::channelOf(const HidReport& report) {
  // The size guard lets a report shorter than four bytes yield a partial value rather than read
  // past its end.
  uint32_t channel = 0;
  for (size_t i = 0; i < 4 && i < report.size(); ++i) channel |= static_cast<uint32_t>(report[i]) << (8 * i);
  return channel;
}

// length is the whole message's length and may exceed count: the init report of a 100-byte message
// announces 100 in bytes 5–6 but carries only its first kInitPayload bytes. The report is
// zero-filled, so unused data bytes are 0.
HidReport CtapHidFront::initReport(uint32_t channel, uint8_t command, size_t length, const uint8_t* data,
                                   size_t count) {
  HidReport report(ctaphid::kReportSize, 0);
  writeChannel(report, channel);
  report[kCommandOffset] = command;
  report[5] = static_cast<uint8_t>(length >> 8);
  report[6] = static_cast<uint8_t>(length);
  std::copy(data, data + std::min(count, ctaphid::kInitPayload), report.begin() + kInitDataOffset);
  return report;
}

HidReport CtapHidFront::continuationReport(uint32_t channel, uint8_t sequence, const uint8_t* data, size_t count) {
  HidReport report(ctaphid::kReportSize, 0);
  writeChannel(report, channel);
  report[kCommandOffset] = sequence;
  std::copy(data, data + std::min(count, ctaphid::kContinuationPayload), report.begin() + kContinuationDataOffset);
  return report;
}

// An empty message still yields one init report announcing length 0; continuation sequences count
// up from 0 and each carries at most kContinuationPayload bytes.
std::vector<HidReport> CtapHidFront::frame(uint32_t channel, uint8_t command, const std::vector<uint8_t>& message) {
  std::vector<HidReport> reports;
  size_t first = std::min(message.size(), ctaphid::kInitPayload);
  reports.push_back(initReport(channel, command, message.size(), message.data(), first));
  uint8_t sequence = 0;
  for (size_t sent = first; sent < message.size(); sent += ctaphid::kContinuationPayload) {
    size_t count = std::min(ctaphid::kContinuationPayload, message.size() - sent);
    reports.push_back(continuationReport(channel, sequence++, message.data() + sent, count));
  }
  return reports;
}

void CtapHidFront::onReport(const HidReport& input, const Send& send) {
  if (stopped_) return;
  HidReport report = input;
  // Short reports are padded with zeros so every fixed offset read below lies inside the report.
  report.resize(ctaphid::kReportSize, 0);
  uint32_t channel = channelOf(report);
  if (report[kCommandOffset] & 0x80) {
    onInitReport(channel, report, send);
  } else {
    onContinuationReport(channel, report, send);
  }
}

void CtapHidFront::onInitReport(uint32_t channel, const HidReport& report, const Send& send) {
  uint8_t command = report[kCommandOffset];
  size_t length = (static_cast<size_t>(report[5]) << 8) | report[6];
  // Channel 0 is refused for every command, INIT included, before anything else is looked at.
  if (channel == 0) return sendError(channel, ctaphid::kErrInvalidChannel, send);
  if (command == ctaphid::kInit) {
    if (length != kNonceLength) return sendError(channel, ctaphid::kErrInvalidLength, send);
    std::vector<uint8_t> nonce(report.begin() + kInitDataOffset, report.begin() + kInitDataOffset + kNonceLength);
    return answerInit(channel, nonce, send);
  }
  // Only INIT may use the broadcast channel; other commands need a channel handed out by
  // allocateChannel or adopted by answerInit.
  if (channel == ctaphid::kBroadcastChannel || !knownChannel(channel)) {
    return sendError(channel, ctaphid::kErrInvalidChannel, send);
  }
  if (length > ctaphid::kMaxMessage) return sendError(channel, ctaphid::kErrInvalidLength, send);

  Assembly assembly;
  assembly.command = command;
  assembly.length = length;
  size_t first = std::min(length, ctaphid::kInitPayload);
  assembly.data.assign(report.begin() + kInitDataOffset, report.begin() + kInitDataOffset + first);
  // A message that fits the init report is dispatched at once, and any half-received message on
  // the channel is dropped, as a longer new request also does below.
  if (assembly.data.size() == length) {
    {
      std::lock_guard<std::mutex> hold(mutex_);
      pending_.erase(channel);
    }
    return dispatch(channel, command, assembly.data, send);
  }
  // A new request replaces a half-received one: the host gave that one up (its connection ended).
  std::lock_guard<std::mutex> hold(mutex_);
  pending_[channel] = std::move(assembly);
}

void CtapHidFront::onContinuationReport(uint32_t channel, const HidReport& report, const Send& send) {
  Assembly complete;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    auto found = pending_.find(channel);
    if (found == pending_.end()) return;  // a stray continuation is dropped, as the framing wants
    Assembly& assembly = found->second;
    // An out-of-order sequence abandons the whole message; command 0 marks that case, since a real
    // command came from an init report and so has bit 7 set.
    if (report[kCommandOffset] != assembly.nextSequence) {
      pending_.erase(found);
      complete.command = 0;
    } else {
      ++assembly.nextSequence;
      // Only the bytes still owed are taken, so the zero padding of the last continuation is left
      // out.
      size_t count = std::min(ctaphid::kContinuationPayload, assembly.length - assembly.data.size());
      assembly.data.insert(assembly.data.end(), report.begin() + kContinuationDataOffset,
                           report.begin() + kContinuationDataOffset + count);
      if (assembly.data.size() < assembly.length) return;
      complete = std::move(assembly);
      pending_.erase(found);
    }
  }
  // The error and the dispatch happen after the lock is released: dispatch takes the lock again in
  // takeFault, and the handler may run long.
  if (complete.command == 0) return sendError(channel, ctaphid::kErrInvalidSequence, send);
  dispatch(channel, complete.command, complete.data, send);
}

void CtapHidFront::answerInit(uint32_t channel, const std::vector<uint8_t>& nonce, const Send& send) {
  uint32_t given = channel;
  if (channel == ctaphid::kBroadcastChannel) {
    // The reply still goes out on the broadcast channel the request came on; the new channel
    // travels inside it.
    given = allocateChannel();
  } else {
    // INIT on a channel the host already holds keeps it (a re-synchronisation); a channel from an
    // earlier life of the token is adopted the same way.
    std::lock_guard<std::mutex> hold(mutex_);
    pending_.erase(channel);
    if (std::find(channels_.begin(), channels_.end(), channel) == channels_.end()) channels_.push_back(channel);
  }
  std::vector<uint8_t> reply = nonce;
  // The 8-byte nonce is echoed, then the given channel follows low byte first; with the five bytes
  // that follow, the reply is 17 bytes.
  for (int i = 0; i < 4; ++i) reply.push_back(static_cast<uint8_t>(given >> (8 * i)));
  reply.insert(reply.end(), {2, 1, 0, 0, 0});  // protocol version 2, device version 1.0.0, no capabilities
  // Only faults naming INIT explicitly can reach this, as takeFault skips INIT for faults with no
  // command.
  deliver(channel, ctaphid::kInit, reply, takeFault(ctaphid::kInit), send);
}

void CtapHidFront::dispatch(uint32_t channel, uint8_t command, const std::vector<uint8_t>& message,
                            const Send& send) {
  // The fault is taken before the command is checked, so a fault is used up even by a command that
  // is then refused.
  std::optional<HidFault> fault = takeFault(command);
  if (!isVendorCommand(command)) return sendError(channel, ctaphid::kErrInvalidCommand, send);
  // The token does the work whatever becomes of the answer, as a real one would.
  deliver(channel, command, handler_(command, message), fault, send);
}

void CtapHidFront::deliver(uint32_t channel, uint8_t command, std::vector<uint8_t> reply,
                           const std::optional<HidFault>& fault, const Send& send) {
  if (!fault) return sendReply(channel, command, reply, send);
  switch (fault->kind) {
    case HidFaultKind::Silence:
      return;
    case HidFaultKind::ErrorReport:
      return sendError(channel, static_cast<uint8_t>(fault->value), send);
    case HidFaultKind::EndlessKeepAlives:
      return keepAliveForever(channel, send);
    case HidFaultKind::KeepAlives:
      sendKeepAlives(channel, fault->value, send);
      return sendReply(channel, command, reply, send);
    case HidFaultKind::WrongChannel:
      // The whole reply goes out on otherChannel, which differs from the request's channel in the
      // low bit of every byte.
      return sendReply(otherChannel(channel), command, reply, send);
    case HidFaultKind::OversizedReply: {
      // A value of zero or less announces the default. The reply is padded with zeros to the
      // larger of that and its own size, capped at 0xFFFF, the most the two length bytes can
      // state.
      size_t announced = fault->value > 0 ? static_cast<size_t>(fault->value) : kDefaultOversizedLength;
      reply.resize(std::min<size_t>(std::max(announced, reply.size()), 0xFFFF), 0);
      return sendReply(channel, command, reply, send);
    }
    case HidFaultKind::ForeignChannel: {
      std::vector<HidReport> reports = frame(channel, command, reply);
      std::vector<uint8_t> noise(ctaphid::kContinuationPayload, 0xEE);
      // The foreign continuation goes right after the init report; frame always returns at least
      // one report, so begin() + 1 is valid.
      reports.insert(reports.begin() + 1, continuationReport(otherChannel(channel), 0, noise.data(), noise.size()));
      for (const HidReport& report : reports) send(report);
      return;
    }
    case HidFaultKind::Disappear: {
      // Only the init report goes out, and setting stopped_ makes onReport ignore everything
      // afterwards. The callback is copied under the lock and run outside it, so it may call back
      // into this object.
      send(frame(channel, command, reply).front());
      stopped_ = true;
      std::function<void()> onDisappear;
      {
        std::lock_guard<std::mutex> hold(mutex_);
        onDisappear = onDisappear_;
      }
      if (onDisappear) onDisappear();
      return;
    }
  }
}

void CtapHidFront::sendReply(uint32_t channel, uint8_t command, const std::vector<uint8_t>& reply, const Send& send) {
  for (const HidReport& report : frame(channel, command, reply)) send(report);
}

void CtapHidFront::sendError(uint32_t channel, uint8_t code, const Send& send) {
  send(initReport(channel, ctaphid::kError, 1, &code, 1));
}

void CtapHidFront::sendKeepAlives(uint32_t channel, int count, const Send& send) {
  uint8_t status = ctaphid::kKeepAliveProcessing;
  // The loop stops short once stop() has been called.
  for (int i = 0; i < count && !stopped_; ++i) send(initReport(channel, ctaphid::kKeepAlive, 1, &status, 1));
}

void CtapHidFront::keepAliveForever(uint32_t channel, const Send& send) {
  int intervalMs = 0;
  int limitMs = 0;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    intervalMs = keepAliveIntervalMs_;
    limitMs = keepAliveLimitMs_;
  }
  uint8_t status = ctaphid::kKeepAliveProcessing;
  // A limit of 0 ends the loop before the first keep-alive is sent.
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
  while (!stopped_ && std::chrono::steady_clock::now() < end) {
    send(initReport(channel, ctaphid::kKeepAlive, 1, &status, 1));
    // Short naps, so that stop() ends the stream at once.
    auto wake = std::chrono::steady_clock::now() + std::chrono::milliseconds(intervalMs);
    while (!stopped_ && std::chrono::steady_clock::now() < wake) {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::min(intervalMs, 10)));
    }
  }
}

std::optional<HidFault> CtapHidFront::takeFault(uint8_t command) {
  std::lock_guard<std::mutex> hold(mutex_);
  for (auto it = faults_.begin(); it != faults_.end(); ++it) {
    // A fault with a command hits only that command; one without a command hits every command
    // except INIT, so channel setup is left undisturbed.
    bool hits = it->command ? *it->command == command : command != ctaphid::kInit;
    if (!hits) continue;
    HidFault taken = *it;
    // A count above zero is used up and the fault erased at zero, while -1 or 0 is never erased;
    // the copy made before erasing is what is returned.
    if (it->remaining > 0 && --it->remaining == 0) faults_.erase(it);
    return taken;
  }
  return std::nullopt;
}

uint32_t CtapHidFront::allocateChannel() {
  std::lock_guard<std::mutex> hold(mutex_);
  // Channels are handed out in sequence, and the counter goes back to 1 before it can reach the
  // broadcast channel.
  uint32_t channel = nextChannel_++;
  if (nextChannel_ == ctaphid::kBroadcastChannel) nextChannel_ = 1;
  channels_.push_back(channel);
  return channel;
}

bool CtapHidFront::knownChannel(uint32_t channel) const {
  std::lock_guard<std::mutex> hold(mutex_);
  return std::find(channels_.begin(), channels_.end(), channel) != channels_.end();
}

std::vector<uint32_t> CtapHidFront::channels() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return channels_;
}

void CtapHidFront::addFault(HidFault fault) {
  std::lock_guard<std::mutex> hold(mutex_);
  faults_.push_back(fault);
}

void CtapHidFront::clearFaults() {
  std::lock_guard<std::mutex> hold(mutex_);
  faults_.clear();
}

void CtapHidFront::setOnDisappear(std::function<void()> onDisappear) {
  std::lock_guard<std::mutex> hold(mutex_);
  onDisappear_ = std::move(onDisappear);
}

void CtapHidFront::setKeepAliveTiming(int intervalMs, int limitMs) {
  std::lock_guard<std::mutex> hold(mutex_);
  // The interval is kept at least 1 ms so keepAliveForever never spins on zero-length naps, and
  // the limit is kept non-negative.
  keepAliveIntervalMs_ = std::max(1, intervalMs);
  keepAliveLimitMs_ = std::max(0, limitMs);
}

// The destructor also calls this; it stops onReport handling, keep-alive streams and
// sendKeepAlives loops.
void CtapHidFront::stop() { stopped_ = true; }

}  // namespace velqor::emulator

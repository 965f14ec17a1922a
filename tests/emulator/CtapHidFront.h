// The token's side of the CTAPHID report framing: it assembles the host's 64-byte reports into
// whole requests, hands each to a message handler (normally TokenEmulator::handle) and cuts the
// reply back into reports. It allocates channels with INIT and can be told to misbehave in the
// ways a real token or a bad USB link does, so that the host's framing is tested against them.
//
// One front serves one token and keeps its channel state across host connections: the host opens
// the device anew for every exchange, but the channel it got from INIT stays its own.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

namespace velqor::emulator {

namespace ctaphid {
constexpr size_t kReportSize = 64;
constexpr size_t kInitPayload = 57;
constexpr size_t kContinuationPayload = 59;
constexpr size_t kMaxMessage = kInitPayload + 128 * kContinuationPayload;  // 7609
constexpr uint32_t kBroadcastChannel = 0xFFFFFFFF;
constexpr uint8_t kInit = 0x86;
constexpr uint8_t kKeepAlive = 0xBB;
constexpr uint8_t kError = 0xBF;
constexpr uint8_t kKeepAliveProcessing = 1;
// Error codes of the error report.
constexpr uint8_t kErrInvalidCommand = 0x01;
constexpr uint8_t kErrInvalidLength = 0x03;
constexpr uint8_t kErrInvalidSequence = 0x04;
constexpr uint8_t kErrInvalidChannel = 0x0B;
}  // namespace ctaphid

using HidReport = std::vector<uint8_t>;

enum class HidFaultKind {
  KeepAlives,           // `value` keep-alive reports before the reply
  EndlessKeepAlives,    // keep-alives until the front stops (or a time limit), never a reply
  ErrorReport,          // an error report with code `value` instead of the reply
  WrongChannel,         // the reply on another channel than the request's
  ForeignChannel,       // a continuation report of another channel right after the reply's first report
  OversizedReply,       // the reply announced (and sent) with length `value` (default 4097), zero padded
  Silence,              // no reply at all
  Disappear,            // the reply's first report only, then the token leaves the bus
};

struct HidFault {
  HidFaultKind kind = HidFaultKind::Silence;
  int value = 0;
  // The request command byte it hits; unset hits every command except INIT.
  std::optional<uint8_t> command;
  int remaining = 1;  // hits left; -1 = always
};

class CtapHidFront {
 public:
  using Send = std::function<void(const HidReport&)>;
  using MessageHandler = std::function<std::vector<uint8_t>(uint8_t command, const std::vector<uint8_t>& message)>;

  explicit CtapHidFront(MessageHandler handler);
  ~CtapHidFront();
  CtapHidFront(const CtapHidFront&) = delete;
  CtapHidFront& operator=(const CtapHidFront&) = delete;

  // One report the host wrote (64 bytes; a shorter one counts as zero padded). Replies, keep-alives
  // and error reports go out through `send`, on the caller's thread.
  void onReport(const HidReport& report, const Send& send);

  void addFault(HidFault fault);
  void clearFaults();
  // Called when a Disappear fault hits: the owner takes the token off the bus.
  void setOnDisappear(std::function<void()> onDisappear);
  // Pace and bound of the endless keep-alives.
  void setKeepAliveTiming(int intervalMs, int limitMs);
  // Ends endless keep-alives and makes the front ignore further reports.
  void stop();

  // Channels handed out so far (in the order given).
  std::vector<uint32_t> channels() const;

  // Report layout helpers, shared with tests: the channel is kept as its four bytes in the order
  // they travel (byte 0 least significant).
  static uint32_t channelOf(const HidReport& report);
  static HidReport initReport(uint32_t channel, uint8_t command, size_t length, const uint8_t* data, size_t count);
  static HidReport continuationReport(uint32_t channel, uint8_t sequence, const uint8_t* data, size_t count);
  // A whole message cut into reports (announced length = message size).
  static std::vector<HidReport> frame(uint32_t channel, uint8_t command, const std::vector<uint8_t>& message);

 private:
  struct Assembly {
    uint8_t command = 0;
    size_t length = 0;
    uint8_t nextSequence = 0;
    std::vector<uint8_t> data;
  };

  void onInitReport(uint32_t channel, const HidReport& report, const Send& send);
  void onContinuationReport(uint32_t channel, const HidReport& report, const Send& send);
  void answerInit(uint32_t channel, const std::vector<uint8_t>& nonce, const Send& send);
  void dispatch(uint32_t channel, uint8_t command, const std::vector<uint8_t>& message, const Send& send);
  void deliver(uint32_t channel, uint8_t command, std::vector<uint8_t> reply, const std::optional<HidFault>& fault,
               const Send& send);
  void sendReply(uint32_t channel, uint8_t command, const std::vector<uint8_t>& reply, const Send& send);
  void sendError(uint32_t channel, uint8_t code, const Send& send);
  void sendKeepAlives(uint32_t channel, int count, const Send& send);
  void keepAliveForever(uint32_t channel, const Send& send);
  std::optional<HidFault> takeFault(uint8_t command);
  uint32_t allocateChannel();
  bool knownChannel(uint32_t channel) const;

  MessageHandler handler_;
  mutable std::mutex mutex_;
  std::map<uint32_t, Assembly> pending_;
  std::vector<uint32_t> channels_;
  uint32_t nextChannel_ = 0x00000101;
  std::vector<HidFault> faults_;
  std::function<void()> onDisappear_;
  int keepAliveIntervalMs_ = 100;
  int keepAliveLimitMs_ = 45000;
  std::atomic<bool> stopped_{false};
};

}  // namespace velqor::emulator

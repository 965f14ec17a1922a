/*
 * Stands in for the HID backend with scripted devices. Each device holds a queue of 64-byte
 * replies that `read` drains in order, records each report written to it, and may queue replies
 * from its `onWrite` hook. The fake clock `nowMs` moves only when `read` is called. The inline
 * builders cut a message into an init report plus continuation reports, and `answerInit` uses them
 * to answer INIT.
 */
#pragma once
// A scripted HID bus for the transport's unit tests: devices with canned replies, a record of the
// reports written, and a clock the test moves.
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "transport/HidBackend.h"

namespace fakes {

using Report = std::vector<uint8_t>;

// One scripted device. Path, serial, product, interface and product id feed enumerate; the rest
// drive and record the exchanges.
struct FakeHidDevice {
  std::string path;
  std::string serial;
  std::string product;
  int interfaceNumber = 0;
  // Enumerate lists the device only when the product id asked for equals this one.
  uint16_t productId = 33;
  // When set, open refuses the device and returns nullptr.
  bool failOpen = false;
  std::deque<Report> replies;  // 64-byte reports handed out by read, in order
  std::vector<Report> written;  // 64-byte reports written (report id removed)
  // Called after each write; may queue replies.
  std::function<void(FakeHidDevice&, const Report&)> onWrite;
  // Counts successful opens only.
  int opens = 0;
};

class FakeHid : public HidBackend {
 public:
  // Each read that returns a reply adds `msPerRead`; a read that finds no reply adds its whole
  // timeout.
  uint64_t nowMs = 1000;
  uint64_t msPerRead = 1;

  FakeHidDevice& add(FakeHidDevice device) {
    // A device added under an existing path replaces the old one in the map.
    devices_[device.path] = std::move(device);
    order_.push_back(devices_.rbegin()->first);
    return devices_[order_.back()];
  }
  FakeHidDevice& device(const std::string& path) { return devices_.at(path); }
  uint64_t clock() const { return nowMs; }

  // The vendor id is ignored; only the product id filters.
  std::vector<HidDeviceInfo> enumerate(uint16_t, uint16_t productId) override {
    std::vector<HidDeviceInfo> listed;
    for (const std::string& path : order_) {
      const FakeHidDevice& d = devices_.at(path);
      if (d.productId == productId) listed.push_back({d.path, d.serial, d.product, d.interfaceNumber});
    }
    return listed;
  }
  // The handle is the device's own address in the map. It is nullptr for an unknown path or a
  // device set to fail opening.
  HidHandle open(const std::string& path) override {
    auto found = devices_.find(path);
    if (found == devices_.end() || found->second.failOpen) return nullptr;
    ++found->second.opens;
    return &found->second;
  }
  // Nothing to release, since handles point into the map.
  void close(HidHandle) override {}
  int write(HidHandle handle, const uint8_t* data, size_t length) override {
    auto* d = static_cast<FakeHidDevice*>(handle);
    // Drops the leading report-id byte, so `written` holds the 64 bytes after it.
    Report report(data + 1, data + length);
    d->written.push_back(report);
    // Runs the hook after recording, so replies it queues are ready for the next read.
    if (d->onWrite) d->onWrite(*d, report);
    return static_cast<int>(length);
  }
  int read(HidHandle handle, uint8_t* data, size_t length, int timeoutMs) override {
    auto* d = static_cast<FakeHidDevice*>(handle);
    // No reply queued: the whole timeout elapses on the fake clock and 0 bytes are read.
    if (d->replies.empty()) {  // silence: the wait runs out
      nowMs += static_cast<uint64_t>(timeoutMs);
      return 0;
    }
    nowMs += msPerRead;
    Report report = d->replies.front();
    d->replies.pop_front();
    // The reply is padded with zeros, or cut, to exactly the length asked for.
    report.resize(length, 0);
    std::copy(report.begin(), report.end(), data);
    return static_cast<int>(length);
  }

 private:
  std::map<std::string, FakeHidDevice> devices_;
  std::vector<std::string> order_;
};

// Builders for token-side reports.
inline Report initReport(uint32_t channel, uint8_t command, const std::vector<uint8_t>& message) {
  // Layout: the channel as 4 little-endian bytes, the command byte, the message length as 2
  // big-endian bytes, then up to 57 message bytes.
  Report r(64, 0);
  for (int i = 0; i < 4; ++i) r[i] = static_cast<uint8_t>(channel >> (8 * i));
  r[4] = command;
  r[5] = static_cast<uint8_t>(message.size() >> 8);
  r[6] = static_cast<uint8_t>(message.size());
  for (size_t i = 0; i < message.size() && i < 57; ++i) r[7 + i] = message[i];
  return r;
}

inline Report continuationReport(uint32_t channel, uint8_t sequence, const std::vector<uint8_t>& message,
                                 size_t offset) {
  // Layout: the channel, a sequence byte, then up to 59 message bytes starting at `offset`.
  Report r(64, 0);
  for (int i = 0; i < 4; ++i) r[i] = static_cast<uint8_t>(channel >> (8 * i));
  r[4] = sequence;
  for (size_t i = 0; offset + i < message.size() && i < 59; ++i) r[5 + i] = message[offset + i];
  return r;
}

// A whole reply cut into reports.
inline std::vector<Report> replyReports(uint32_t channel, uint8_t command, const std::vector<uint8_t>& message) {
  std::vector<Report> reports{initReport(channel, command, message)};
  uint8_t sequence = 0;
  // A 100-byte message gives an init report with bytes 0..56 and one continuation report, sequence
  // 0, with bytes 57..99.
  for (size_t offset = 57; offset < message.size(); offset += 59) {
    reports.push_back(continuationReport(channel, sequence++, message, offset));
  }
  return reports;
}

// A token that answers INIT on the channel it was asked on, granting `granted`.
inline void answerInit(FakeHidDevice& device, uint32_t granted) {
  device.onWrite = [granted](FakeHidDevice& d, const Report& written) {
    // Only writes whose command byte is 0x86 get an answer.
    if (written[4] != 0x86) return;
    uint32_t asked = written[0] | written[1] << 8 | written[2] << 16 | static_cast<uint32_t>(written[3]) << 24;
    // The 8 bytes after the init header are echoed back. The granted channel is appended
    // little-endian, then five fixed bytes: 17 bytes in all, so one init report carries the reply
    // on the channel that was asked on.
    std::vector<uint8_t> reply(written.begin() + 7, written.begin() + 15);  // the nonce echoed
    for (int i = 0; i < 4; ++i) reply.push_back(static_cast<uint8_t>(granted >> (8 * i)));
    reply.insert(reply.end(), {2, 1, 0, 0, 0});
    for (const Report& r : replyReports(asked, 0x86, reply)) d.replies.push_back(r);
  };
}

}  // namespace fakes

// CTAPHID framing of USBHandler: whole messages in 64-byte HID reports. An initialisation report
// carries the channel, the command and the length; continuation reports carry the channel and a
// sequence number.
#include <algorithm>
#include <cstring>

#include "common/Logging.h"
#include "transport/USBHandler.h"

namespace {

// Report layout: bytes 0 to 3 the channel, byte 4 the command or sequence number, bytes 5 and 6
// the big-endian length of an initialisation report, then its data from byte 7; continuation data
// starts at byte 5.
constexpr size_t kChannelBytes = 4;
constexpr size_t kCommandOffset = 4;
constexpr size_t kInitDataOffset = 7;
constexpr size_t kContinuationDataOffset = 5;
// Buffer for the INIT reply; readResponse refuses a longer reply with -104.
constexpr int kInitReplyCapacity = 4096;
// The INIT nonce: the token echoes it, and nothing compares the echo.
constexpr unsigned char kInitNonce[8] = {0x56, 0x65, 0x6C, 0x71, 0x6F, 0x72, 0x4B, 0x79};

void putChannel(unsigned char* report, uint32_t channel) {
  // Little-endian: channel 0x01020304 becomes bytes 04 03 02 01.
  for (size_t i = 0; i < kChannelBytes; ++i) report[i] = static_cast<unsigned char>(channel >> (8 * i));
}

uint32_t channelOf(const unsigned char* report) {
  // Reads the channel back with bytesToInt, also little-endian, so it matches putChannel.
  return static_cast<uint32_t>(USBHandler::bytesToInt(report, static_cast<int>(kChannelBytes)));
}

}  // namespace

void USBHandler::intToBytes(int32_t value, unsigned char* bytes, int n) {
  // Writes big-endian: 300 into 2 bytes gives 0x01 then 0x2C; a value of 0 or below gives all zero
  // bytes.
  for (int i = n - 1; i >= 0; --i) {
    bytes[i] = value > 0 ? static_cast<unsigned char>(value & 0xFF) : 0;
    if (value > 0) value >>= 8;
  }
}

int32_t USBHandler::bytesToInt(const unsigned char* bytes, int n) {
  uint32_t value = 0;
  // Reads little-endian, byte 0 lowest: bytes 2C 01 give 300, the opposite order to intToBytes.
  for (int i = n - 1; i >= 0; --i) value = (value << 8) | bytes[i];
  return static_cast<int32_t>(value);
}

uint64_t USBHandler::getTickCountMs() { return clockMs_(); }

// The HID handle of a record is only touched under its token mutex (see closeRecordHandles).
int USBHandler::openDevice(int index) {
  std::shared_ptr<UsbDeviceRecord> record;
  {
    std::lock_guard<std::mutex> hold(listMutex_);
    // The list lock is held only to copy the shared pointer; an index out of range gives -103.
    if (index < 0 || index >= static_cast<int>(records_.size())) return -103;
    record = records_[static_cast<size_t>(index)];
  }
  // The copied pointer keeps the record alive, and the token lock keeps the open from racing an
  // exchange; an already open handle is kept, and a failed open gives -101.
  std::lock_guard<std::mutex> exchangeLock(*record->tokenMutex);
  if (!record->hidDevice) record->hidDevice = hid_.open(record->hidPath);
  return record->hidDevice ? 0 : -101;
}

void USBHandler::closeDevice(int index) {
  std::shared_ptr<UsbDeviceRecord> record;
  {
    std::lock_guard<std::mutex> hold(listMutex_);
    if (index < 0 || index >= static_cast<int>(records_.size())) return;
    record = records_[static_cast<size_t>(index)];
  }
  std::lock_guard<std::mutex> exchangeLock(*record->tokenMutex);
  if (record->hidDevice) hid_.close(record->hidDevice);
  record->hidDevice = nullptr;
}

int USBHandler::writeReport(const unsigned char* report, UsbDeviceRecord& record) {
  if (!record.hidDevice) return -103;
  // The report goes out behind a leading report id of 0, one byte longer than the report.
  unsigned char withReportId[kReportSize + 1] = {0};
  std::memcpy(withReportId + 1, report, kReportSize);
  int written = hid_.write(record.hidDevice, withReportId, sizeof withReportId);
  if (written < 0) return written;
  // A report cut short would leave the token waiting for bytes that never come.
  return written < static_cast<int>(sizeof withReportId) ? -1 : 0;
}

int USBHandler::readReport(unsigned char* buffer, int* count, UsbDeviceRecord& record, int timeoutMs) {
  *count = hid_.read(record.hidDevice, buffer, kReportSize, timeoutMs);
  return *count;
}

// Reads one report unless the reply's overall time is used up; the result is the byte count, 0 or
// less when nothing usable came.
int USBHandler::readReportBefore(unsigned char* report, UsbDeviceRecord& record, uint64_t deadline) {
  uint64_t now = getTickCountMs();
  // A passed deadline returns 0, which callers take as a failed read.
  if (now >= deadline) return 0;
  std::memset(report, 0, kReportSize);
  int count = 0;
  // The read waits only for the time left before the deadline, so keepalives cannot stretch a
  // reply past kReplyTimeoutMs.
  return readReport(report, &count, record, static_cast<int>(deadline - now));
}

int USBHandler::writeRequest(const unsigned char* message, int length, UsbDeviceRecord& record, uint8_t command) {
  // The length field holds 16 bits, so longer messages are refused with -103 before any report is
  // sent.
  if (length < 0 || length > 0xFFFF) return -103;
  const size_t total = static_cast<size_t>(length);
  unsigned char report[kReportSize] = {0};
  putChannel(report, record.channelId);
  report[kCommandOffset] = command;
  intToBytes(length, report + 5, 2);
  // The initialisation report carries the first kInitPayload bytes; an empty message sends one
  // report with no data.
  size_t sent = std::min(total, kInitPayload);
  if (sent > 0) std::memcpy(report + kInitDataOffset, message, sent);
  int result = writeReport(report, record);
  if (result != 0) {
    logError("Send data to device failed : " + std::to_string(result));
    return result;
  }
  // Continuation reports number from 0 upward in byte 4 and each carries up to
  // kContinuationPayload bytes; the last one is zero-padded.
  for (unsigned char sequence = 0; sent < total; ++sequence) {
    std::memset(report, 0, sizeof report);
    putChannel(report, record.channelId);
    report[kCommandOffset] = sequence;
    size_t chunk = std::min(kContinuationPayload, total - sent);
    std::memcpy(report + kContinuationDataOffset, message + sent, chunk);
    sent += chunk;
    result = writeReport(report, record);
    if (result != 0) {
      logError("Send data to device failed in continue : " + std::to_string(result));
      return result;
    }
  }
  return 0;
}

int USBHandler::readResponse(unsigned char* buffer, int* length, int capacity, UsbDeviceRecord& record) {
  const uint64_t start = getTickCountMs();
  // One deadline covers the whole reply, keepalives and continuations included.
  const uint64_t deadline = start + kReplyTimeoutMs;
  unsigned char report[kReportSize];

  int count = readReportBefore(report, record, deadline);
  if (count < 1) {
    logError("Data read from device failed : " + std::to_string(count));
    return -1;
  }
  // Keepalive reports are read past until another command arrives or the time runs out.
  while (report[kCommandOffset] == kKeepAlive) {
    uint64_t elapsed = getTickCountMs() - start;
    if (elapsed > kReplyTimeoutMs) {
      logError("Keepalive timeout after " + std::to_string(elapsed) + "ms");
      return -1;
    }
    count = readReportBefore(report, record, deadline);
    if (count < 1) {
      logError("Data read from device failed : " + std::to_string(count));
      return -1;
    }
  }
  // A first report of another channel fails the reply, while later ones are skipped.
  if (channelOf(report) != record.channelId) {
    logError("CID mismatch: expected " + std::to_string(record.channelId) + " got " +
             std::to_string(channelOf(report)));
    return -1;
  }
  if (report[kCommandOffset] == kError) {
    // An error report without an error code must not read as success.
    return report[kInitDataOffset] != 0 ? report[kInitDataOffset] : -1;
  }

  // Big-endian length from bytes 5 and 6, so a reply holds at most 65535 bytes and must fit
  // capacity.
  const size_t total = static_cast<size_t>(report[5]) * 256 + report[6];
  if (capacity < 0 || total > static_cast<size_t>(capacity)) {
    logError("Response length greater than buffer Length");
    return -104;
  }
  size_t received = std::min(total, kInitPayload);
  if (received > 0) std::memcpy(buffer, report + kInitDataOffset, received);  // an empty reply may have no buffer

  // expected counts sequence numbers from 0; a gap or repeat fails the whole reply with -1.
  for (unsigned char expected = 0; received < total;) {
    count = readReportBefore(report, record, deadline);
    if (count < 1) {
      logError("Data read from device failed : " + std::to_string(count));
      return -1;
    }
    // Another channel's traffic may interleave with ours: it is not part of this reply.
    if (channelOf(report) != record.channelId) {
      logDebug("Skipping report of channel " + std::to_string(channelOf(report)));
      continue;
    }
    if (report[kCommandOffset] != expected) {
      logError("Continuation out of sequence: expected " + std::to_string(expected) + " got " +
               std::to_string(report[kCommandOffset]));
      return -1;
    }
    size_t chunk = std::min(kContinuationPayload, total - received);
    std::memcpy(buffer + received, report + kContinuationDataOffset, chunk);
    received += chunk;
    ++expected;
  }
  *length = static_cast<int>(total);
  return 0;
}

int USBHandler::initFidoChannel(UsbDeviceRecord& record) {
  logDebug("Init fido serialnumber : " + record.serial);
  // The INIT exchange uses its own handle, opened here and closed on every path out.
  record.hidDevice = hid_.open(record.hidPath);
  if (!record.hidDevice) return -101;

  unsigned char report[kReportSize] = {0};
  putChannel(report, record.channelId);
  report[kCommandOffset] = kCommandInit;
  // The length is the nonce size in byte 6, byte 5 staying 0; the channel is the record's current
  // one, the broadcast channel for a new record.
  report[6] = sizeof kInitNonce;
  std::memcpy(report + kInitDataOffset, kInitNonce, sizeof kInitNonce);
  int result = writeReport(report, record);
  if (result != 0) {
    hid_.close(record.hidDevice);
    record.hidDevice = nullptr;
    logError("Send data to device failed : " + std::to_string(result));
    return result;
  }

  unsigned char reply[kInitReplyCapacity];
  int replyLength = 0;
  result = readResponse(reply, &replyLength, sizeof reply, record);
  if (result == 0) {
    // The new channel sits in reply bytes 8 to 11, after the 8-byte nonce echo, so a reply under
    // 12 bytes gives -1.
    if (replyLength >= 12) {
      record.channelId = static_cast<uint32_t>(bytesToInt(reply + 8, 4));
    } else {
      logError("Init reply too short : " + std::to_string(replyLength));
      result = -1;
    }
  }
  // An error code from readResponse is returned as is, and the channel stays unchanged on any
  // failure.
  hid_.close(record.hidDevice);
  record.hidDevice = nullptr;
  return result;
}

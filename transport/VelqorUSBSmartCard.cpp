/*
 * Finds the tokens among the PC/SC readers and exchanges commands with them. listReaders sorts
 * reader names into chip, wrapped and named-serial kinds. getConnectedDevices turns those readers
 * into serials, read from the card or taken from the name, and caches the card serials per reader;
 * connect then looks for the reader with a given serial. One PC/SC context and the set of handles
 * this process opened are kept under listGuard_, and after a fork the child leaves the parent's
 * context and handles alone. transmit and sendRawApdu go through exchange, which reconnects and
 * resends once after a transient error.
 */
#include "transport/VelqorUSBSmartCard.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>

#include "common/Logging.h"
#include "platform/lock/named_lock.h"
#include "transport/EngineLocks.h"

namespace {

// The size of the buffer each transmit receives into; received is set to this size before every
// send.
constexpr int kAnswerBufferSize = 4096;
constexpr int kSerialBufferSize = 1024;
constexpr auto kSerialLockWait = std::chrono::milliseconds(5000);
const char* const kSerialLockName = "Global\\VelqorKey_SerialRead";

// The codes after which a connection gets one reconnect and resend; cardEventOr uses the same set
// when it reads the card's state.
bool isTransient(int32_t code) {
  using namespace platform::pcsc;
  return code == kResetCard || code == kRemovedCard || code == kCommDataLost || code == kInvalidHandle ||
         code == kNoSmartcard || code == kReaderUnavailable;
}

// Name tests ignore case, so a name containing "VELQORKEY" counts as a chip reader too.
bool isChipReader(const std::string& reader) { return VelqorUSBSmartCard::nameContains(reader, "VelqorKey"); }

bool isWrappedReader(const std::string& reader) { return VelqorUSBSmartCard::nameContains(reader, "VelqorDSC"); }

bool isNamedSerialReader(const std::string& reader) {
  return VelqorUSBSmartCard::nameContains(reader, "Brelvane Scanwork") ||
         VelqorUSBSmartCard::nameContains(reader, "REFLASH_DEVICE");
}

// Maps a status word other than 90 00 to a result: 69 82 gives -103, 6A 82 gives -106, any 67 xx
// gives -104, and every other word gives -108.
int statusWordResult(uint8_t sw1, uint8_t sw2) {
  if (sw1 == 0x69 && sw2 == 0x82) return -103;
  if (sw1 == 0x6A && sw2 == 0x82) return -106;
  if (sw1 == 0x67) return -104;
  return -108;
}

}  // namespace

// owner_ records the creating process, so that leaveParentLocked can tell when it is running in a
// forked child.
VelqorUSBSmartCard::VelqorUSBSmartCard(platform::pcsc::Api& api) : api_(api), owner_(::getpid()) {}

// Releases the context under listGuard_; in a forked child this only forgets the parent's context
// number, without releasing it.
VelqorUSBSmartCard::~VelqorUSBSmartCard() { releaseContext(); }

// The context is shared by every thread of the host: it is made, used and released only under
// listGuard_, so no thread connects through a context another thread is releasing.
int VelqorUSBSmartCard::establishContextLocked() {
  // This is called first, so a forked child never reuses the parent's context. An existing context
  // is reused, and -550 is returned when PC/SC fails or hands back a zero context.
  leaveParentLocked();
  if (context_ != 0) return 0;
  platform::pcsc::CardContext made = 0;
  if (api_.establishContext(&made) != platform::pcsc::kSuccess || made == 0) return -550;
  context_ = made;
  return 0;
}

void VelqorUSBSmartCard::releaseContextLocked() {
  // Leaving the parent first means a child never releases a context that the parent is still
  // using.
  leaveParentLocked();
  if (context_ != 0) {
    api_.releaseContext(context_);
    context_ = 0;
  }
}

int32_t VelqorUSBSmartCard::connectReader(const std::string& reader, CardHandle* handle, uint32_t* protocol,
                                          bool* noContext) {
  std::lock_guard<std::mutex> hold(listGuard_);
  *noContext = establishContextLocked() != 0;
  if (*noContext) return -550;
  int32_t code = api_.connect(context_, reader, handle, protocol);
  if (code == platform::pcsc::kSuccess) {
    // Every handle this process opens is recorded, so that disconnect and the fork handling can
    // tell it apart from a parent's handle.
    connections_.insert(*handle);
    inherited_.erase(*handle);  // the parent closed that one: the number is this process's now
  }
  return code;
}

void VelqorUSBSmartCard::leaveParentLocked() {
  // In a child after a fork, the parent's context is dropped without being released, and the
  // parent's handles move to inherited_, where later calls treat them as foreign. Updating owner_
  // makes this happen only once per process.
  if (owner_ == ::getpid()) return;
  owner_ = ::getpid();
  if (context_ != 0) logDebug("PC/SC context of the parent process left to it after fork");
  context_ = 0;
  inherited_.insert(connections_.begin(), connections_.end());
  connections_.clear();
}

bool VelqorUSBSmartCard::fromParent(CardHandle handle) {
  std::lock_guard<std::mutex> hold(listGuard_);
  // The first call in a new child already moves the parent's handles into inherited_ before the
  // lookup.
  leaveParentLocked();
  return inherited_.count(handle) != 0;
}

bool VelqorUSBSmartCard::nameContains(const std::string& name, const std::string& word) {
  auto lowered = [](std::string text) {
    // Each byte is lowered through unsigned char, so tolower never receives a negative value. An
    // empty word is contained in every name.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
  };
  return lowered(name).find(lowered(word)) != std::string::npos;
}

int VelqorUSBSmartCard::establishContext() {
  std::lock_guard<std::mutex> hold(listGuard_);
  return establishContextLocked();
}

int VelqorUSBSmartCard::releaseContext() {
  std::lock_guard<std::mutex> hold(listGuard_);
  releaseContextLocked();
  return 0;
}

std::vector<std::string> VelqorUSBSmartCard::listReaders(uint16_t readerKind) {
  std::lock_guard<std::mutex> hold(listGuard_);
  std::vector<std::string> result;
  if (establishContextLocked() != 0) return result;
  std::vector<std::string> readers;
  // A failed or empty listing also releases the context, so the next call establishes a fresh one.
  if (api_.listReaders(context_, &readers) != platform::pcsc::kSuccess || readers.empty()) {
    releaseContextLocked();
    return result;
  }
  for (const std::string& reader : readers) {
    // The chip test comes first, so a name that contains both words is sorted as a chip reader.
    if (isChipReader(reader)) {
      // Chip readers are listed for kAllReaders or any kind from kChipReaders up; the other two
      // kinds only for kinds below kChipReaders. A name of none of the three kinds is never
      // listed.
      if (readerKind == kAllReaders || readerKind >= kChipReaders) result.push_back(reader);
    } else if (isNamedSerialReader(reader) || isWrappedReader(reader)) {
      if (readerKind < kChipReaders) result.push_back(reader);
    }
  }
  return result;
}

std::string VelqorUSBSmartCard::cachedSerial(const std::string& reader) {
  std::lock_guard<std::mutex> hold(cacheGuard_);
  auto found = serialCache_.find(reader);
  // An empty string means nothing is cached, since cacheSerial never stores an empty serial.
  return found == serialCache_.end() ? std::string() : found->second;
}

void VelqorUSBSmartCard::forgetSerial(const std::string& reader) {
  std::lock_guard<std::mutex> hold(cacheGuard_);
  serialCache_.erase(reader);
}

void VelqorUSBSmartCard::forgetSerialOf(const std::string& serial) {
  std::lock_guard<std::mutex> hold(cacheGuard_);
  for (auto entry = serialCache_.begin(); entry != serialCache_.end();) {
    // Every entry holding this serial is removed, whichever reader it is cached under.
    entry = entry->second == serial ? serialCache_.erase(entry) : std::next(entry);
  }
}

void VelqorUSBSmartCard::renewSerial(const std::string& reader, const std::string& serial) {
  // Because the entry is forgotten before caching, an empty serial clears the reader's entry
  // instead of keeping the old value.
  forgetSerial(reader);
  cacheSerial(reader, serial);
}

void VelqorUSBSmartCard::cacheSerial(const std::string& reader, const std::string& serial) {
  if (serial.empty()) return;
  std::lock_guard<std::mutex> hold(cacheGuard_);
  serialCache_[reader] = serial;
}

std::vector<std::string> VelqorUSBSmartCard::getConnectedDevices(uint16_t readerKind, CardHandle lentHandle,
                                                                 uint32_t protocol, int filter) {
  std::vector<std::string> readers = listReaders(readerKind);
  {
    std::lock_guard<std::mutex> hold(cacheGuard_);
    // Entries for readers that are no longer listed are dropped first, so a reader that comes back
    // has its serial read afresh.
    for (auto entry = serialCache_.begin(); entry != serialCache_.end();) {
      bool listed = std::find(readers.begin(), readers.end(), entry->first) != readers.end();
      entry = listed ? std::next(entry) : serialCache_.erase(entry);
    }
  }
  std::vector<std::string> serials;
  for (const std::string& reader : readers) {
    bool wrapped = isWrappedReader(reader);
    bool other = isNamedSerialReader(reader) || isChipReader(reader);
    // filter 1 keeps only wrapped readers and filter 2 only named-serial and chip readers; any
    // other value keeps all three kinds.
    if (!(wrapped || other) || (filter == 1 && !wrapped) || (filter == 2 && !other)) continue;
    std::string serial;
    // Chip and wrapped readers get their serial from the card, once per reader while it stays
    // listed. Named-serial readers parse it from the name every time, without caching.
    if (wrapped || isChipReader(reader)) {
      serial = cachedSerial(reader);
      if (serial.empty()) {
        serial = wrapped ? readSerialNumberSle(reader, lentHandle, protocol)
                         : readSerialNumber(reader, lentHandle, protocol);
        // cacheSerial ignores an empty serial, so a failed read is tried again on the next
        // listing.
        cacheSerial(reader, serial);
      }
    } else {
      serial = serialInName(reader);
    }
    if (!serial.empty()) serials.push_back(serial);
  }
  return serials;
}

template <typename Query>
std::string VelqorUSBSmartCard::withSerialConnection(const std::string& reader, CardHandle lentHandle,
                                                     uint32_t protocol, const char* connectFailedText,
                                                     Query query) {
  // Serial reads of every process are serialised; after the wait the read goes on regardless.
  // Kept for the process's life, so its lock files stay open between reads.
  static platform::NamedLock& serialLock = *new platform::NamedLock(kSerialLockName);
  platform::NamedLockGuard hold(serialLock, kSerialLockWait);
  engine_locks::logLockFolderNotes();

  // A lent handle is connected to one reader; any other reader needs a connection of its own.
  if (lentHandle != 0 && readerOfHandle(lentHandle) != reader) lentHandle = 0;
  CardHandle handle = lentHandle;
  // Only a connection opened here is closed at the end, and connectReader may update protocol for
  // it. A lent handle is left open for the caller that owns it.
  if (lentHandle == 0) {
    bool noContext = false;
    int32_t code = connectReader(reader, &handle, &protocol, &noContext);
    if (code != platform::pcsc::kSuccess) {
      logError(std::string(connectFailedText) + std::to_string(code));
      return "";
    }
  }
  std::string serial = query(handle, protocol);
  if (lentHandle == 0) disconnect(handle);
  return serial;
}

std::string VelqorUSBSmartCard::readSerialNumber(const std::string& reader, CardHandle lentHandle,
                                                 uint32_t protocol) {
  return readSerialNumberAnswer(reader, lentHandle, protocol, nullptr);
}

std::string VelqorUSBSmartCard::readSerialNumberAnswer(const std::string& reader, CardHandle lentHandle,
                                                       uint32_t protocol, bool* answered) {
  // answered is reset first and set only on a 90 00 status word, which lets callers tell an empty
  // serial apart from no answer.
  if (answered != nullptr) *answered = false;
  return withSerialConnection(
      reader, lentHandle, protocol, "Connect to smartcard failed in get serial number : ",
      [this, answered](CardHandle handle, uint32_t activeProtocol) -> std::string {
        static const unsigned char kSerialQuery[] = {0xFF, 0xFF, 0x00, 0xA2, 0x00};
        unsigned char answer[kSerialBufferSize];
        int answerLength = 0;
        int result = sendRawApdu(kSerialQuery, sizeof kSerialQuery, answer, &answerLength, sizeof answer, handle,
                                 activeProtocol);
        if (result != 0) {
          logDebug("Serial number read failed : " + std::to_string(result));
          return "";
        }
        if (answerLength < 2) {
          logError("Invalid data received in smartcard, in read serialnumber");
          return "";
        }
        // The last two bytes are the status word, and with 90 00 the bytes before them are the
        // serial. So a two-byte answer of 90 00 gives an empty serial that still counts as
        // answered.
        if (answer[answerLength - 2] == 0x90 && answer[answerLength - 1] == 0x00) {
          if (answered != nullptr) *answered = true;
          return std::string(reinterpret_cast<char*>(answer), static_cast<size_t>(answerLength - 2));
        }
        logError("Error response from device while reading serialnumber : " +
                 utils_.bytesToHexSpaced(answer, answerLength));
        return "";
      });
}

std::string VelqorUSBSmartCard::readSerialNumberSle(const std::string& reader, CardHandle lentHandle,
                                                    uint32_t protocol) {
  return withSerialConnection(
      reader, lentHandle, protocol, "Connect to smartcard failed in get serial number (SLE) : ",
      [this](CardHandle handle, uint32_t activeProtocol) -> std::string {
        unsigned char reply[kSerialBufferSize];
        int replyLength = 0;
        // No data is sent, only the serial query command. transmit has already checked and
        // stripped the status word, so every reply byte belongs to the serial.
        int result = transmit(nullptr, 0, reply, &replyLength, sizeof reply, kSerialQueryCommand, handle,
                              activeProtocol);
        if (result != 0) {
          logDebug("Serial number (SLE) read failed : " + std::to_string(result));
          return "";
        }
        if (replyLength < 1) {
          logError("Invalid data received in smartcard, in read serialnumber (SLE)");
          return "";
        }
        return std::string(reinterpret_cast<char*>(reply), static_cast<size_t>(replyLength));
      });
}

std::vector<std::string> VelqorUSBSmartCard::hasUnserializedDevice(uint16_t readerKind) {
  std::vector<std::string> blank;
  for (const std::string& reader : listReaders(readerKind)) {
    // Only chip readers without a cached serial are queried; a serial that is read gets cached, so
    // later calls skip that reader.
    if (!isChipReader(reader) || !cachedSerial(reader).empty()) continue;
    // Only a chip that answers the serial query with an empty serial is blank: a reader without a
    // card, or a chip that refuses the query, is no token to provision.
    bool answered = false;
    // Handle 0 makes withSerialConnection open, and afterwards close, a connection of its own to
    // this reader.
    std::string serial = readSerialNumberAnswer(reader, 0, 0, &answered);
    if (serial.empty()) {
      if (answered) blank.push_back(reader);
    } else {
      cacheSerial(reader, serial);
    }
  }
  return blank;
}

// "Brelvane Scanwork <serial> <slot>...": the word after the maker's two-word name is the serial
// when a slot number still follows it; "Brelvane Scanwork 0" carries none.
std::string VelqorUSBSmartCard::serialInName(const std::string& reader) {
  // For example, "Brelvane Scanwork TK1 00 00" splits into five parts and gives "TK1"; with three
  // parts or fewer there is no serial.
  std::vector<std::string> parts = utils_.split(reader, " ");
  return parts.size() > 3 ? parts[2] : std::string();
}

std::string VelqorUSBSmartCard::serialOfReader(const std::string& reader) {
  std::string serial = cachedSerial(reader);
  // Only named-serial readers fall back to the name, so an uncached chip or wrapped reader gives
  // an empty serial and is never matched by connect.
  if (serial.empty() && isNamedSerialReader(reader)) serial = serialInName(reader);
  return serial;
}

std::string VelqorUSBSmartCard::readerOfHandle(CardHandle handle) {
  uint32_t protocol = 0;
  std::string reader;
  return statusOfHandle(handle, &protocol, &reader) == 0 ? reader : std::string();
}

int VelqorUSBSmartCard::statusOfHandle(CardHandle handle, uint32_t* protocol, std::string* reader) {
  // Handle 0 gives -103 and a parent's handle gives -108 without asking PC/SC. The outputs are
  // written only on success.
  if (handle == 0) return -103;
  if (fromParent(handle)) return -108;
  uint32_t active = 0;
  std::string name;
  if (api_.status(handle, &active, &name) != platform::pcsc::kSuccess) return -108;
  *protocol = active;
  *reader = name;
  return 0;
}

int VelqorUSBSmartCard::connect(const std::string& serial, CardHandle* handle, uint32_t* protocol) {
  // An empty serial is refused up front, because a reader with no known serial yields empty text
  // and would otherwise match.
  if (serial.empty()) return -106;
  for (const std::string& reader : listReaders(kAllReaders)) {
    // Only the reader whose token has exactly this serial: a name that merely contains the text
    // could belong to another token ("TK1" is inside "TK12").
    if (serialOfReader(reader) != serial) continue;
    logDebug("Connecting smartcard : " + reader);
    bool noContext = false;
    int32_t code = connectReader(reader, handle, protocol, &noContext);
    if (code != platform::pcsc::kSuccess) {
      logError("Connect to smartcard failed : " + std::to_string(code));
      // The card that had this serial is gone from the reader (or cannot be reached): its serial
      // is read afresh next time, so a listing does not report a token that is not there, and a
      // different token put into the reader is not taken for the old one.
      forgetSerial(reader);
      return code;
    }
    return 0;
  }
  // -106 is also returned when no listed reader has this serial.
  return -106;
}

int VelqorUSBSmartCard::openDeviceByReader(const std::string& reader, CardHandle* handle, uint32_t* protocol) {
  logDebug("openDeviceByReader: " + reader);
  bool noContext = false;
  int32_t code = connectReader(reader, handle, protocol, &noContext);
  // A context failure gives -550 and any connect failure gives -101, whereas connect passes the
  // PC/SC code on.
  if (noContext) return -550;
  if (code != platform::pcsc::kSuccess) {
    logError("openDeviceByReader: SCardConnect failed: " + std::to_string(code));
    return -101;
  }
  return 0;
}

int VelqorUSBSmartCard::disconnect(CardHandle handle) {
  if (handle == 0) return 0;
  {
    std::lock_guard<std::mutex> hold(listGuard_);
    leaveParentLocked();
    // A parent's handle is only removed from inherited_ and never disconnected; PC/SC is called
    // after listGuard_ is released.
    if (inherited_.erase(handle) != 0) return 0;  // the parent's connection: it stays the parent's
    connections_.erase(handle);
  }
  api_.disconnect(handle);
  return 0;
}

int VelqorUSBSmartCard::checkCardStatus(CardHandle handle, uint32_t* protocol) {
  std::string reader;
  return statusOfHandle(handle, protocol, &reader);
}

int VelqorUSBSmartCard::beginTransaction(CardHandle handle) {
  if (handle == 0) return -103;
  // A parent's handle gives kInvalidHandle without calling PC/SC.
  if (fromParent(handle)) return platform::pcsc::kInvalidHandle;
  return api_.beginTransaction(handle);
}

int VelqorUSBSmartCard::endTransaction(CardHandle handle) {
  if (handle == 0) return -103;
  if (fromParent(handle)) return platform::pcsc::kInvalidHandle;
  return api_.endTransaction(handle);
}

// A transmit that failed without naming the card as the reason (pcsc-lite answers "not
// transacted" on a handle whose card was pulled and put back): when the reader reports the card
// gone or reset on this handle, that is the reason, and the connection is renewed at once.
int32_t VelqorUSBSmartCard::cardEventOr(CardHandle handle, int32_t code) {
  uint32_t protocol = 0;
  std::string reader;
  int32_t state = api_.status(handle, &protocol, &reader);
  // isTransient tests the return code of the status call itself, so a status call that reports a
  // removed or reset card replaces the transmit's code.
  return isTransient(state) ? state : code;
}

// One exchange with a single reconnect-and-resend after a transient error. The answer holds the
// status word; a failure is returned as the PC/SC code (or -101 for a failed reconnect).
int VelqorUSBSmartCard::exchange(const std::vector<unsigned char>& apdu, std::vector<unsigned char>& answer,
                                 CardHandle handle, uint32_t protocol, const ExchangeTexts& texts) {
  // The buffer is sized before the send and cut to the received length afterwards, so any failure
  // leaves answer empty.
  answer.assign(kAnswerBufferSize, 0);
  if (fromParent(handle)) {
    // Not this process's connection: as if it could not be renewed, so that the caller connects.
    logError(texts.reconnectFailed + "the connection belongs to the parent process");
    answer.clear();
    return -101;
  }
  size_t received = answer.size();
  int32_t code = api_.transmit(handle, protocol, apdu.data(), apdu.size(), answer.data(), &received);
  // A non-transient failure is checked against the card's state, so a card that was pulled out
  // also leads to the reconnect.
  if (code != platform::pcsc::kSuccess && !isTransient(code)) code = cardEventOr(handle, code);
  if (isTransient(code)) {
    logDebug(texts.transientPrefix + std::to_string(code) + texts.transientSuffix);
    uint32_t newProtocol = protocol;
    // The reconnect keeps the same handle, and the protocol it returns is used for the resend.
    // Only one retry is made, whatever the second transmit returns.
    int32_t reconnect = api_.reconnect(handle, &newProtocol);
    if (reconnect != platform::pcsc::kSuccess) {
      logError(texts.reconnectFailed + std::to_string(reconnect));
      return -101;
    }
    // received is reset because the first transmit changed it.
    received = answer.size();
    code = api_.transmit(handle, newProtocol, apdu.data(), apdu.size(), answer.data(), &received);
  }
  answer.resize(code == platform::pcsc::kSuccess ? received : 0);
  return code;
}

int VelqorUSBSmartCard::sendRawApdu(const unsigned char* apdu, int length, unsigned char* response,
                                    int* responseLength, int capacity, CardHandle handle, uint32_t protocol) {
  if (handle == 0) {
    logError("sendRawApdu: invalid card handle");
    return -103;
  }
  // The APDU must have between 1 and kMaxRawApdu bytes and must not be null.
  if (length < 1 || length > kMaxRawApdu || apdu == nullptr) {
    logError("sendRawApdu: invalid APDU length: " + std::to_string(length));
    return -103;
  }
  std::vector<unsigned char> answer;
  static const ExchangeTexts kTexts{"sendRawApdu: transient error (", "), attempting reconnect",
                                   "sendRawApdu: reconnect failed: "};
  int code = exchange(std::vector<unsigned char>(apdu, apdu + length), answer, handle, protocol, kTexts);
  // -101 from a failed reconnect, or from a parent's handle, is passed on so the caller can
  // connect again; every other PC/SC failure becomes -108.
  if (code == -101) return -101;
  if (code != platform::pcsc::kSuccess) {
    logError("sendRawApdu: SCardTransmit failed: " + std::to_string(code));
    return -108;
  }
  // The whole answer is copied, status word included, and the status word is not checked here. If
  // it does not fit capacity, -104 is returned and nothing is copied.
  if (static_cast<int>(answer.size()) > capacity) {
    logError("sendRawApdu: response too large for buffer");
    return -104;
  }
  std::copy(answer.begin(), answer.end(), response);
  *responseLength = static_cast<int>(answer.size());
  return 0;
}

int VelqorUSBSmartCard::transmit(const unsigned char* data, int length, unsigned char* response,
                                 int* responseLength, int capacity, uint8_t command, CardHandle handle,
                                 uint32_t protocol) {
  if (handle == 0) {
    logError("Smartcard handle not found");
    return -103;
  }
  // A length of 0 with null data is allowed, as readSerialNumberSle relies on.
  if (length < 0 || length > kMaxWrappedData || (length > 0 && data == nullptr)) {
    logError("Invalid data length to send to smartcard : " + std::to_string(length));
    return -103;
  }
  // The APDU is the five header bytes, then the two length bytes from intToBytes, then the data;
  // for 3 data bytes that is 5 + 2 + 3 = 10 bytes.
  std::vector<unsigned char> apdu = {0xFF, 0xFF, 0x00, command, 0x00};
  std::vector<unsigned char> lengthBytes = utils_.intToBytes(length, 2);
  apdu.insert(apdu.end(), lengthBytes.begin(), lengthBytes.end());
  if (length > 0) apdu.insert(apdu.end(), data, data + length);

  std::vector<unsigned char> answer;
  static const ExchangeTexts kTexts{"SmartCard transient error (", "), attempting reconnect and retry",
                                   "SmartCard reconnect failed: "};
  int code = exchange(apdu, answer, handle, protocol, kTexts);
  if (code == -101) return -101;
  if (code != platform::pcsc::kSuccess) {
    logError("Data send to smartcard failed : " + std::to_string(code));
    return -108;
  }
  // The answer needs at least the two status-word bytes.
  if (answer.size() < 2) {
    logError("Invalid data received in smartcard");
    return -108;
  }
  uint8_t sw1 = answer[answer.size() - 2];
  uint8_t sw2 = answer[answer.size() - 1];
  if (sw1 != 0x90 || sw2 != 0x00) {
    logError("Error response from device SW1=" + std::to_string(sw1) + " SW2=" + std::to_string(sw2) + " : " +
             utils_.bytesToHex(&answer[answer.size() - 2], 2));
    return statusWordResult(sw1, sw2);
  }
  // The reply is the answer without its status word. If it does not fit capacity, -104 is returned
  // and nothing is copied.
  int replyLength = static_cast<int>(answer.size()) - 2;
  if (replyLength > capacity) return -104;
  std::copy(answer.begin(), answer.begin() + replyLength, response);
  *responseLength = replyLength;
  return 0;
}

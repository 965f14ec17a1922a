#pragma once
// The library's thin layer over PC/SC: lists the readers of our tokens, reads a token's serial
// through its reader, opens and checks card connections and exchanges APDUs (raw ones for the
// card path, wrapped class-FF requests for tokens that present themselves as readers).
#include <cstdint>
#include <sys/types.h>

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "common/Utils.h"
#include "platform/pcsc.h"

using platform::pcsc::CardHandle;

class VelqorUSBSmartCard {
 public:
  // Reader kinds of listReaders: 0 every token reader, 1..8191 USB-token readers, 8192+ chip readers.
  static constexpr uint16_t kAllReaders = 0;
  static constexpr uint16_t kUsbTokenReaders = 1;
  static constexpr uint16_t kChipReaders = 8192;

  static constexpr int kMaxWrappedData = 2044;
  static constexpr int kMaxRawApdu = 2048;
  static constexpr uint8_t kSerialQueryCommand = 0xD5;

  explicit VelqorUSBSmartCard(platform::pcsc::Api& api = platform::pcsc::systemApi());
  virtual ~VelqorUSBSmartCard();
  VelqorUSBSmartCard(const VelqorUSBSmartCard&) = delete;
  VelqorUSBSmartCard& operator=(const VelqorUSBSmartCard&) = delete;

  int establishContext();
  int releaseContext();
  std::vector<std::string> listReaders(uint16_t readerKind);
  std::vector<std::string> getConnectedDevices(uint16_t readerKind, CardHandle lentHandle, uint32_t protocol,
                                               int filter);
  std::string readSerialNumber(const std::string& reader, CardHandle lentHandle, uint32_t protocol);
  std::string readSerialNumberSle(const std::string& reader, CardHandle lentHandle, uint32_t protocol);
  std::vector<std::string> hasUnserializedDevice(uint16_t readerKind);
  int connect(const std::string& serial, CardHandle* handle, uint32_t* protocol);
  int openDeviceByReader(const std::string& reader, CardHandle* handle, uint32_t* protocol);
  int disconnect(CardHandle handle);
  int checkCardStatus(CardHandle handle, uint32_t* protocol);
  // A PC/SC transaction on the handle: 0, -103 for a 0 handle, or the PC/SC code as int32_t.
  int beginTransaction(CardHandle handle);
  int endTransaction(CardHandle handle);
  int sendRawApdu(const unsigned char* apdu, int length, unsigned char* response, int* responseLength,
                  int capacity, CardHandle handle, uint32_t protocol);
  int transmit(const unsigned char* data, int length, unsigned char* response, int* responseLength, int capacity,
               uint8_t command, CardHandle handle, uint32_t protocol);

  // The serial of the token in a reader as this layer knows it: the cached serial, or the one a
  // "Brelvane Scanwork <serial> ..." name carries; empty when unknown.
  std::string serialOfReader(const std::string& reader);
  // Forgets the cached serial of the reader(s) that held this serial: after a failed exchange the
  // card may have gone, and a listing must then read the reader's card afresh.
  void forgetSerialOf(const std::string& serial);
  // After the card's token serial may have been rewritten: the reader's cached serial becomes the
  // one just read from the card, or, when none was read, is forgotten so the next listing asks.
  void renewSerial(const std::string& reader, const std::string& serial);
  // The reader a card handle is connected to; empty when the handle is not usable.
  std::string readerOfHandle(CardHandle handle);
  // A connection this layer made before the process forked: the parent's, never used here (its
  // exchanges fail as a lost connection); the holder forgets it with disconnect and connects anew.
  bool madeBeforeFork(CardHandle handle) { return fromParent(handle); }
  // Both at once (one service round trip): 0 with the protocol and reader, else checkCardStatus's code.
  int statusOfHandle(CardHandle handle, uint32_t* protocol, std::string* reader);

  // Case-insensitive substring test; an empty word is in every name.
  static bool nameContains(const std::string& name, const std::string& word);

 private:
  // Runs one serial query on the reader (through the lent handle, or a connection of its own made
  // for it) under the machine-wide serial-read lock.
  template <typename Query>
  std::string withSerialConnection(const std::string& reader, CardHandle lentHandle, uint32_t protocol,
                                   const char* connectFailedText, Query query);
  // The log texts of one exchange, which differ between raw and wrapped APDUs.
  struct ExchangeTexts {
    std::string transientPrefix;
    std::string transientSuffix;
    std::string reconnectFailed;
  };
  // The handle's card event (removed, reset, no card) when the reader reports one, else the code.
  int32_t cardEventOr(CardHandle handle, int32_t code);
  int exchange(const std::vector<unsigned char>& apdu, std::vector<unsigned char>& answer, CardHandle handle,
               uint32_t protocol, const ExchangeTexts& texts);
  int establishContextLocked();
  void releaseContextLocked();
  // In a forked child: forgets the parent's context and connections without a PC/SC call.
  void leaveParentLocked();
  // A connection this layer made before the process forked (the parent's).
  bool fromParent(CardHandle handle);
  // Connects under the context guard; *noContext tells a context that could not be made (-550).
  int32_t connectReader(const std::string& reader, CardHandle* handle, uint32_t* protocol, bool* noContext);
  // readSerialNumber that also tells whether the chip answered the query with 90 00.
  std::string readSerialNumberAnswer(const std::string& reader, CardHandle lentHandle, uint32_t protocol,
                                     bool* answered);
  std::string serialInName(const std::string& reader);
  std::string cachedSerial(const std::string& reader);
  void cacheSerial(const std::string& reader, const std::string& serial);
  void forgetSerial(const std::string& reader);

  platform::pcsc::Api& api_;
  Utils utils_;
  platform::pcsc::CardContext context_ = 0;  // guarded by listGuard_, as the three below
  // pcsc-lite's context and card handles speak over the process's socket to pcscd, which a forked
  // child shares: the child neither uses nor releases the parent's, it makes its own.
  pid_t owner_;
  std::set<CardHandle> connections_;  // made here by owner_, not yet disconnected
  std::set<CardHandle> inherited_;    // made by the parent before a fork
  std::mutex listGuard_;
  std::mutex cacheGuard_;
  std::map<std::string, std::string> serialCache_;
};

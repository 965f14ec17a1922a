// The virtual chip: the card's side of the chip protocol (serial queries, PACE with generic mapping
// on brainpoolP256r1, AES secure messaging, the applet's file tree with the DeviceInfo file), a test
// fixture written apart from the host code. It sees APDUs only; a door (a vpcd slot of the test bed,
// or a test calling process() directly) carries them. See README.md beside this file for every
// status word and choice the chip makes.
//
// Thread safety: every member takes the chip's own lock, so a test may inspect the chip while a
// door serves it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace velqor::chip {

using Bytes = std::vector<uint8_t>;

// What the chip holds when it starts.
enum class ChipState {
  Blank,        // factory state: no applet, no serial
  Provisioned,  // applet and files made, DeviceInfo written, user password not yet changed
  Ready,        // as Provisioned, with the user password changed (DeviceInfo byte 116 = 1)
  Populated,    // as Ready, with key pairs and certificates
};

const char* chipStateName(ChipState state);
std::optional<ChipState> chipStateFromName(const std::string& name);

// Fault switches, matched by the instruction byte of the command (unset = every command) and
// counted: `remaining` commands are hit (-1 = always), `fired` says how many were.
enum class ChipFaultKind {
  DropChannel,     // the SM channel is gone before the command runs (another process's PACE)
  WrongAnswerMac,  // the answer's DO8E is wrong
  NoStatusObject,  // the answer carries no DO99
  ShortAnswer,     // the answer has `value` bytes (0 or 1) and no status word
  ShortRead,       // READ BINARY gives `value` bytes (default 1) fewer than asked, status 90 00
  Removal,         // the card leaves the reader mid-command, back after `value` ms (0 = stays out)
  Reset,           // the chip resets before the command runs (all volatile state lost)
  WrongPaceToken,  // the chip's authentication token of PACE step 4 is wrong
  Chaining,        // the answer comes in parts of `value` bytes (default 64) behind 61 xx
  StatusWord,      // the command is answered with the status word `value` alone, plain
  WrongCardCryptogram,  // INITIALIZE UPDATE answers a wrong card cryptogram
};

const char* chipFaultName(ChipFaultKind kind);
std::optional<ChipFaultKind> chipFaultFromName(const std::string& name);

struct ChipFault {
  ChipFaultKind kind = ChipFaultKind::DropChannel;
  std::optional<uint8_t> instruction;
  int remaining = 1;
  int value = 0;
};

struct ChipConfig {
  Bytes chipSerial;         // answer of FF FF 00 A1 (any bytes); the PACE password is derived from it
  std::string tokenSerial;  // answer of FF FF 00 A2
  ChipState state = ChipState::Ready;
  Bytes derivationData;           // 16 bytes: PACE key = SHA-256(chipSerial || derivationData)[0..15]
  std::optional<Bytes> paceKey;   // a PACE password key given directly (16 bytes), overriding the derivation
  std::string tokenName = "VelqorKey";
  std::string model = "TR05-CHIP";
  std::string firmwareVersion = "1.0.0";
  uint64_t passwordChangedAtMs = 1767225600000ULL;  // DeviceInfo bytes 100-107 in state Ready
  // PIN 01 (administrator) and 02 (user): reference data = SHA-256(password)[0..15]; without a
  // password a PIN holds the reference data that provisioning writes.
  std::optional<std::string> adminPassword;
  std::optional<std::string> userPassword;
  int pinRetryLimit = 15;  // the chip's own counter, above the host's 8
  // The issuer security domain's SCP03 key set: factory keys (version FF) unless given. The
  // GlobalPlatform test keys 40..4F serve as factory keys by default.
  uint8_t scpKeyVersion = 0xFF;
  Bytes scpEnc = defaultScpKey();
  Bytes scpMac = defaultScpKey();
  Bytes scpDek = defaultScpKey();

  static Bytes defaultScpKey() {
    Bytes key(16);
    for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(0x40 + i);
    return key;
  }
};

// A key pair of the populated state: its credential id (as in the key index file), key reference
// and public key as a SubjectPublicKeyInfo.
struct ChipCredential {
  Bytes id;
  uint8_t keyReference = 0;
  Bytes publicKeyInfo;
  std::string algorithmName;
};

// Randomness of the chip (PACE nonce, ephemeral keys, challenges): fills `length` bytes. The default
// draws from OpenSSL; tests inject fixed bytes to replay worked examples.
using RandomSource = std::function<void(uint8_t* out, size_t length)>;

// Asks the door to pull the card out of the reader after this answer and to put it back after
// `reinsertAfterMs` milliseconds (0 = leave it out).
using RemovalRequest = std::function<void(int reinsertAfterMs)>;

class VirtualChip {
 public:
  explicit VirtualChip(ChipConfig config);
  ~VirtualChip();
  VirtualChip(const VirtualChip&) = delete;
  VirtualChip& operator=(const VirtualChip&) = delete;

  // The answer to reader power-on: 3B 8E 80 01, the historical bytes, TCK.
  static Bytes atr();

  // One command APDU in, the answer (data and status word) out. Never throws.
  Bytes process(const Bytes& apdu);
  // A warm reset and a power-off both drop every volatile state: the PACE channel and its keys,
  // the verified PINs, the selection (back to the applet's root) and a half-read chained answer.
  void reset();
  void powerOff();

  void setRandomSource(RandomSource source);
  void setRemovalRequest(RemovalRequest request);
  void addFault(const ChipFault& fault);
  void clearFaults();
  int faultsFired(ChipFaultKind kind) const;

  // Inspection.
  ChipState state() const;
  bool channelOpen() const;
  Bytes sessionEncKey() const;   // empty without a channel
  Bytes sessionMacKey() const;
  Bytes sendSequenceCounter() const;  // 16 bytes, the value of the last answer
  Bytes paceKey() const;              // the PACE password key the chip holds
  uint16_t currentDirectory() const;  // 3F00 or 2ADF
  uint16_t currentFile() const;       // 0 = no elementary file selected
  std::optional<Bytes> fileContent(uint16_t fileId) const;  // whole content of an elementary file
  bool setFileContent(uint16_t fileId, const Bytes& content);  // overwrites from offset 0
  int commandCount(uint8_t instruction) const;                  // commands received, by instruction
  int paceRuns() const;                                         // PACE channels established
  int pinTriesLeft(uint8_t reference) const;                    // -1 = no such PIN
  bool pinVerified(uint8_t reference) const;                    // on the current channel
  Bytes keyPublicKeyInfo(uint8_t keyReference) const;           // empty without a key
  std::vector<ChipCredential> credentials() const;              // key pairs of the populated state
  uint8_t scpKeyVersion() const;                                // FF factory, 01 after PUT KEY
  Bytes scpKey(int which) const;                                // 0 enc, 1 mac, 2 dek
  bool appletInstalled() const;

 private:
  struct Impl;
  mutable std::mutex mutex_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace velqor::chip

/*
 * Emulates a contactless chip behind a single APDU entry point. VirtualChip forwards every call to
 * Impl under one mutex. Impl::process first applies queued test faults, then handles GET RESPONSE,
 * the serial query, secure-class commands (unwrapped through SecureChannel, executed, then
 * rewrapped) or plain commands, which close any open channel. execute routes by selection and
 * life-cycle state: to the issuer security domain (SCP03 via Scp03SecurityDomain), to the blank
 * applet's creation commands, or to the personalised applet, whose PIN, key and most file commands
 * need the PACE channel. Answers longer than Le, or than a chaining fault allows, are split, and
 * the rest waits in pending for GET RESPONSE.
 */
#include "tests/emulator/chip/VirtualChip.h"

#include <openssl/rand.h>

#include <algorithm>

#include "tests/emulator/chip/ChipCrypto.h"
#include "tests/emulator/chip/ChipDeviceInfo.h"
#include "tests/emulator/chip/ChipFileSystem.h"
#include "tests/emulator/chip/ChipKeys.h"
#include "tests/emulator/chip/ChipPace.h"
#include "tests/emulator/chip/ChipPins.h"
#include "tests/emulator/chip/ChipPopulate.h"
#include "tests/emulator/chip/ChipScp03.h"
#include "tests/emulator/chip/ChipSecureMessaging.h"
#include "tests/support/Hex.h"

namespace velqor::chip {

namespace {

const Bytes kAppletAid = {0xA0, 0x00, 0x00, 0x00, 0x00, 0x3F, 0x00};
// Both AIDs are matched byte for byte against SELECT data; the security domain AID selects the
// same as empty data.
const Bytes kSecurityDomainAid = {0xA0, 0x00, 0x00, 0x01, 0x51, 0x00, 0x00, 0x00};
constexpr uint8_t kInsSelect = 0xA4;
constexpr uint8_t kInsManageEnvironment = 0x22;
constexpr uint8_t kInsGeneralAuthenticate = 0x86;
constexpr uint8_t kInsReadBinary = 0xB0;
constexpr uint8_t kInsUpdateBinary = 0xD6;
constexpr uint8_t kInsGetResponse = 0xC0;
constexpr uint8_t kInsVerify = 0x20;
constexpr uint8_t kInsChangeReference = 0x24;
constexpr uint8_t kInsDeleteKey = 0xE4;
constexpr uint8_t kInsCreate = 0xE0;
constexpr uint8_t kInsLoad = 0xD1;
constexpr uint8_t kInsGenerateKeyPair = 0x46;
constexpr uint8_t kInsPerformOperation = 0x2A;
constexpr uint8_t kInsGetChallenge = 0x84;
constexpr uint8_t kAdminPin = 0x01;
constexpr uint8_t kUserPin = 0x02;
constexpr uint8_t kSecondUserPin = 0x03;
// Longest GET CHALLENGE answer; a larger Ne gets a wrong-length status.
constexpr size_t kLongestChallenge = 1024;
constexpr uint8_t kInsGetData = 0xCA;
// Part size used when a Chaining fault carries no value of its own.
constexpr size_t kDefaultChainPart = 64;

void defaultRandom(uint8_t* out, size_t length) {
  // If RAND_bytes fails, every byte becomes 0x5A, so the caller still gets length bytes.
  if (RAND_bytes(out, static_cast<int>(length)) != 1) std::fill_n(out, length, 0x5A);
}

// Any class FF command goes to serialQuery, whatever is selected and whatever the state.
bool isSerialQuery(const Command& command) { return command.cla == 0xFF; }
// First interindustry or proprietary class with the secure-messaging bits set (header authenticated).
bool isSecureClass(uint8_t cla) { return (cla & 0x60) == 0 && (cla & 0x0C) == 0x0C; }
// Only class 00 counts; a C0 with another class goes on to execute.
bool isGetResponse(const Command& command) { return command.cla == 0x00 && command.ins == kInsGetResponse; }

}  // namespace

// Holds the whole chip state; the VirtualChip methods that reach it all take the same mutex first.
struct VirtualChip::Impl {
  explicit Impl(ChipConfig chipConfig)
      : config(std::move(chipConfig)),
        state(config.state),
        securityDomain(Scp03KeySet{config.scpKeyVersion, config.scpEnc, config.scpMac, config.scpDek}) {
    // A non-blank configured state starts with the applet present, the provisioned files and three
    // PINs; the second user PIN always starts from the initial reference.
    appletInstalled = state != ChipState::Blank;
    // Without a configured key, the PACE key is the first 16 bytes of SHA-256(chip serial followed
    // by derivation data).
    paceKey = config.paceKey ? *config.paceKey : derivePaceKey();
    if (state != ChipState::Blank) {
      files.buildProvisioned();
      files.setContent(kDeviceInfoFile, deviceInfoImage(config, state));
      pins.install(kAdminPin, pinReference(config.adminPassword), config.pinRetryLimit);
      pins.install(kUserPin, pinReference(config.userPassword), config.pinRetryLimit);
      pins.install(kSecondUserPin, kInitialPinReference, config.pinRetryLimit);
    }
    // Populated chips also receive credentials and keys from populate, after the file system has
    // been built.
    if (state == ChipState::Populated) credentials = populate(config, files, keys);
    // Among other things, this leaves the security domain selected only when no applet is
    // installed.
    resetVolatile();
  }

  Bytes derivePaceKey() const {
    Bytes input = config.chipSerial;
    input.insert(input.end(), config.derivationData.begin(), config.derivationData.end());
    Bytes key = crypto::sha256(input);
    key.resize(16);
    return key;
  }

  static Bytes pinReference(const std::optional<std::string>& password) {
    // No password gives the initial reference; otherwise the reference is the first 16 bytes of
    // the password's SHA-256.
    if (!password) return kInitialPinReference;
    Bytes digest = crypto::sha256(Bytes(password->begin(), password->end()));
    digest.resize(16);
    return digest;
  }

  // The channel's end takes what was granted on it.
  void closeChannel() {
    channel.close();
    pins.forgetVerified();
    keys.forgetEnvironment();
  }

  Bytes randomBytes(size_t length) {
    Bytes out(length);
    random(out.data(), length);
    return out;
  }

  void resetVolatile() {
    closeChannel();
    // Everything per-session goes: the channel with its PIN and key grants, any PACE run in
    // progress, untaken GET RESPONSE data, file selection and the SCP03 session.
    pace.abort();
    pending.clear();
    pendingStatus = 0;
    files.resetSelection();
    securityDomain.endSession();
    // The applet is installed with the default-selected privilege.
    securityDomainSelected = !appletInstalled;
  }

  // The first fault of `kind` whose instruction matches; counted.
  std::optional<ChipFault> takeFault(ChipFaultKind kind, uint8_t instruction) {
    for (auto it = faults.begin(); it != faults.end(); ++it) {
      // A fault without an instruction matches every instruction.
      if (it->kind != kind || (it->instruction && *it->instruction != instruction)) continue;
      ChipFault fault = *it;
      // A fault whose remaining count is not positive never runs out; a count of 1 fires once and
      // is then erased. Every firing is counted in fired, including those of faults that never run
      // out.
      if (it->remaining > 0 && --it->remaining == 0) faults.erase(it);
      ++fired[kind];
      return fault;
    }
    return std::nullopt;
  }

  Bytes process(const Bytes& apdu) {
    // Faults match on the raw INS byte, read before parsing so malformed APDUs are counted too; an
    // APDU shorter than two bytes counts as INS 00.
    const uint8_t instruction = apdu.size() >= 2 ? apdu[1] : 0;
    ++commands[instruction];
    // Order matters: removal, short-answer and status-word faults answer at once, while reset and
    // channel-drop faults only change state and processing goes on.
    if (auto fault = takeFault(ChipFaultKind::Removal, instruction)) {
      resetVolatile();
      if (removal) removal(fault->value);
      return {};
    }
    if (auto fault = takeFault(ChipFaultKind::ShortAnswer, instruction)) {
      // A positive value gives the lone byte 90; otherwise the answer is empty.
      return fault->value > 0 ? Bytes{0x90} : Bytes{};
    }
    if (auto fault = takeFault(ChipFaultKind::StatusWord, instruction)) return answer(static_cast<uint16_t>(fault->value));
    if (takeFault(ChipFaultKind::Reset, instruction)) resetVolatile();
    if (takeFault(ChipFaultKind::DropChannel, instruction)) closeChannel();
    // Every command other than GET RESPONSE drops the previous part size, so a Chaining fault
    // governs only one answer and the GET RESPONSEs that follow it.
    if (apdu.size() < 2 || apdu[1] != kInsGetResponse) chainPart = 0;
    if (auto fault = takeFault(ChipFaultKind::Chaining, instruction)) {
      chainPart = fault->value > 0 ? static_cast<size_t>(fault->value) : kDefaultChainPart;
    }

    std::optional<Command> command = parseCommand(apdu);
    if (!command) {
      // A protected command that does not even parse is an SM failure like a wrong MAC.
      if (!apdu.empty() && isSecureClass(apdu[0])) return secureFailure();
      return answer(sw::kWrongLength);
    }
    // GET RESPONSE is answered before pending is cleared; every other command discards data not
    // yet taken.
    if (isGetResponse(*command)) return getResponse(*command);
    pending.clear();
    if (isSerialQuery(*command)) return serialQuery(*command);
    // Secure and plain answers both pass through deliver, so a protected answer can be split too,
    // by the outer command's Ne.
    if (isSecureClass(command->cla)) return deliver(secureCommand(*command), command->ne);
    // A plain command ends the secure channel, as in ICAO secure messaging.
    closeChannel();
    return deliver(execute(*command, false), command->ne);
  }

  Bytes serialQuery(const Command& command) {
    // Only FF FF 00 A1 (chip serial) and FF FF 00 A2 (token serial, empty on a blank chip) give
    // data.
    if (command.ins != 0xFF || command.p1 != 0x00) return answer(sw::kInstructionUnsupported);
    if (command.p2 == 0xA1) return answer(config.chipSerial, sw::kSuccess);
    if (command.p2 == 0xA2) {
      if (state == ChipState::Blank) return answer(sw::kSuccess);
      return answer(Bytes(config.tokenSerial.begin(), config.tokenSerial.end()), sw::kSuccess);
    }
    return answer(sw::kWrongParameters);
  }

  Bytes secureFailure() {
    // Any SM failure ends both the channel and a PACE run in progress, so the host has to run PACE
    // again.
    closeChannel();
    pace.abort();
    return answer(sw::kSmObjectsIncorrect);
  }

  Bytes secureCommand(const Command& outer) {
    std::optional<Command> inner = channel.unwrap(outer);
    if (!inner) return secureFailure();
    Bytes result = execute(*inner, true);
    // The last two bytes of execute's answer are the status word; they are split off so they can
    // go into DO99 and the outer status.
    const uint16_t status = static_cast<uint16_t>(result[result.size() - 2] << 8 | result.back());
    result.resize(result.size() - 2);
    SecureChannel::AnswerFaults faults;
    // These faults are looked up by the outer INS, which the inner command keeps.
    faults.wrongMac = takeFault(ChipFaultKind::WrongAnswerMac, outer.ins).has_value();
    faults.noStatusObject = takeFault(ChipFaultKind::NoStatusObject, outer.ins).has_value();
    return answer(channel.wrap(result, status, faults), status);
  }

  // Sends what the expected length (and a chaining fault) allows; the rest waits for GET RESPONSE.
  Bytes deliver(const Bytes& full, std::optional<size_t> expected) {
    // full ends with SW1 SW2. E.g. 300 data bytes with Ne 256 send 256 bytes with 61 2C and keep
    // 44 pending under the original status.
    Bytes data(full.begin(), full.end() - 2);
    const uint16_t status = static_cast<uint16_t>(full[full.size() - 2] << 8 | full.back());
    // Without Ne the whole answer goes out unless a chaining part is set.
    size_t part = expected.value_or(data.size());
    if (chainPart) part = std::min(part, chainPart);
    if (data.size() <= part) return full;
    pending.assign(data.begin() + static_cast<long>(part), data.end());
    pendingStatus = status;
    data.resize(part);
    return answer(data, moreBytes());
  }

  // 61 xx: what is left, or under a chaining fault the size of the next part.
  uint16_t moreBytes() const {
    size_t next = chainPart ? std::min(chainPart, pending.size()) : pending.size();
    // 256 or more is reported as 61 00.
    return static_cast<uint16_t>(0x6100 | (next >= 256 ? 0 : next));
  }

  Bytes getResponse(const Command& command) {
    if (command.p1 != 0 || command.p2 != 0) return answer(sw::kWrongParameters);
    if (pending.empty()) return answer(sw::kConditionsOfUse);
    // A missing Le is taken as 256; the last part carries the status the original command
    // produced.
    size_t part = std::min(command.ne.value_or(256), pending.size());
    if (chainPart) part = std::min(part, chainPart);
    Bytes data(pending.begin(), pending.begin() + static_cast<long>(part));
    pending.erase(pending.begin(), pending.begin() + static_cast<long>(part));
    return answer(data, pending.empty() ? pendingStatus : moreBytes());
  }

  Bytes execute(const Command& command, bool secure) {
    // SELECT by name with class 00, 04, 08 or 0C is handled first, whatever is selected.
    if (command.ins == kInsSelect && command.p1 == 0x04 && (command.cla & 0xF3) == 0x00) return selectApplication(command);
    if (securityDomainSelected) return securityDomainCommand(command, secure);
    if (!appletInstalled) return answer(sw::kInstructionUnsupported);
    // Installed but still Blank means personalisation, which has its own command set.
    if (state == ChipState::Blank) return creationCommand(command, secure);
    if (command.cla == 0x00 && command.ins == kInsGetData) return getData(command);
    // Class 10 is accepted only for GENERAL AUTHENTICATE; any other chained command gets a
    // chaining error.
    const bool chained = command.cla == 0x10;
    if (command.cla == 0x80) return proprietary(command, secure);
    if (command.cla != 0x00 && !(chained && command.ins == kInsGeneralAuthenticate)) {
      return answer(chained ? sw::kChainingUnsupported : sw::kClassUnsupported);
    }
    switch (command.ins) {
      case kInsVerify: return verify(command, secure);
      case kInsChangeReference: return changeReference(command, secure);
      case kInsDeleteKey:
        // The administrator wipes keys too (the host's zeroization deletes them).
        if (secure && pins.verified(kAdminPin)) return answer(keys.remove(command.data));
        return keyCommand(command, secure, [&] { return answer(keys.remove(command.data)); });
      case kInsGenerateKeyPair:
        // keys.generate returns a complete answer, status included, so it is not passed through
        // answer.
        return keyCommand(command, secure, [&] { return keys.generate(command.p2); });
      case kInsPerformOperation: return performOperation(command, secure);
      case kInsGetChallenge: return getChallenge(command);
      case kInsSelect: return select(command);
      case kInsManageEnvironment: return manageEnvironment(command, secure);
      case kInsGeneralAuthenticate: return generalAuthenticate(command, secure);
      case kInsReadBinary: return readBinary(command, secure);
      case kInsUpdateBinary: return updateBinary(command, secure);
      default: return answer(sw::kInstructionUnsupported);
    }
  }

  // SELECT by name: no name selects the issuer security domain, the applet's AID the applet.
  Bytes selectApplication(const Command& command) {
    // P2 must be 00, 04 or 0C; anything else is refused before the name is looked at.
    if (command.p2 != 0x00 && command.p2 != 0x04 && command.p2 != 0x0C) return answer(sw::kWrongParameters);
    if (command.data.empty() || command.data == kSecurityDomainAid) {
      securityDomainSelected = true;
      securityDomain.endSession();
      return answer(sw::kSuccess);
    }
    // The applet AID finds nothing once the applet is deleted.
    if (command.data != kAppletAid || !appletInstalled) return answer(sw::kNotFound);
    securityDomainSelected = false;
    securityDomain.endSession();
    // Switching to the applet ends any SCP03 session and clears the file selection.
    files.resetSelection();
    return answer(sw::kSuccess);
  }

  Bytes select(const Command& command) {
    if (command.p2 != 0x00 && command.p2 != 0x04 && command.p2 != 0x0C) return answer(sw::kWrongParameters);
    return answer(files.select(command.p1, command.data));
  }

  // The issuer security domain: SCP03 at security level 00, then the card-management commands.
  Bytes securityDomainCommand(const Command& command, bool secure) {
    // Protected commands are refused here; SCP03 runs at security level 00, so its commands arrive
    // plain.
    if (secure) return answer(sw::kClassUnsupported);
    if (command.cla == 0x80 && command.ins == 0x50) {
      const bool wrong = takeFault(ChipFaultKind::WrongCardCryptogram, command.ins).has_value();
      // INITIALIZE UPDATE builds its own answer; a WrongCardCryptogram fault makes it return a bad
      // card cryptogram.
      return securityDomain.initializeUpdate(command, [this](size_t n) { return randomBytes(n); }, wrong);
    }
    if (command.cla == 0x84 && command.ins == 0x82) return answer(securityDomain.externalAuthenticate(command));
    // Apart from the two authentication commands, only 80 D8, E2, E4 and E6 are known, and each
    // one needs a completed EXTERNAL AUTHENTICATE.
    if (command.cla != 0x80 || (command.ins != 0xD8 && command.ins != 0xE2 && command.ins != 0xE4 && command.ins != 0xE6)) {
      return answer(sw::kInstructionUnsupported);
    }
    if (!securityDomain.authenticated()) return answer(sw::kSecurityStatus);
    switch (command.ins) {
      case 0xD8: return answer(securityDomain.putKey(command));
      case 0xE2: return answer(sw::kSuccess);  // configuration data: taken, not interpreted
      case 0xE4: return deleteApplet(command);
      // E6 is the only instruction that reaches default.
      default: return installApplet(command);
    }
  }

  // The chip's identity data (GET DATA 01 14): 01 and four bytes fixed by the chip serial.
  Bytes identity() const {
    // E.g. a digest beginning 12 34 56 78 gives 01 12 34 56 78.
    Bytes digest = crypto::sha256(config.chipSerial);
    Bytes out;
    out.reserve(5);
    out.push_back(0x01);
    out.insert(out.end(), digest.begin(), digest.begin() + 4);
    return out;
  }

  Bytes getData(const Command& command) {
    // Only tag 01 14 exists; any other P1-P2 is answered with reference not found.
    if (command.p1 != 0x01 || command.p2 != 0x14) return answer(sw::kReferenceNotFound);
    return answer(identity(), sw::kSuccess);
  }

  // The applet between INSTALL and finalize: plain commands build its file system, PINs and PACE
  // key; nothing needs a channel or a PIN yet.
  Bytes creationCommand(const Command& command, bool secure) {
    // Protected commands are refused throughout creation.
    if (secure) return answer(sw::kConditionsOfUse);
    // P1-P2 as one value, e.g. P1 02 with P2 00 gives 0x0200.
    const uint16_t p1p2 = static_cast<uint16_t>(command.p1 << 8 | command.p2);
    if (command.cla == 0x00) {
      switch (command.ins) {
        case kInsSelect: return select(command);
        case kInsCreate: return createFile(command);
        case kInsUpdateBinary:
          return answer(files.update(static_cast<size_t>(command.p1) << 8 | command.p2, command.data));
        case kInsReadBinary:
          if (!command.ne) return answer(sw::kWrongLength);
          return files.read(static_cast<size_t>(command.p1) << 8 | command.p2, *command.ne, 0);
        case kInsChangeReference:
          // P2's top bit is masked off before the reference reaches pins.change.
          return answer(pins.change(command.p1, command.p2 & 0x7F, command.data, true));
        case kInsGetData: return getData(command);
        default: return answer(sw::kInstructionUnsupported);
      }
    }
    if (command.cla != 0x80) return answer(sw::kClassUnsupported);
    switch (command.ins) {
      case 0xE1:  // file system initialisation: the master file and the application directory
        // Discards everything, then recreates the master file and the application directory
        // beneath it.
        files.clear();
        files.createDirectory(kMasterFile, 0);
        files.createDirectory(kApplicationDirectory, kMasterFile);
        return answer(sw::kSuccess);
      case kInsCreate:
        // PIN objects: 11 bytes whose first byte is 41, 42 or 43 install PIN 01, 02 or 03 with an
        // empty reference.
        if (p1p2 == 0x0200 && command.data.size() == 11 && command.data[0] >= 0x41 && command.data[0] <= 0x43) {
          pins.install(static_cast<uint8_t>(command.data[0] - 0x40), {}, config.pinRetryLimit);
          return answer(sw::kSuccess);
        }
        // PACE key objects (MRZ 04, CAN 05, public key 06): their values come with 80 D1.
        if (p1p2 == 0x0000 && command.data.size() == 8 && command.data[0] >= 0x04 && command.data[0] <= 0x06) {
          return answer(sw::kSuccess);
        }
        return answer(sw::kWrongData);
      case kInsLoad:
        if (p1p2 == 0x0104) {  // PACE password key: 0F 00 10 and 16 bytes
          // E.g. 0F 00 10 followed by 16 key bytes; byte 1 is not checked.
          if (command.data.size() != 19 || command.data[0] != 0x0F || command.data[2] != 0x10) return answer(sw::kWrongData);
          paceKey.assign(command.data.begin() + 3, command.data.end());
          return answer(sw::kSuccess);
        }
        // The PACE key pair (01 06, 04 00), "Load Object" (0B 00) and the combined file (07 00) are
        // taken and kept out of use: the mapping key of every PACE run is fresh.
        if (p1p2 == 0x0106 || p1p2 == 0x0400 || p1p2 == 0x0B00 || p1p2 == 0x0700) return answer(sw::kSuccess);
        return answer(sw::kWrongParameters);
      case 0x8A: return answer(sw::kSuccess);  // RAM buffer size
      // Finalize moves the state out of Blank, after which creationCommand is no longer reached.
      case 0x44: return finalize();
      default: return answer(sw::kInstructionUnsupported);
    }
  }

  // CREATE FILE from its FCP: 62 { 80 size, 82 01 01, 83 file id, 86 access bytes }.
  Bytes createFile(const Command& command) {
    const Bytes& fcp = command.data;
    // The 62 length byte must cover exactly the rest of the data.
    if (fcp.size() < 2 || fcp[0] != 0x62 || fcp[1] != fcp.size() - 2) return answer(sw::kWrongData);
    std::optional<size_t> size;
    std::optional<uint16_t> id;
    for (size_t at = 2; at + 2 <= fcp.size();) {
      const uint8_t tag = fcp[at];
      const size_t length = fcp[at + 1];
      if (at + 2 + length > fcp.size()) return answer(sw::kWrongData);
      const uint8_t* value = &fcp[at + 2];
      // Only two-byte sizes and ids are taken; other lengths for 80 or 83 leave the value unset,
      // and the presence check below then refuses the FCP.
      if (tag == 0x80 && length == 2) size = static_cast<size_t>(value[0] << 8 | value[1]);
      if (tag == 0x83 && length == 2) id = static_cast<uint16_t>(value[0] << 8 | value[1]);
      if (tag == 0x82 && (length != 1 || value[0] != 0x01)) return answer(sw::kWrongData);
      at += 2 + length;
    }
    if (!size || !id || *size == 0 || *id == kMasterFile || *id == 0) return answer(sw::kWrongData);
    // An id that already holds content, or the application directory's id, is answered with 6A89.
    if (files.content(*id) || *id == kApplicationDirectory) return answer(uint16_t{0x6A89});
    if (files.empty()) return answer(sw::kConditionsOfUse);
    files.createFile(*id, files.currentDirectory(), *size);
    return answer(sw::kSuccess);
  }

  Bytes finalize() {
    std::optional<Bytes> deviceInfo = files.content(kDeviceInfoFile);
    // Byte 116 of the device-info file set to 1 gives Ready; a missing or shorter file, or any
    // other value, gives Provisioned.
    state = deviceInfo && deviceInfo->size() > 116 && (*deviceInfo)[116] == 1 ? ChipState::Ready : ChipState::Provisioned;
    const Bytes id = identity();
    // The token serial becomes BS followed by the hex of the four identity bytes, eight hex
    // digits.
    config.tokenSerial = "BS" + test_hex::toHex(Bytes(id.begin() + 1, id.end()));
    files.resetSelection();
    return answer(sw::kSuccess);
  }

  Bytes deleteApplet(const Command& command) {
    // The data must be exactly 4F, the AID length and the applet AID.
    Bytes expected = {0x4F, static_cast<uint8_t>(kAppletAid.size())};
    expected.insert(expected.end(), kAppletAid.begin(), kAppletAid.end());
    if (command.data != expected) return answer(sw::kReferenceNotFound);
    if (!appletInstalled) return answer(sw::kReferenceNotFound);
    // Deletion wipes files, PINs, keys and credentials and returns the chip to Blank; the SCP03
    // key set is kept.
    appletInstalled = false;
    state = ChipState::Blank;
    files.clear();
    pins.clear();
    keys.clear();
    credentials.clear();
    return answer(sw::kSuccess);
  }

  Bytes installApplet(const Command& command) {
    if (command.p1 != 0x0C || command.p2 != 0x00) return answer(sw::kWrongParameters);
    // The applet AID may sit anywhere in the INSTALL data.
    auto at = std::search(command.data.begin(), command.data.end(), kAppletAid.begin(), kAppletAid.end());
    if (at == command.data.end()) return answer(sw::kWrongData);
    if (appletInstalled) return answer(sw::kConditionsOfUse);
    // Installing only sets the flag: the state stays Blank, and the security domain stays selected
    // until the applet is SELECTed.
    appletInstalled = true;
    return answer(sw::kSuccess);
  }

  Bytes manageEnvironment(const Command& command, bool secure) {
    // MSE:Set AT for PACE is the only environment command allowed without the channel, and it is
    // refused on the channel.
    if (command.p1 == 0xC1 && command.p2 == 0xA4) {
      if (secure) return answer(sw::kConditionsOfUse);
      return answer(pace.setAuthenticationTemplate(command));
    }
    if (!secure) return answer(sw::kSecurityStatus);
    // P1 81 or 41 with P2 B6 sets the signature environment; with P2 B8 it sets the decipher
    // environment.
    if ((command.p1 == 0x81 || command.p1 == 0x41) && command.p2 == 0xB6) {
      return answer(keys.setSignatureEnvironment(command.data));
    }
    if ((command.p1 == 0x81 || command.p1 == 0x41) && command.p2 == 0xB8) {
      return answer(keys.setDecipherEnvironment(command.data));
    }
    return answer(sw::kWrongParameters);
  }

  Bytes verify(const Command& command, bool secure) {
    if (!secure) return answer(sw::kSecurityStatus);
    if (command.p1 != 0x00) return answer(sw::kWrongParameters);
    return answer(pins.verify(command.p2, command.data));
  }

  Bytes changeReference(const Command& command, bool secure) {
    if (!secure) return answer(sw::kSecurityStatus);
    return answer(pins.change(command.p1, command.p2 & 0x7F, command.data, false));
  }

  // Key creation and the private-key operations: on the channel, with the user PIN verified.
  template <typename Run>
  Bytes keyCommand(const Command&, bool secure, Run run) {
    // Both conditions are checked on every call, so a closed channel or a forgotten PIN blocks the
    // key operation.
    if (!secure || !pins.verified(kUserPin)) return answer(sw::kSecurityStatus);
    return run();
  }

  Bytes proprietary(const Command& command, bool secure) {
    if (command.ins == kInsCreate && command.p1 == 0x02 && command.p2 == 0x00) {
      // 80 E0 02 00 creates a key and 80 D1 01 xx loads one, with P2 passed on to keys.load.
      return keyCommand(command, secure, [&] { return answer(keys.create(command.data)); });
    }
    if (command.ins == kInsLoad && command.p1 == 0x01) {
      return keyCommand(command, secure, [&] { return answer(keys.load(command.p2, command.data)); });
    }
    // A wrong P1-P2 for E0 or D1 is a parameter error; any other INS is unsupported.
    return answer(command.ins == kInsCreate || command.ins == kInsLoad ? sw::kWrongParameters
                                                                       : sw::kInstructionUnsupported);
  }

  Bytes performOperation(const Command& command, bool secure) {
    // 9E 9A signs and 80 86 deciphers; both fall under keyCommand's channel and user-PIN rule.
    if (command.p1 == 0x9E && command.p2 == 0x9A) {
      return keyCommand(command, secure, [&] { return keys.sign(command.data); });
    }
    if (command.p1 == 0x80 && command.p2 == 0x86) {
      return keyCommand(command, secure, [&] { return keys.decipher(command.data); });
    }
    return answer(sw::kWrongParameters);
  }

  Bytes getChallenge(const Command& command) {
    if (command.p1 != 0x00 || command.p2 != 0x00) return answer(sw::kWrongParameters);
    // Ne must be present and at most 1024, and the command must carry no data.
    if (!command.ne || *command.ne > kLongestChallenge || !command.data.empty()) return answer(sw::kWrongLength);
    return answer(randomBytes(*command.ne), sw::kSuccess);
  }

  Bytes generalAuthenticate(const Command& command, bool secure) {
    if (secure) return answer(sw::kConditionsOfUse);
    std::optional<PaceResponder::SessionKeys> established;
    // Class 00 marks the last, unchained step. The fault is taken only on that step and only while
    // a PACE run is armed, so otherwise it is not consumed.
    const bool lastStep = command.cla == 0x00;
    const bool wrongToken = lastStep && pace.armed() && takeFault(ChipFaultKind::WrongPaceToken, command.ins);
    Bytes result = pace.generalAuthenticate(command, paceKey, [this](size_t n) { return randomBytes(n); },
                                            wrongToken, established);
    // On success a new channel with a zero counter replaces the old one, and the application
    // directory is selected.
    if (established) {
      channel = SecureChannel(established->enc, established->mac);
      files.selectApplicationDirectory();
      ++paceRuns;
    }
    return result;
  }

  // Files other than EF.CardAccess open only on the secure channel.
  bool mayAccess(bool secure) const { return secure || files.currentFile() == kCardAccess; }

  Bytes readBinary(const Command& command, bool secure) {
    if (!command.data.empty() || !command.ne) return answer(sw::kWrongLength);
    if (!mayAccess(secure)) return answer(sw::kSecurityStatus);
    size_t shortBy = 0;
    // Short reads apply only while a file is selected; with none selected the fault is not
    // consumed.
    if (files.currentFile() != 0) {
      if (auto fault = takeFault(ChipFaultKind::ShortRead, command.ins)) shortBy = fault->value > 0 ? fault->value : 1;
    }
    return files.read(static_cast<size_t>(command.p1) << 8 | command.p2, *command.ne, shortBy);
  }

  Bytes updateBinary(const Command& command, bool secure) {
    if (!secure) return answer(sw::kSecurityStatus);
    return answer(files.update(static_cast<size_t>(command.p1) << 8 | command.p2, command.data));
  }

  ChipConfig config;
  ChipState state;
  Bytes paceKey;
  ChipFileSystem files;
  ChipPins pins;
  ChipKeys keys;
  std::vector<ChipCredential> credentials;
  SecureChannel channel;
  PaceResponder pace;
  Scp03SecurityDomain securityDomain;
  bool appletInstalled = false;
  bool securityDomainSelected = false;
  // setRandomSource replaces this source, and an empty source restores it.
  RandomSource random = defaultRandom;
  RemovalRequest removal;
  std::vector<ChipFault> faults;
  // Per fault kind and per INS counts for tests; resetVolatile clears neither.
  std::map<ChipFaultKind, int> fired;
  std::map<uint8_t, int> commands;
  int paceRuns = 0;
  // pending holds the undelivered tail of the last answer, and pendingStatus holds that answer's
  // final status word.
  Bytes pending;
  uint16_t pendingStatus = 0;
  // 0 means no part limit.
  size_t chainPart = 0;
};

VirtualChip::VirtualChip(ChipConfig config) : impl_(std::make_unique<Impl>(std::move(config))) {}
VirtualChip::~VirtualChip() = default;

Bytes VirtualChip::atr() {
  Bytes atr = {0x3B, 0x8E, 0x80, 0x01, 0x54, 0x52, 0x05, 0x58, 0x58, 0x58,
               0x5F, 0x44, 0x53, 0x43, 0x5F, 0x4B, 0x45, 0x59};
  // The check byte is the XOR of every byte after the first, appended last.
  uint8_t check = 0;
  for (size_t i = 1; i < atr.size(); ++i) check ^= atr[i];
  atr.push_back(check);
  return atr;
}

Bytes VirtualChip::process(const Bytes& apdu) {
  // Every public call takes the same mutex, so APDUs and inspections from different threads never
  // interleave inside Impl.
  std::lock_guard<std::mutex> hold(mutex_);
  return impl_->process(apdu);
}

void VirtualChip::reset() {
  std::lock_guard<std::mutex> hold(mutex_);
  impl_->resetVolatile();
}

// Powering off clears exactly what reset clears; the chip's persistent data stays for the next
// use.
void VirtualChip::powerOff() {
  std::lock_guard<std::mutex> hold(mutex_);
  impl_->resetVolatile();
}

void VirtualChip::setRandomSource(RandomSource source) {
  std::lock_guard<std::mutex> hold(mutex_);
  // An empty source reverts to defaultRandom.
  impl_->random = source ? std::move(source) : RandomSource(defaultRandom);
}

void VirtualChip::setRemovalRequest(RemovalRequest request) {
  std::lock_guard<std::mutex> hold(mutex_);
  impl_->removal = std::move(request);
}

void VirtualChip::addFault(const ChipFault& fault) {
  std::lock_guard<std::mutex> hold(mutex_);
  impl_->faults.push_back(fault);
}

void VirtualChip::clearFaults() {
  std::lock_guard<std::mutex> hold(mutex_);
  impl_->faults.clear();
}

int VirtualChip::faultsFired(ChipFaultKind kind) const {
  std::lock_guard<std::mutex> hold(mutex_);
  auto found = impl_->fired.find(kind);
  return found == impl_->fired.end() ? 0 : found->second;
}

ChipState VirtualChip::state() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return impl_->state;
}

bool VirtualChip::channelOpen() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return impl_->channel.open();
}

Bytes VirtualChip::sessionEncKey() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return impl_->channel.encKey();
}

Bytes VirtualChip::sessionMacKey() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return impl_->channel.macKey();
}

Bytes VirtualChip::sendSequenceCounter() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return impl_->channel.counter();
}

Bytes VirtualChip::paceKey() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return impl_->paceKey;
}

uint16_t VirtualChip::currentDirectory() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return impl_->files.currentDirectory();
}

uint16_t VirtualChip::currentFile() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return impl_->files.currentFile();
}

std::optional<Bytes> VirtualChip::fileContent(uint16_t fileId) const {
  std::lock_guard<std::mutex> hold(mutex_);
  return impl_->files.content(fileId);
}

bool VirtualChip::setFileContent(uint16_t fileId, const Bytes& content) {
  std::lock_guard<std::mutex> hold(mutex_);
  return impl_->files.setContent(fileId, content);
}

int VirtualChip::commandCount(uint8_t instruction) const {
  std::lock_guard<std::mutex> hold(mutex_);
  auto found = impl_->commands.find(instruction);
  return found == impl_->commands.end() ? 0 : found->second;
}

int VirtualChip::paceRuns() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return impl_->paceRuns;
}

uint8_t VirtualChip::scpKeyVersion() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return impl_->securityDomain.keys().version;
}

Bytes VirtualChip::scpKey(int which) const {
  std::lock_guard<std::mutex> hold(mutex_);
  const Scp03KeySet& keys = impl_->securityDomain.keys();
  // 0 selects enc, 1 selects mac, and any other value selects dek.
  return which == 0 ? keys.enc : which == 1 ? keys.mac : keys.dek;
}

bool VirtualChip::appletInstalled() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return impl_->appletInstalled;
}

int VirtualChip::pinTriesLeft(uint8_t reference) const {
  std::lock_guard<std::mutex> hold(mutex_);
  return impl_->pins.triesLeft(reference);
}

bool VirtualChip::pinVerified(uint8_t reference) const {
  std::lock_guard<std::mutex> hold(mutex_);
  return impl_->pins.verified(reference);
}

Bytes VirtualChip::keyPublicKeyInfo(uint8_t keyReference) const {
  std::lock_guard<std::mutex> hold(mutex_);
  return impl_->keys.publicKeyInfo(keyReference);
}

std::vector<ChipCredential> VirtualChip::credentials() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return impl_->credentials;
}

}  // namespace velqor::chip

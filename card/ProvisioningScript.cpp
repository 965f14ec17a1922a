// The provisioning script's frame (trace, counting, failure) and its steps 3 to 13; the SCP03
// steps are in ProvisioningScp03.cpp.
#include "card/ProvisioningScript.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstdio>

#include "common/Logging.h"
#include "crypto/CryptoHash.h"

namespace provisioning {
namespace {

// The algorithm identifier handed to CryptoHash::generateHash for the PACE key digest.
constexpr int kSha256 = 3;
// Commands that carry secrets pass this as shownLength, so the trace shows only these five bytes.
constexpr size_t kShortHeader = 5;     // CLA INS P1 P2 Lc
constexpr uint16_t kMasterFile = 0x3F00;
constexpr uint16_t kApplicationDirectory = 0x2ADF;

// Commands are written as the chip's documentation lists them: hex pairs, blanks between.
Bytes hex(const char* text) {
  std::string digits;
  for (const char* p = text; *p != '\0'; ++p) {
    if (*p != ' ') digits += *p;
  }
  Bytes out;
  for (size_t i = 0; i + 1 < digits.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// Builds the head, `zeros` zero bytes, the middle, then `moreZeros` zero bytes. For Init File
// System that is 20 + 15 + 6 + 12 = 53 bytes: five header bytes and the 48 (0x30) data bytes the
// header announces.
Bytes withZeros(const char* head, size_t zeros, const char* middle = "", size_t moreZeros = 0) {
  Bytes out = hex(head);
  out.insert(out.end(), zeros, 0x00);
  Bytes rest = hex(middle);
  out.insert(out.end(), rest.begin(), rest.end());
  out.insert(out.end(), moreZeros, 0x00);
  return out;
}

// P1 is 01 for the master file and the application directory, and 02 for every other id. The id
// follows big-endian after an Lc of 02, so 0xC011 gives 00 A4 02 00 02 C0 11.
Bytes selectFile(uint16_t fileId) {
  uint8_t p1 = (fileId == kMasterFile || fileId == kApplicationDirectory) ? 0x01 : 0x02;
  return {0x00, 0xA4, p1, 0x00, 0x02, static_cast<uint8_t>(fileId >> 8), static_cast<uint8_t>(fileId)};
}

// A 23-byte command: five header bytes and 18 (0x12) data bytes. The data hold the size and the id
// big-endian and the access byte three times; a size of 4096 is written 10 00.
Bytes createElementaryFile(uint16_t fileId, uint16_t size, uint8_t access) {
  return {0x00, 0xE0, 0x00, 0x00, 0x12, 0x62, 0x10, 0x80, 0x02, static_cast<uint8_t>(size >> 8),
          static_cast<uint8_t>(size), 0x82, 0x01, 0x01, 0x83, 0x02, static_cast<uint8_t>(fileId >> 8),
          static_cast<uint8_t>(fileId), 0x86, 0x03, access, access, access};
}

// Takes 'E' when the top nibble is E, else 'F', then the low twelve bits as three hex digits.
// Every id this file passes starts with E or F, so the name reads as the id itself: 0xF00A gives
// "F00A".
std::string fileName(const char* prefix, uint16_t fileId) {
  char name[64];
  std::snprintf(name, sizeof name, "%s%c%03X", prefix, (fileId >> 12) == 0xE ? 'E' : 'F', fileId & 0x0FFF);
  return name;
}

// Reads the last two bytes big-endian, so an answer ending 6A 82 gives 0x6A82. It is only called
// after transmitWithTrace has checked for at least two bytes.
uint16_t statusOf(const Bytes& answer) {
  return static_cast<uint16_t>((answer[answer.size() - 2] << 8) | answer[answer.size() - 1]);
}

// Printable ASCII (0x20 to 0x7E) is kept as text. A single byte outside that range turns the whole
// serial into hex.
std::string serialAsText(const Bytes& serial) {
  for (uint8_t b : serial) {
    if (b < 0x20 || b > 0x7E) return toHex(serial);
  }
  return std::string(serial.begin(), serial.end());
}

}  // namespace

P71ProvisionScript::P71ProvisionScript(VelqorUSBSmartCard& card, CardHandle handle, uint32_t protocol,
                                       const P71ProvisionConfig& config, ProvisionProgress progress,
                                       RandomSource random)
    : card_(card),
      handle_(handle),
      protocol_(protocol),
      config_(config),
      progress_(std::move(progress)),
      random_(std::move(random)) {
  // The factory set is added first so authenticate tries it first. Each set holds its own copies
  // of the keys, which the destructor wipes.
  keySets_.push_back({"FactoryMAC", key(KeyFields::kFactoryMac), key(KeyFields::kFactoryDek)});
  keySets_.push_back({"VelqorMAC", key(KeyFields::kMac), key(KeyFields::kDek)});
}

P71ProvisionScript::~P71ProvisionScript() {
  for (KeySet& set : keySets_) {
    OPENSSL_cleanse(set.macKey.data(), set.macKey.size());
    OPENSSL_cleanse(set.dek.data(), set.dek.size());
  }
}

// Copies `length` bytes of keyMaterial starting at `offset`. Offset plus length must stay within
// the 192 key bytes; the largest use (kPacePublicY, 160 + 32) reaches that limit exactly.
Bytes P71ProvisionScript::key(size_t offset, size_t length) const {
  return Bytes(config_.keyMaterial + offset, config_.keyMaterial + offset + length);
}

void P71ProvisionScript::reportProgress(const std::string& line, const std::string& kind) {
  // The callback sees the line before the log does; an empty callback is skipped.
  if (progress_) progress_(line, kind);
  if (kind == "error") {
    logError("P71Provision: " + line);
  } else {
    logDebug("P71Provision: " + line);
  }
}

// Sends exactly as transmitWithTrace does, but leaves the outgoing trace and every error message
// to the caller, which names the step itself.
bool P71ProvisionScript::exchangeTraced(const Bytes& command, Bytes* answer) {
  unsigned char buffer[kAnswerBufferSize];
  // length goes in as the buffer size and comes back as the length of the answer.
  int length = static_cast<int>(sizeof buffer);
  int code = card_.sendRawApdu(command.data(), static_cast<int>(command.size()), buffer, &length,
                               static_cast<int>(sizeof buffer), handle_, protocol_);
  // A transport error or an answer without a status word returns false and leaves answer
  // untouched.
  if (code != 0 || length < 2) return false;
  answer->assign(buffer, buffer + length);
  reportProgress("  RESP << " + toHex(*answer) + "  (SW: " + toHex(answer->data() + answer->size() - 2, 2) + ")",
                 "info");
  return true;
}

bool P71ProvisionScript::transmitWithTrace(const Bytes& command, uint16_t expectedStatus, Bytes* answer,
                                           const std::string& stepName, size_t shownLength) {
  // With the default kShowAll, the min keeps the whole command. A 21-byte PIN change with
  // shownLength 5 is traced as its five header bytes followed by " <16 bytes redacted>".
  std::string shown = toHex(command.data(), std::min(shownLength, command.size()));
  if (shownLength < command.size()) shown += " <" + std::to_string(command.size() - shownLength) + " bytes redacted>";
  reportProgress("  APDU >> " + shown, "apdu");

  unsigned char buffer[kAnswerBufferSize];
  int length = static_cast<int>(sizeof buffer);
  int code = card_.sendRawApdu(command.data(), static_cast<int>(command.size()), buffer, &length,
                               static_cast<int>(sizeof buffer), handle_, protocol_);
  if (code != 0) {
    reportProgress(stepName + " send failed (ret=" + std::to_string(code) + ")", "error");
    return false;
  }
  if (length < 2) {
    reportProgress(stepName + " response too short", "error");
    return false;
  }
  // The answer is stored before the status check, so callers can read it even when the step fails.
  answer->assign(buffer, buffer + length);
  std::string status = toHex(answer->data() + answer->size() - 2, 2);
  reportProgress("  RESP << " + toHex(*answer) + "  (SW: " + status + ")", "info");
  // kAnyStatus (0) turns the check off; any other value must match the status word exactly.
  if (expectedStatus != kAnyStatus && statusOf(*answer) != expectedStatus) {
    reportProgress(stepName + " FAILED (SW: " + status + ")", "error");
    return false;
  }
  reportProgress(stepName + " OK", "success");
  return true;
}

bool P71ProvisionScript::fail(const std::string& failureText) {
  result_.errorMessage = failureText;
  // Set to 1 rather than counted up, because the first failing command ends the script.
  result_.commandsFailed = 1;
  return false;
}

bool P71ProvisionScript::runCommand(const std::string& stepName, const Bytes& command, const std::string& failureText,
                                    uint16_t expectedStatus, size_t shownLength) {
  Bytes answer;
  if (!transmitWithTrace(command, expectedStatus, &answer, stepName, shownLength)) return fail(failureText);
  // Only commands that got their expected status are counted.
  ++result_.commandsExecuted;
  return true;
}

P71ProvisionResult P71ProvisionScript::run() {
  // Cleared first, so every run starts with zero counts and no message.
  result_ = P71ProvisionResult{};
  // The && chain stops at the first step that returns false. That step's errorMessage is returned
  // as it stands, with success still false.
  bool reachedEnd = authenticate() && replaceFactoryKeys() && configureSecurityDomain() && installApplet() &&
                    initFileSystem() && setUpPaceFiles() && personalisePace() && createComboFile() && createPins() &&
                    createStorageFiles() && writeDeviceInfo() && finalize();
  if (!reachedEnd) return result_;
  // Step 13 cannot fail the run: a missing serial only draws a warning.
  readSerialNumbers();
  result_.success = true;
  reportProgress("========== P71 Provision Complete ==========", "header");
  reportProgress("Commands executed: " + std::to_string(result_.commandsExecuted) +
                     ", Failed: " + std::to_string(result_.commandsFailed),
                 "success");
  return result_;
}

bool P71ProvisionScript::configureSecurityDomain() {
  reportProgress("STEP 3: GP Configuration", "header");
  // The three commands run in this order. Delete Applet accepts any status word, but a send
  // failure or a too-short answer still stops the script.
  return runCommand("Enable RSA keypair", hex("80 E2 88 00 08 DF 2B 05 10 8B 02 10 00"), "Enable RSA keypair") &&
         // The applet may not be there yet: whatever the chip answers, the script goes on.
         runCommand("Delete Applet", hex("80 E4 00 00 09 4F 07 A0 00 00 00 00 3F 00 00"), "Delete Applet", kAnyStatus) &&
         runCommand("Disable FIPS", hex("80 E2 88 00 08 DF 2B 05 10 8A 02 00 00"), "Disable FIPS");
}

bool P71ProvisionScript::installApplet() {
  reportProgress("STEP 4: Install & Select Applet", "header");
  // Both commands must answer 90 00, and the select is sent only after the install succeeded.
  return runCommand("Install Applet",
                    hex("80 E6 0C 00 2F 0F A0 00 00 03 96 54 53 00 00 00 01 05 00 00 00 10 A0 00 00 03 96 54 53 00 00 00 "
                        "01 05 00 00 00 00 07 A0 00 00 00 00 3F 00 01 04 02 C9 00 00"),
                    "Install Applet") &&
         runCommand("Select Applet", hex("00 A4 04 00 07 A0 00 00 00 00 3F 00 00"), "Select Applet");
}

bool P71ProvisionScript::initFileSystem() {
  reportProgress("STEP 5: Init File System", "header");
  // Select MF is built by selectFile with P1 01 and ends the step.
  return runCommand("Init File System", withZeros("80 E1 00 00 30 3B 08 14 00 01 0F 00 00 00 00 3F 00 00 00 FF", 15, "2A DF 3F 00 7E 81", 12),
                    "Init File System") &&
         runCommand("Select MF", selectFile(kMasterFile), "Select MF failed");
}

bool P71ProvisionScript::setUpPaceFiles() {
  reportProgress("STEP 6: PACE DG Setup", "header");
  // EF.CardAccess is created with a size of 00 16 (22 bytes). The write at the end of the step
  // carries exactly 22 (0x16) data bytes, so it fills the file.
  return runCommand("Create EF.CardAccess", hex("00 E0 00 00 12 62 10 80 02 00 16 82 01 01 83 02 01 1C 86 03 00 FF FF"),
                    "Create EF.CardAccess") &&
         runCommand("Create PACE MRZ Key", hex("80 E0 00 00 08 04 0F 00 80 FF FF FF 00"), "Create PACE MRZ Key") &&
         runCommand("Create PACE CAN Key", hex("80 E0 00 00 08 05 0F 00 80 FF FF FF 00"), "Create PACE CAN Key") &&
         runCommand("Create PACE Public Key", hex("80 E0 00 00 08 06 0C 01 00 00 FF FF 00"), "Create PACE Public Key") &&
         runCommand("Select MF", selectFile(kMasterFile), "Select MF failed") &&
         runCommand("Select EF.CardAccess", hex("00 A4 02 0C 02 01 1C 00"), "Select EF.CardAccess") &&
         runCommand("Write EF.CardAccess", hex("00 D6 00 00 16 31 14 30 12 06 0A 04 00 7F 00 07 02 02 04 02 02 02 01 02 02 01 0D"),
                    "Write EF.CardAccess");
}

bool P71ProvisionScript::personalisePace() {
  reportProgress("STEP 7: PACE Key Personalization", "header");
  reportProgress("  Reading mcxSerialNumber for PACE key derivation...", "info");
  const std::string readFailure = "PACE_Key_Update: cannot read mcxSerialNumber";
  Bytes answer;
  // When this read fails, transmitWithTrace has already reported why; only the result's failure
  // text is set here.
  if (!transmitWithTrace(hex("FF FF 00 A1 00"), kStatusOk, &answer, "Read mcxSerialNumber")) return fail(readFailure);
  if (answer.size() <= 2) {
    // The trace called the read good: say why the step still fails.
    reportProgress(readFailure, "error");
    return fail(readFailure);
  }
  // The serial is the answer without its status word.
  Bytes serial(answer.begin(), answer.end() - 2);
  reportProgress("  mcxSerialNumber: " + toHex(serial), "info");

  // The PACE key is the first 16 bytes of SHA-256 over the serial followed by the 16-byte
  // derivation key at KeyFields::kPaceDerivation. Each chip with a different serial therefore gets
  // its own key.
  Bytes input = serial;
  Bytes derivation = key(KeyFields::kPaceDerivation);
  input.insert(input.end(), derivation.begin(), derivation.end());
  unsigned char digest[64];
  uint32_t digestLength = 0;
  int32_t code = CryptoHash().generateHash(kSha256, input.data(), static_cast<uint32_t>(input.size()), digest,
                                           sizeof digest, &digestLength);
  // Both buffers that hold the derivation key are wiped before the hash result is checked, so
  // every path clears them.
  OPENSSL_cleanse(input.data(), input.size());
  OPENSSL_cleanse(derivation.data(), derivation.size());
  if (code != 0 || digestLength < 16) {
    reportProgress("  derivePACEkey failed", "error");
    return fail("PACE_Key_Update failed");
  }
  reportProgress("  derivePACEkey: <16 bytes redacted>", "success");

  // Lc 0x13 (19) covers three fixed bytes and the 16 key bytes. Only the five header bytes appear
  // in the trace.
  Bytes keyUpdate = {0x80, 0xD1, 0x01, 0x04, 0x13, 0x0F, 0x00, 0x10};
  keyUpdate.insert(keyUpdate.end(), digest, digest + 16);
  // The whole digest buffer is wiped once its first 16 bytes are in the command.
  OPENSSL_cleanse(digest, sizeof digest);
  bool written = runCommand("PACE_Key_Update", keyUpdate, "PACE_Key_Update failed", kStatusOk, kShortHeader);
  OPENSSL_cleanse(keyUpdate.data(), keyUpdate.size());
  if (!written) return false;
  // The serial is recorded in the result only after the derived key has been written.
  result_.chipSerialNumber = serialAsText(serial);

  // Reads 32 bytes from KeyFields::kPacePrivate. The 245-byte command is traced with its header
  // only and wiped after sending, whatever the outcome.
  Bytes privateKeyUpdate = buildPacePrivateKeyUpdate(config_.keyMaterial + KeyFields::kPacePrivate);
  written = runCommand("PACE_privateKeyUpdate", privateKeyUpdate, "PACE_privateKeyUpdate failed", kStatusOk,
                       kShortHeader);
  OPENSSL_cleanse(privateKeyUpdate.data(), privateKeyUpdate.size());
  // Load Object is sent only after the private key was written.
  if (!written || !runCommand("Load Object", hex("80 D1 0B 00 04 80 02 21 4D"), "Load Object")) return false;

  // Lc 0x41 (65) counts the 04 prefix, the 32-byte X and the 32-byte Y from the key material. This
  // command is traced in full.
  Bytes publicKeyUpdate = {0x80, 0xD1, 0x04, 0x00, 0x41, 0x04};
  Bytes x = key(KeyFields::kPacePublicX, 32);
  Bytes y = key(KeyFields::kPacePublicY, 32);
  publicKeyUpdate.insert(publicKeyUpdate.end(), x.begin(), x.end());
  publicKeyUpdate.insert(publicKeyUpdate.end(), y.begin(), y.end());
  return runCommand("PACE_publicKeyUpdate", publicKeyUpdate, "PACE_publicKeyUpdate failed");
}

bool P71ProvisionScript::createComboFile() {
  reportProgress("STEP 8: COMBO File", "header");
  // EF.COMBO is created with a size of 00 10 (16 bytes). Update COMBO is 9 bytes plus 12 zeros, 21
  // in all: five header bytes and 16 (0x10) data bytes, written after C011 is selected.
  return runCommand("Create EF 011E", createElementaryFile(0x011E, 4096, 0x00), "Create EF 011E") &&
         runCommand("Create EF.COMBO", hex("00 E0 00 00 15 62 13 80 02 00 10 82 01 01 83 02 C0 11 86 06 00 FF FF 00 FF FF"),
                    "Create EF.COMBO") &&
         runCommand("Select C011", selectFile(0xC011), "Select C011 failed") &&
         runCommand("Update COMBO", withZeros("00 D6 00 00 10 00 0E 00 0C", 12), "Update COMBO") &&
         runCommand("Init EF.COMBO", hex("80 D1 07 00 02 C0 11"), "Init EF.COMBO");
}

bool P71ProvisionScript::createPins() {
  reportProgress("STEP 9: ADF & PINs", "header");
  struct Pin {
    const char* createName;
    const char* create;
    const char* changeName;
    uint8_t reference;
  };
  // The reference byte of each entry becomes P2 of its 00 24 command, which gives all three PINs
  // the same reference data.
  static const Pin kPins[] = {
      {"Create Admin PIN", "80 E0 02 00 0B 41 00 00 60 10 11 11 10 11 11 8F", "Change Admin PIN", 0x81},
      {"Create Primary User PIN", "80 E0 02 00 0B 42 00 00 20 10 B0 B0 10 B0 B0 8F", "Change Primary User PIN", 0x82},
      {"Create Secondary User PIN", "80 E0 02 00 0B 43 00 00 20 10 B0 B0 10 B0 B0 8F", "Change Secondary User PIN", 0x83},
  };
  // The ADF is selected once, and all three PINs are created after that select.
  if (!runCommand("Select ADF", selectFile(kApplicationDirectory), "Select ADF failed")) return false;
  for (const Pin& pin : kPins) {
    // Lc 0x10 matches the 16 bytes of initialPinReference. begin and end come from the same static
    // object, so the range is valid.
    Bytes change = {0x00, 0x24, 0x01, pin.reference, 0x10};
    change.insert(change.end(), initialPinReference().begin(), initialPinReference().end());
    // Each PIN is created and then changed before the next one starts. The change is traced with
    // its header only, and any failure ends the step.
    if (!runCommand(pin.createName, hex(pin.create), pin.createName) ||
        !runCommand(pin.changeName, change, pin.changeName, kStatusOk, kShortHeader)) {
      return false;
    }
  }
  return runCommand("Resize RAM Buffer", hex("80 8A 00 00 02 06 00"), "Resize RAM Buffer");
}

bool P71ProvisionScript::createStorageFiles() {
  reportProgress("STEP 10: Storage Files", "header");
  // Creates a file with the given access byte and then selects it; its name comes from
  // fileName("", id), e.g. "E000".
  auto createAndSelect = [this](const char* createName, uint16_t fileId, uint16_t size, uint8_t access) {
    std::string id = fileName("", fileId);
    return runCommand(std::string(createName) + " " + id, createElementaryFile(fileId, size, access),
                      "Create " + id + " failed") &&
           runCommand("Select " + id, selectFile(fileId), "Select " + id + " failed");
  };
  // Creates a file with access byte 0x10 and does not select it; an empty failure text falls back
  // to the step name.
  auto create = [this](const char* prefix, uint16_t fileId, uint16_t size, const std::string& failure = "") {
    std::string name = fileName(prefix, fileId);
    return runCommand(name, createElementaryFile(fileId, size, 0x10), failure.empty() ? name : failure);
  };
  if (!createAndSelect("Create CertInfo", 0xE000, 4096, 0x10)) return false;
  // Ten certificate files, F000 to F009, of 4096 bytes each.
  for (uint16_t id = 0xF000; id <= 0xF009; ++id) {
    if (!create("Create Cert ", id, 4096, "Create " + fileName("", id) + " failed")) return false;
  }
  if (!createAndSelect("Create KeyIdInfo", 0xE001, 5120, 0x10) ||
      !createAndSelect("Create UserData", 0xE008, 64752, 0xB1)) {
    return false;
  }
  // E003 to E006 get 4096 bytes; E007 gets 6144.
  for (uint16_t id = 0xE003; id <= 0xE007; ++id) {
    if (!create("Create Device ", id, id == 0xE007 ? 6144 : 4096)) return false;
  }
  // The five files are selected one by one after all of them exist.
  for (uint16_t id = 0xE003; id <= 0xE007; ++id) {
    std::string name = fileName("Select ", id);
    if (!runCommand(name, selectFile(id), name)) return false;
  }
  // Ten public-key files, F00A to F013, of 1024 bytes each.
  for (uint16_t id = 0xF00A; id <= 0xF013; ++id) {
    if (!create("Create PubKey ", id, 1024)) return false;
  }
  // DeviceInfo is created last and left selected. writeDeviceInfo's command names no file, so it
  // depends on E002 being the current file.
  return createAndSelect("Create DeviceInfo", 0xE002, 4096, 0x00);
}

bool P71ProvisionScript::writeDeviceInfo() {
  reportProgress("STEP 11: UpdateDeviceInfo", "header");
  Bytes image = buildDeviceInfoImage(config_);
  // Extended length: a zero byte, then the length in two bytes big-endian. For the 376-byte image
  // that is 00 01 78, followed by the image.
  Bytes command = {0x00, 0xD6, 0x00, 0x00, 0x00, static_cast<uint8_t>(image.size() >> 8),
                   static_cast<uint8_t>(image.size())};
  command.insert(command.end(), image.begin(), image.end());
  return runCommand("UpdateDeviceInfo", command, "UpdateDeviceInfo failed");
}

bool P71ProvisionScript::finalize() {
  reportProgress("STEP 12: Finalize", "header");
  return runCommand("Finalize File System", hex("80 44 00 03 00"), "Finalize File System");
}

void P71ProvisionScript::readSerialNumbers() {
  reportProgress("STEP 13: Read Serial Numbers", "header");
  Bytes answer;
  // The answer must be longer than four bytes. Its first byte and the status word are left out, so
  // a 7-byte answer gives 4 bytes, or 8 hex digits after "BS".
  if (transmitWithTrace(hex("00 CA 01 14 00"), kStatusOk, &answer, "Read Serial") && answer.size() > 4) {
    result_.serialNumber = "BS" + toHex(answer.data() + 1, answer.size() - 3);
    reportProgress("  Serial: " + result_.serialNumber, "success");
  }
  // serialNumber is still empty here when the read failed or its answer was too short, because run
  // cleared result_ at the start.
  if (result_.serialNumber.empty()) reportProgress("  WARNING: token serial could not be read", "error");
}

P71ProvisionResult P71Provision(VelqorUSBSmartCard& card, CardHandle handle, uint32_t protocol,
                                const P71ProvisionConfig& config, ProvisionProgress progress, RandomSource random) {
  // The script lives only for this call, and its destructor wipes the key set copies when the call
  // returns.
  P71ProvisionScript script(card, handle, protocol, config, std::move(progress), std::move(random));
  return script.run();
}

}  // namespace provisioning

// The PACE channel: connection and chip serial, the password key, and the four general
// authenticate steps of the generic mapping on brainpoolP256r1.
#include <openssl/crypto.h>

#include "card/PKCS11CCIDDeviceInterface.h"
#include "card/PaceCrypto.h"
#include "common/Logging.h"
#include "common/SecureBuffer.h"
#include "crypto/CryptoAES.h"
#include "crypto/CryptoECC.h"
#include "crypto/CryptoHash.h"

namespace {

// enablePace makes up to 15 rounds. It pauses 300 ms only after a failed applet select, 3 s after
// a new connection and 500 ms before the one repeated serial read.
constexpr int kPaceAttempts = 15;
constexpr uint32_t kSelectPauseMs = 300;
constexpr uint32_t kSettlePauseMs = 3000;
constexpr uint32_t kSerialPauseMs = 500;
// Length of the PACE password key, of the encrypted and decrypted nonce, and of the key cut from
// the digest.
constexpr size_t kKeyLength = 16;
constexpr int kSha256 = 3;
constexpr int kModeCbc128 = 1;

const uint8_t kSelectApplet[] = {0x00, 0xA4, 0x04, 0x00, 0x07, 0xA0, 0x00, 0x00, 0x00, 0x00, 0x3F, 0x00, 0x00};
const uint8_t kSelectMasterFile[] = {0x00, 0xA4, 0x01, 0x00, 0x02, 0x3F, 0x00};
const uint8_t kSelectNothing[] = {0x00, 0xA4, 0x04, 0x00, 0x00};
const uint8_t kReadChipSerial[] = {0xFF, 0xFF, 0x00, 0xA1, 0x00};

// Builds MSE:Set AT from the protocol OID, password reference and domain. Its length byte 0x12 and
// OID length 0x0A hold only while pace::kProtocolOid is 10 bytes: 2 + 10 + 6 = 18.
Bytes mseSetAt() {
  Bytes apdu = {0x00, 0x22, 0xC1, 0xA4, 0x12, 0x80, 0x0A};
  apdu.insert(apdu.end(), pace::kProtocolOid.begin(), pace::kProtocolOid.end());
  Bytes tail = {0x83, 0x01, pace::kPasswordReferenceMrz, 0x84, 0x01, pace::kDomainBrainpoolP256r1};
  apdu.insert(apdu.end(), tail.begin(), tail.end());
  return apdu;
}

std::string hexOrEmpty(Utils& utils, const Bytes& bytes) {
  return bytes.empty() ? "empty" : utils.bytesToHex(bytes.data(), static_cast<int>(bytes.size()));
}

using secure::wipe;

}  // namespace

// Keeps everything before the last two bytes, which must be 90 00. The length check comes first,
// so a short answer never reads before the buffer. The serial is stored as raw bytes and may hold
// any value.
bool PKCS11CCIDDeviceInterface::readMcxSerialNumber(const char* serial, std::string* out) {
  uint8_t answer[kAnswerBuffer];
  int length = 0;
  if (sendReceive(serial, kReadChipSerial, sizeof kReadChipSerial, answer, &length, kAnswerBuffer) != 0) {
    logError("CCID readMcxSerialNumber: sendReceive failed");
    return false;
  }
  if (length < 2 || answer[length - 2] != 0x90 || answer[length - 1] != 0x00) {
    logError("CCID readMcxSerialNumber: SW=" +
             (length < 2 ? std::string() : utils_.bytesToHex(answer + length - 2, 2)));
    return false;
  }
  out->assign(reinterpret_cast<const char*>(answer), static_cast<size_t>(length - 2));
  return true;
}

// The key is the first 16 bytes of SHA-256(serial || 16-byte constant). The constant comes from
// the environment's setting when it gives one, else the default. An 8-byte serial hashes 24 bytes.
// Each failure returns an empty key, which enablePace refuses by its length check.
Bytes PKCS11CCIDDeviceInterface::deriveMrzPassword(const std::string& mcxSerialNumber) {
  std::optional<Bytes> setting = environment_.derivationSetting ? environment_.derivationSetting() : std::nullopt;
  Bytes constant = setting ? *setting : kDefaultPaceKeyDerivationData;
  if (constant.size() != kKeyLength) {
    logError("CCID deriveMrzPassword: PaceKeyDerivationData must be 16 bytes of binary data (found " +
             std::to_string(constant.size()) + ")");
    return {};
  }
  Bytes input(mcxSerialNumber.begin(), mcxSerialNumber.end());
  input.insert(input.end(), constant.begin(), constant.end());
  unsigned char digest[64];
  uint32_t digestLength = 0;
  int code = CryptoHash().generateHash(kSha256, input.data(), static_cast<uint32_t>(input.size()), digest,
                                       sizeof digest, &digestLength);
  // Wiped before the result is checked, so no return path leaves the inputs in memory.
  wipe(input);
  wipe(constant);
  if (code != 0 || digestLength < kKeyLength) {
    logDebug("Generate hash to derive mrz password failed : " + std::to_string(code));
    return {};
  }
  Bytes key(digest, digest + kKeyLength);
  OPENSSL_cleanse(digest, sizeof digest);
  return key;
}

// A general authenticate with one tag inside a 7C template, all lengths as single bytes. A 65-byte
// point gives Lc 69, 7C length 67 and inner length 65. No data sends the empty template with Lc 2.
Bytes PKCS11CCIDDeviceInterface::sendGA(const char* serial, uint8_t cla, uint8_t tag, const Bytes& data,
                                        bool withLe) {
  Bytes apdu = {cla, 0x86, 0x00, 0x00};
  if (data.empty()) {
    apdu.insert(apdu.end(), {0x02, 0x7C, 0x00});
  } else {
    apdu.push_back(static_cast<uint8_t>(data.size() + 4));
    apdu.push_back(0x7C);
    apdu.push_back(static_cast<uint8_t>(data.size() + 2));
    apdu.push_back(tag);
    apdu.push_back(static_cast<uint8_t>(data.size()));
    apdu.insert(apdu.end(), data.begin(), data.end());
  }
  if (withLe) apdu.push_back(0x00);
  Bytes answer(kAnswerBuffer);
  int length = 0;
  if (sendReceive(serial, apdu.data(), static_cast<int>(apdu.size()), answer.data(), &length, kAnswerBuffer) != 0) {
    logError("CCID sendGA: sendReceive failed");
    return {};
  }
  // Returned whole, as sendReceive filled it, for the caller to parse. An empty result means the
  // exchange failed.
  answer.resize(static_cast<size_t>(length));
  return answer;
}

// Draws a 32-byte scalar from the environment, multiplies the base point by it and returns the
// encoded point. The scalar reaches *privateKey only on success. A missing generator or an empty x
// gives an empty result with the secret wiped.
Bytes PKCS11CCIDDeviceInterface::generateEphemeralKey(const EcPoint& basePoint, Bytes* privateKey) {
  Bytes secret(32);
  if (!environment_.randomBytes || !environment_.randomBytes(secret.data(), secret.size())) {
    logError("CCID: random key generation failed");
    return {};
  }
  EcPoint base = basePoint;
  Bytes scalar = secret;
  EcPoint publicPoint = CryptoECC().eccScalarMultiply(base, scalar);
  wipe(scalar);
  if (publicPoint.x.empty()) {
    wipe(secret);
    return {};
  }
  *privateKey = std::move(secret);
  return pace::encode(publicPoint);
}

bool PKCS11CCIDDeviceInterface::ensureDeviceReady(const char* serial) {
  std::lock_guard<std::recursive_mutex> hold(mutex_);
  const std::string name = serial == nullptr ? "" : serial;
  CardSession& session = findSession(serial);
  // Done before the established check below, so a forked child never reuses the parent's channel
  // and builds its own.
  if (session.cardHandle != 0 && smartCard_->madeBeforeFork(session.cardHandle)) {
    // A forked child: the connection and its channel are the parent's.
    closeConnection(session);
    session.dropConnection();
  }
  // An established channel returns at once, without any card exchange.
  if (session.paceEstablished) return true;

  // The lent handle is tried first. On failure its channel state is cleared and the handle
  // forgotten, so the code below falls back to a connection of its own.
  if (lentHandleServes(serial)) {
    logDebug("CCID ensureDeviceReady: trying PACE on external handle");
    if (!readMcxSerialNumber(serial, &session.mcxSerialNumber)) {
      logError("CCID ensureDeviceReady: read mcx serialnumber failed for " + name);
      return false;
    }
    session.pacePasswordKey = deriveMrzPassword(session.mcxSerialNumber);
    if (enablePace(serial) && selectStorageDirectory(serial)) {
      logDebug("CCID ensureDeviceReady: PACE on external handle succeeded");
      return true;
    }
    logError("CCID ensureDeviceReady: PACE on external handle failed, falling back to own connection");
    session.paceEstablished = false;
    session.ssoVerified = false;
    session.clearChannelKeys();
    forgetLentHandle();
  }

  // Only a connection that existed before this call is retried. A fresh one that fails PACE is not
  // connected again.
  bool connectedNow = false;
  if (session.cardHandle == 0) {
    if (!openOwnConnection(serial)) return false;
    connectedNow = true;
  }
  if (setUpChannel(serial)) return true;
  if (!connectedNow && !lentHandleServes(serial) && findSession(serial).cardHandle == 0) {
    // The connection went on the way (the card left or was reset): one new connection at once.
    logDebug("CCID ensureDeviceReady: connection lost, connecting again");
    if (openOwnConnection(serial) && setUpChannel(serial)) return true;
  }
  CardSession& current = findSession(serial);  // an exchange may have dropped the connection
  closeConnection(current);
  current.paceEstablished = false;
  current.ssoVerified = false;
  return false;
}

// Connects, records handle and protocol, waits for the card to settle and reads the chip serial,
// once more after a pause. A second failure closes the connection. A failed key derivation still
// returns true, leaving the empty key for enablePace to refuse.
bool PKCS11CCIDDeviceInterface::openOwnConnection(const char* serial) {
  const std::string name = serial == nullptr ? "" : serial;
  CardSession& session = findSession(serial);
  CardHandle handle = 0;
  uint32_t protocol = 0;
  int code = smartCard_->connect(name, &handle, &protocol);
  if (code != 0) {
    logError("CCID ensureDeviceReady: openDevice failed for " + name + " : " + std::to_string(code));
    return false;
  }
  session.cardHandle = handle;
  session.protocol = protocol;
  environment_.sleep(kSettlePauseMs);
  if (!readMcxSerialNumber(serial, &session.mcxSerialNumber)) {
    environment_.sleep(kSerialPauseMs);
    if (!readMcxSerialNumber(serial, &session.mcxSerialNumber)) {
      logError("CCID ensureDeviceReady: read mcx serialnumber failed for " + name);
      CardSession& current = findSession(serial);
      closeConnection(current);
      current.paceEstablished = false;
      current.ssoVerified = false;
      return false;
    }
  }
  session.pacePasswordKey = deriveMrzPassword(session.mcxSerialNumber);
  uint8_t ignored[64];
  int ignoredLength = 0;
  // A select with an empty name; its answer and result are ignored.
  sendReceive(serial, kSelectNothing, sizeof kSelectNothing, ignored, &ignoredLength, sizeof ignored);
  return true;
}

// Both steps must pass. On false, ensureDeviceReady closes the connection and clears the flags.
bool PKCS11CCIDDeviceInterface::setUpChannel(const char* serial) {
  if (!enablePace(serial)) {
    logError("CCID ensureDeviceReady: enablePace failed, resetting session");
    return false;
  }
  if (!selectStorageDirectory(serial)) {
    logError("CCID ensureDeviceReady: selectStorageDirectory failed, resetting session");
    return false;
  }
  return true;
}

// True when nothing is left that could carry a command: no lent handle serves and the own handle
// is 0.
bool PKCS11CCIDDeviceInterface::connectionGone(const char* serial) {
  return !lentHandleServes(serial) && findSession(serial).cardHandle == 0;
}

// The established flag is cleared first, so each failure below leaves the session without a
// channel. Only runPaceSteps sets it again.
bool PKCS11CCIDDeviceInterface::enablePace(const char* serial) {
  std::lock_guard<std::recursive_mutex> hold(mutex_);
  logDebug("CCID enablePace: starting");
  CardSession& session = findSession(serial);
  session.paceEstablished = false;
  if (session.pacePasswordKey.size() != kKeyLength) {
    logError("CCID enablePace: no PACE password key");
    return false;
  }

  uint8_t scratch[kAnswerBuffer];
  int scratchLength = 0;
  const Bytes mse = mseSetAt();
  Bytes encryptedNonce;
  // Each round sends the applet select, the master-file select (result ignored), MSE:Set AT and a
  // GA without data. The loop stops at the first nonce, after 15 rounds, or once the connection is
  // gone.
  for (int attempt = 0; attempt < kPaceAttempts && encryptedNonce.empty(); ++attempt) {
    if (attempt > 0) logDebug("CCID enablePace: retry attempt " + std::to_string(attempt));
    if (sendReceive(serial, kSelectApplet, sizeof kSelectApplet, scratch, &scratchLength, kAnswerBuffer) != 0) {
      if (connectionGone(serial)) break;  // nothing left to try it on: the caller connects anew
      environment_.sleep(kSelectPauseMs);
      continue;
    }
    sendReceive(serial, kSelectMasterFile, sizeof kSelectMasterFile, scratch, &scratchLength, kAnswerBuffer);
    if (sendReceive(serial, mse.data(), static_cast<int>(mse.size()), scratch, &scratchLength, kAnswerBuffer) != 0) {
      // An empty select resets the card before the next round; there is no pause here.
      sendReceive(serial, kSelectNothing, sizeof kSelectNothing, scratch, &scratchLength, kAnswerBuffer);
      continue;
    }
    Bytes ga1 = sendGA(serial, 0x10, 0x00, {}, true);
    logDebug("CCID enablePace: GA1 resp (" + std::to_string(ga1.size()) + "B): " + hexOrEmpty(utils_, ga1));
    // At least 20 bytes are needed: the 16-byte encrypted nonce follows a 4-byte header, at
    // offsets 4-19.
    if (ga1.size() >= 20) {
      encryptedNonce.assign(ga1.begin() + 4, ga1.begin() + 20);
      logDebug("CCID enablePace: encNonce: " + hexOrEmpty(utils_, encryptedNonce));
    } else {
      logDebug("CCID enablePace: GA1 failed on attempt " + std::to_string(attempt));
      sendReceive(serial, kSelectNothing, sizeof kSelectNothing, scratch, &scratchLength, kAnswerBuffer);
    }
  }
  if (encryptedNonce.empty()) {
    logError("CCID enablePace: GA1 failed after all retries");
    return false;
  }

  return runPaceSteps(serial, encryptedNonce);
}

// Steps after the encrypted nonce: mapping, key agreement and the exchange of authentication
// tokens. Every point of the chip is checked before it is used: one off the curve or at infinity
// would hand the chip a share of our secret scalars or a channel of known keys.
bool PKCS11CCIDDeviceInterface::runPaceSteps(const char* serial, const Bytes& encryptedNonce) {
  // The nonce is decrypted with the password key in CBC mode under a zero IV. It must come out at
  // exactly 16 bytes.
  CardSession& session = findSession(serial);
  Bytes nonce(kKeyLength);
  uint64_t nonceLength = 0;
  const uint8_t zeroIv[16] = {};
  if (CryptoAES().aesDecrypt(kModeCbc128, 0, encryptedNonce.data(), encryptedNonce.size(), nonce.data(),
                             nonce.size(), &nonceLength, session.pacePasswordKey.data(), zeroIv, sizeof zeroIv,
                             nullptr, 0) != 0 ||
      nonceLength != kKeyLength) {
    wipe(nonce);
    logError("CCID enablePace: nonce decryption failed");
    return false;
  }

  Bytes a1;
  // The first key pair is on the curve's generator. Our point goes under tag 0x81 and the chip's
  // comes back under 0x82.
  Bytes p1 = generateEphemeralKey(pace::generator(), &a1);
  logDebug("CCID enablePace: pk1 (" + std::to_string(p1.size()) + "B): " + hexOrEmpty(utils_, p1));
  if (p1.empty()) {
    wipe(nonce);
    return false;
  }
  Bytes ga2 = sendGA(serial, 0x10, 0x81, p1, true);
  logDebug("CCID enablePace: GA2 resp (" + std::to_string(ga2.size()) + "B): " + hexOrEmpty(utils_, ga2));
  Bytes p2 = pace::parseGaResponse(ga2, 0x82);
  if (!pace::isUsablePoint(p2)) {
    logError("CCID enablePace: GA2 failed");
    wipe(nonce);
    wipe(a1);
    return false;
  }

  // The mapped generator is made from the nonce, our first secret and the chip's point. Both
  // secrets are wiped right after, whether or not mapping succeeds.
  EcPoint mapped = pace::mapGenerator(nonce, a1, pace::toPoint(p2));
  wipe(nonce);
  wipe(a1);
  if (pace::isInfinity(mapped)) {
    logError("CCID enablePace: generic mapping failed");
    return false;
  }

  Bytes a2;
  // The second key pair is on the mapped generator. A chip point equal to ours is refused, as is
  // an unusable one.
  Bytes p3 = generateEphemeralKey(mapped, &a2);
  if (p3.empty()) return false;
  Bytes p4 = pace::parseGaResponse(sendGA(serial, 0x10, 0x83, p3, true), 0x84);
  if (!pace::isUsablePoint(p4) || p4 == p3) {
    logError("CCID enablePace: GA3 failed");
    wipe(a2);
    return false;
  }

  // The shared secret must be 32 bytes. The encryption key is derived with counter 1 and the MAC
  // key with counter 2.
  Bytes secret = CryptoECC().eccSharedSecret(p4, a2);
  wipe(a2);
  if (secret.size() != 32) {
    logError("CCID enablePace: GA3 failed");
    return false;
  }
  Bytes encKey = pace::deriveSessionKey(secret, 1);
  Bytes macKey = pace::deriveSessionKey(secret, 2);
  wipe(secret);

  // Each token is a MAC over the other side's point: ours over the chip's p4, the chip's over our
  // p3. The compare is constant-time and needs 8 bytes on both sides.
  Bytes terminalToken = pace::computeAuthToken(macKey, pace::kProtocolOid, p4);
  Bytes chipToken = pace::parseGaResponse(sendGA(serial, 0x00, 0x85, terminalToken, true), 0x86);
  Bytes expected = pace::computeAuthToken(macKey, pace::kProtocolOid, p3);
  if (expected.size() != 8 || chipToken.size() != expected.size() ||
      CRYPTO_memcmp(chipToken.data(), expected.data(), expected.size()) != 0) {
    logError("CCID enablePace: authentication token mismatch");
    wipe(encKey);
    wipe(macKey);
    return false;
  }

  // Keys, a 16-byte zero send sequence counter and the established flag are set only here, after
  // the token check. Device info is dropped so that it is loaded again over the new channel.
  CardSession& done = findSession(serial);
  done.sessionEncKey = std::move(encKey);
  done.sessionMacKey = std::move(macKey);
  done.sendSequenceCounter.assign(16, 0);
  done.paceEstablished = true;
  done.selectedFileId = 0;  // the card's current file is the application directory again
  done.forgetDeviceInfo();
  // Only inside a running card operation (depth above 0) is the operation marked as having run
  // PACE.
  if (operationDepth_ > 0) operation_.paceRan = true;
  logDebug("CCID enablePace: successful");
  return true;
}

/*
 * Stands in for the token core library in provider tests. Each velqor_ entry answers from the one
 * shared FakeCore, which tests fill with tokens, key pairs, certificates and AES keys. Tests can
 * also queue result codes that later calls return in order, and afterwards inspect the calls,
 * PINs, serials, padding modes, keys and IVs the core recorded. reset returns every field to its
 * starting state: the fixed correct PIN, three tries and empty queues. Most entries hold the
 * core's mutex for the whole call, but the list getters hand out references without it. Hashing
 * runs on OpenSSL digests, and openHashes counts the contexts not yet finished.
 */
#include "tests/provider/FakeCore.h"

#include <cstdlib>
#include <cstring>

namespace fake {

// Allocated once and never deleted, so calls that come in while static objects are being destroyed
// at exit still find a live core.
FakeCore& core() {
  static FakeCore* instance = new FakeCore();
  return *instance;
}

void reset() {
  FakeCore& c = core();
  // Cleared under the mutex so a call already running on another thread never sees half-reset
  // state.
  std::lock_guard<std::mutex> hold(c.mutex);
  c.tokens.clear();
  c.keyPairs.clear();
  c.certificates.clear();
  c.aesKeys.clear();
  c.singleSignOn.clear();
  c.correctPin = "1234";
  c.attemptsLeft = 3;
  c.validateResults.clear();
  c.signResults.clear();
  c.decryptResults.clear();
  // A sign hook left from an earlier test would otherwise run in every later velqor_signHash.
  c.duringSign = nullptr;
  c.initDeviceResult = 0;
  c.initDeviceFailures.clear();
  c.validateCalls = c.signCalls = c.decryptCalls = c.tokenInfoCalls = c.generateCalls = c.importAesCalls = 0;
  c.pinsSeen.clear();
  c.validatedSerials.clear();
  c.encryptTypes.clear();
  c.paddingModes.clear();
  c.encryptKeys.clear();
  c.lastIv.clear();
}

// Fills the 16-byte credential id and a 4-byte object id with idByte. Algorithms 1 to 4 get a
// public key of 128 times the algorithm bytes, e.g. 2 gives 256; any other algorithm gets 65
// bytes. The label is cut to fit with room left for its last byte.
VelqorKeyPair makeKeyPair(uint8_t idByte, uint32_t algorithm, uint32_t usage, const std::string& label) {
  VelqorKeyPair pair;
  std::memset(pair.credentialId, idByte, sizeof pair.credentialId);
  pair.algorithm = algorithm;
  pair.keyUsage = usage;
  uint32_t length = algorithm >= 1 && algorithm <= 4 ? 128u * algorithm : 65u;
  pair.publicKeyLength = length;
  // Bytes count up from 0x80 and wrap in uint8_t: byte 128 becomes 0x00.
  for (uint32_t i = 0; i < length; ++i) pair.publicKey[i] = static_cast<uint8_t>(0x80 + i);
  std::strncpy(pair.label, label.c_str(), sizeof pair.label - 1);
  pair.objectIdLength = 4;
  std::memset(pair.objectId, idByte, 4);
  return pair;
}

namespace {
// Returns the serial's list, or a shared empty vector for a serial with no entry; a null serial is
// looked up as "". The empty vector is cleared on every miss, so anything a caller appended to it
// does not reach the next lookup. find is used instead of operator[] so an unknown serial adds no
// entry.
template <class T>
std::vector<T>& listOf(std::map<std::string, std::vector<T>>& lists, const char* serial) {
  static std::vector<T> empty;
  auto found = lists.find(serial ? serial : "");
  if (found == lists.end()) {
    empty.clear();
    return empty;
  }
  return found->second;
}

// Gives the first pair of the serial whose 16-byte credential id matches, or null. The caller must
// already hold the mutex.
const VelqorKeyPair* pairFor(FakeCore& c, const char* serial, const unsigned char* id) {
  for (const VelqorKeyPair& pair : listOf(c.keyPairs, serial)) {
    if (std::memcmp(pair.credentialId, id, 16) == 0) return &pair;
  }
  return nullptr;
}
}  // namespace

// Resets the core, then lists two tokens, each with one pair of algorithm 2 and usage 1; the first
// pair's id byte is 0x21. velqor_initDevice then fails with -700 for the first token when
// firstUnread is set, and for the second otherwise.
void twoTokensOneUnread(const char* first, const char* second, uint8_t secondKeyByte, bool firstUnread) {
  reset();
  core().tokens = {first, second};
  core().keyPairs[first] = {makeKeyPair(0x21, 2, 1)};
  core().keyPairs[second] = {makeKeyPair(secondKeyByte, 2, 1)};
  core().initDeviceFailures[firstUnread ? first : second] = -700;
}

}  // namespace fake

using fake::core;

// Initialization always succeeds and records nothing.
int velqor_init(int, void*, int) { return 0; }

std::vector<std::string> velqor_getConnectedDeviceList(bool, void*) {
  std::lock_guard<std::mutex> hold(core().mutex);
  // Returned by value, so the caller's copy stays unchanged when tests later edit the token list.
  return core().tokens;
}

// Counts every call. serialNumber is filled only when the serial is a listed token, and only a
// listed token can show single sign-on as enabled and active.
TokenInfo velqor_getTokenInfo(const char* serial, void*) {
  std::lock_guard<std::mutex> hold(core().mutex);
  ++core().tokenInfoCalls;
  TokenInfo info;
  for (const std::string& token : core().tokens) {
    if (token == serial) info.serialNumber = token;
  }
  if (!info.serialNumber.empty() && core().singleSignOn[serial]) {
    info.singleSignOnEnabled = 1;
    info.singleSignOnActive = 1;
  }
  return info;
}

// A failure registered for this serial wins; otherwise every token answers initDeviceResult.
int velqor_initDevice(const char* serial, bool, void*) {
  std::lock_guard<std::mutex> hold(core().mutex);
  auto failure = core().initDeviceFailures.find(serial != nullptr ? serial : "");
  return failure != core().initDeviceFailures.end() ? failure->second : core().initDeviceResult;
}

std::vector<VelqorKeyPair>& velqor_getKeyPairList(const char* serial, void*) {
  return fake::listOf(core().keyPairs, serial);
}
std::vector<VelqorCertificate>& velqor_getCertificateList(const char* serial, void*) {
  return fake::listOf(core().certificates, serial);
}
std::vector<VelqorSymmetricKey>& velqor_getAesKeyList(const char* serial, void*) {
  return fake::listOf(core().aesKeys, serial);
}

// A queued result is used first; otherwise the PIN is compared with correctPin. Starting from 3
// tries, a wrong PIN gives the card refusal and leaves 2; a later success resets the count to 3. A
// "gone" result spends no try and reports kClaimMissing; tries never drop below 0.
int velqor_validatePassword(const char* serial, const char* password, int, int* attemptsLeft, void*) {
  std::lock_guard<std::mutex> hold(core().mutex);
  fake::FakeCore& c = core();
  ++c.validateCalls;
  c.pinsSeen.push_back(password ? password : "");
  c.validatedSerials.push_back(serial ? serial : "");
  int result;
  if (!c.validateResults.empty()) {
    result = c.validateResults.front();
    c.validateResults.pop_front();
  } else {
    result = password && c.correctPin == password ? 0 : fake::kCardPinRefused;
  }
  // As the real core: only the token's refusal spends a try; after any failure the count is read
  // from the token again, which for a token that is gone answers "claim missing" in its place.
  const bool refused = result == fake::kCardPinRefused || result == fake::kUsbPinRefused || result == fake::kUsbPinLocked;
  const bool gone = result == -1 || result == -101 || result == -106;
  if (refused && c.attemptsLeft > 0) --c.attemptsLeft;
  if (result == 0) c.attemptsLeft = 3;
  if (attemptsLeft && result != 0) *attemptsLeft = gone ? fake::kClaimMissing : c.attemptsLeft;
  if (attemptsLeft && result == 0) *attemptsLeft = c.attemptsLeft;
  return result;
}

// Each generated pair gets id byte 0x70 plus the running call count, so the first is 0x71.
// Algorithm and usage come from the caller's struct, which is overwritten with the result; a copy
// is also appended to the serial's list.
int velqor_generateKeyPair(const char* serial, const char*, VelqorKeyPair* keyPair, void*) {
  std::lock_guard<std::mutex> hold(core().mutex);
  ++core().generateCalls;
  VelqorKeyPair made = fake::makeKeyPair(0x70 + static_cast<uint8_t>(core().generateCalls), keyPair->algorithm,
                                         keyPair->keyUsage);
  *keyPair = made;
  core().keyPairs[serial].push_back(made);
  return 0;
}

// Removes only the first pair with a matching 16-byte id and returns 7 when none matches.
int velqor_deleteKeyPair(const char* serial, const unsigned char* credentialId, const char*, bool, void*) {
  std::lock_guard<std::mutex> hold(core().mutex);
  auto& list = core().keyPairs[serial];
  for (auto it = list.begin(); it != list.end(); ++it) {
    if (std::memcmp(it->credentialId, credentialId, 16) == 0) {
      list.erase(it);
      return 0;
    }
  }
  return 7;
}

int velqor_importCertificate(const char* serial, const char*, VelqorCertificate* certificate, void*) {
  std::lock_guard<std::mutex> hold(core().mutex);
  core().certificates[serial].push_back(*certificate);
  return 0;
}

// The hook is copied under the mutex but run without it, so it can call back into this fake, which
// takes the non-recursive mutex, without deadlocking. A queued nonzero result ends the call. A
// queued 0 falls through to signing: algorithms up to 4 give public-key-length bytes, others 64,
// with byte i = hash[i % hashLength] ^ i.
int velqor_signHash(const char* serial, const unsigned char* credentialId, const char* password,
                    const unsigned char* hash, int hashLength, unsigned char* signature, int* signatureLength, bool,
                    void*) {
  std::function<void()> during;
  {
    std::lock_guard<std::mutex> hold(core().mutex);
    during = core().duringSign;
  }
  if (during) during();
  std::lock_guard<std::mutex> hold(core().mutex);
  fake::FakeCore& c = core();
  ++c.signCalls;
  c.pinsSeen.push_back(password ? password : "");
  if (!c.signResults.empty()) {
    int result = c.signResults.front();
    c.signResults.pop_front();
    if (result != 0) return result;
  }
  const VelqorKeyPair* pair = fake::pairFor(c, serial, credentialId);
  if (!pair) return 7;
  int length = pair->algorithm <= 4 ? static_cast<int>(pair->publicKeyLength) : 64;
  for (int i = 0; i < length; ++i) signature[i] = static_cast<unsigned char>(hash[i % hashLength] ^ i);
  *signatureLength = length;
  return 0;
}

// cipher {3, a, b, c, d} gives a, b, c: the length byte is capped at cipherLength - 1. The buffer
// comes from new[] with at least one byte, even when the plaintext is empty.
int velqor_decrypt(const char*, const unsigned char*, const char* password, const unsigned char* cipher,
                   int cipherLength, unsigned char** plain, int* plainLength, bool, void*) {
  std::lock_guard<std::mutex> hold(core().mutex);
  fake::FakeCore& c = core();
  ++c.decryptCalls;
  c.pinsSeen.push_back(password ? password : "");
  if (!c.decryptResults.empty()) {
    int result = c.decryptResults.front();
    c.decryptResults.pop_front();
    if (result != 0) return result;
  }
  // The "plaintext" is the first byte count given by the first ciphertext byte.
  int length = std::min(cipherLength - 1, static_cast<int>(cipher[0]));
  *plain = new unsigned char[length > 0 ? length : 1];
  std::memcpy(*plain, cipher + 1, static_cast<size_t>(length > 0 ? length : 0));
  *plainLength = length;
  return 0;
}

// Records the type, padding and a copy of the public key. It always writes 256 bytes of 0xCE, so
// output must hold at least 256 bytes.
int velqor_encrypt(EncryptionType type, PaddingMode padding, const unsigned char*, int, unsigned char* output,
                   int* outputLength, const unsigned char* publicKey, int publicKeyLength, void*) {
  std::lock_guard<std::mutex> hold(core().mutex);
  core().encryptTypes.push_back(type);
  core().paddingModes.push_back(padding);
  core().encryptKeys.emplace_back(publicKey, publicKey + publicKeyLength);
  std::memset(output, 0xCE, 256);
  *outputLength = 256;
  return 0;
}

int velqor_verifySignatureHash(uint32_t algorithm, const char*, const unsigned char*, int, const unsigned char*, int,
                               const unsigned char* signature, int, void*) {
  // Algorithms outside 1 to 4 give 5; otherwise a first signature byte of 0x5A passes and any
  // other gives 9.
  if (algorithm < 1 || algorithm > 4) return 5;
  return signature[0] == 0x5A ? 0 : 9;
}

int velqor_decryptSymetric(const char*, const unsigned char* cipher, int cipherLength, unsigned char* output,
                           int* outputLength, const unsigned char* iv, int ivLength, const unsigned char*, int,
                           void*) {
  std::lock_guard<std::mutex> hold(core().mutex);
  // Records each IV, then returns the ciphertext unchanged as the plaintext.
  core().lastIv.emplace_back(iv, iv + ivLength);
  std::memcpy(output, cipher, static_cast<size_t>(cipherLength));
  *outputLength = cipherLength;
  return 0;
}

int velqor_decrypt_aes(const char*, const unsigned char* key, int, const unsigned char* data, int dataLength,
                       unsigned char** output, int* outputLength, bool, const unsigned char* iv, int ivLength, void*) {
  std::lock_guard<std::mutex> hold(core().mutex);
  // The IV is recorded only when given, and before the key check, so a refused unwrap still leaves
  // its IV in lastIv.
  if (iv) core().lastIv.emplace_back(iv, iv + ivLength);
  // Unwraps only under a key whose first byte is 0x11; the "plaintext" is the ciphertext.
  if (key[0] != 0x11) return -3;
  *output = static_cast<unsigned char*>(std::malloc(static_cast<size_t>(dataLength) + 32));
  // The malloc'd buffer has 32 spare bytes beyond the data, and only dataLength is reported as the
  // output length.
  std::memcpy(*output, data, static_cast<size_t>(dataLength));
  *outputLength = dataLength;
  return 0;
}

int velqor_importAesKey(const char* serial, const char*, VelqorSymmetricKey* key, void*) {
  std::lock_guard<std::mutex> hold(core().mutex);
  ++core().importAesCalls;
  // The id is written into the caller's struct before the copy is stored, so both carry the 16
  // bytes of 0xA5.
  std::memset(key->credentialId, 0xA5, 16);
  core().aesKeys[serial].push_back(*key);
  return 0;
}

int velqor_getCertificateDetails(const unsigned char* der, int length, CertificateDetails& details, void*) {
  if (!der || length <= 0) return -1;
  // The fake's "certificates" carry the public key they certify as their whole content.
  details.publicKey.assign(der, der + length);
  return 0;
}

// Host hashing as the core library offers it, on OpenSSL; every state handed out is counted so
// tests can see that none is left open.
#include <openssl/evp.h>

namespace fake {
// Raised by velqor_initHash and lowered by velqor_finalHash under the core mutex; a value above
// zero after a test means a hash was never finished.
int openHashes = 0;
}

int velqor_initHash(const char*, int mechanism, void** hash, void*) {
  // Mechanisms 2, 3, 4 and 5 choose SHA-1, SHA-256, SHA-384 and SHA-512; any other fails before a
  // context is allocated or counted.
  const EVP_MD* md = mechanism == 2 ? EVP_sha1() : mechanism == 3 ? EVP_sha256() : mechanism == 4 ? EVP_sha384()
                     : mechanism == 5 ? EVP_sha512() : nullptr;
  if (!md || !hash) return -1;
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  EVP_DigestInit_ex(context, md, nullptr);
  *hash = context;
  std::lock_guard<std::mutex> hold(core().mutex);
  ++fake::openHashes;
  return 0;
}

int velqor_updateHash(void* hash, const unsigned char* data, int dataLength, void*) {
  if (!hash) return -1;
  // Maps OpenSSL's 1-for-success to this API's 0, and any failure to -1.
  return EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(hash), data, static_cast<size_t>(dataLength)) == 1 ? 0 : -1;
}

int velqor_finalHash(void* hash, unsigned char* digest, int* digestLength, void*) {
  if (!hash || !digest || !digestLength || *digestLength == 0) return -1;
  auto* context = static_cast<EVP_MD_CTX*>(hash);
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // The context is finished, freed and uncounted before the size check, so even a buffer that is
  // too small ends the hash; the handle is then invalid.
  EVP_DigestFinal_ex(context, out, &length);
  EVP_MD_CTX_free(context);
  {
    std::lock_guard<std::mutex> hold(core().mutex);
    --fake::openHashes;
  }
  if (static_cast<int>(length) > *digestLength) return -1;
  std::memcpy(digest, out, length);
  *digestLength = static_cast<int>(length);
  return 0;
}

int velqor_generateRamdomNumber(const char*, int length, unsigned char* output, bool hostGenerator, void*) {
  std::memset(output, hostGenerator ? 0x48 : 0x54, static_cast<size_t>(length));  // 'H'ost or 'T'oken
  return 0;
}

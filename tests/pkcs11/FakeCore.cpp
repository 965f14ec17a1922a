/*
 * Stands in for the velqor core library in the tests, keeping a process-wide Core of fake tokens,
 * call counts and forced results, and doing the actual RSA, ECDSA, hashing and certificate parsing
 * with OpenSSL. Setup helpers such as reset, addToken, addKeyPair and addCertificate fill the
 * tokens, and the velqor_* functions answer the module from them, each under core().lock. Most
 * entry points go through counted, which tallies the call and returns any result planted in
 * failWith before the real work runs. A token keeps stored lists and, after velqor_initDevice,
 * cached copies renumbered from 1. From then on the list getters answer the cached copies, and
 * writes update stored and cached lists alike.
 */
#include "tests/pkcs11/FakeCore.h"

#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstring>

#include "platform/fork_gate.h"
#include "tests/support/Hex.h"

namespace fake_core {

namespace {

// Only the first 16 bytes of the credential id are read. Their hex text is the key into a token's
// privateKeys map.
std::string credentialKey(const uint8_t* credentialId) {
  return test_hex::toHex(std::vector<uint8_t>(credentialId, credentialId + 16));
}

// Maps a key kind to the algorithm number that kindOfAlgorithm turns back into a kind, 1 to 4 for
// the RSA sizes and 5 to 7 for the EC curves. The 0 after the switch is reached only for a value
// outside the enum.
uint32_t algorithmOf(tests::KeyKind kind) {
  switch (kind) {
    case tests::KeyKind::Rsa1024: return 1;
    case tests::KeyKind::Rsa2048: return 2;
    case tests::KeyKind::Rsa3072: return 3;
    case tests::KeyKind::Rsa4096: return 4;
    case tests::KeyKind::EcP256: return 5;
    case tests::KeyKind::EcP384: return 6;
    case tests::KeyKind::EcP521: return 7;
  }
  return 0;
}

// Counts the call and answers the forced result, if any (else `fallback` runs).
template <typename F>
int counted(const std::string& name, bool reachesToken, F fallback) {
  // The mutex is recursive because some callers, such as velqor_initHash, already hold it when
  // they enter here. The fallback also runs with it held.
  std::lock_guard<std::recursive_mutex> hold(core().lock);
  ++core().calls[name];
  // tokenCalls counts only the calls flagged as reaching the token, so host-side work such as
  // hashing and verifying leaves it unchanged.
  if (reachesToken) ++core().tokenCalls;
  // A forced result stops the fallback from running, so none of that call's side effects happen,
  // such as recording passwords.
  auto forced = core().failWith.find(name);
  if (forced != core().failWith.end()) return forced->second;
  return fallback();
}

// Chooses the hash from the input length alone, so any 32-byte input is taken as SHA-256. Any
// other length gives null, and the callers react to that in different ways.
const EVP_MD* digestForLength(size_t length) {
  switch (length) {
    case 16: return EVP_md5();
    case 20: return EVP_sha1();
    case 32: return EVP_sha256();
    case 48: return EVP_sha384();
    case 64: return EVP_sha512();
    default: return nullptr;
  }
}

// As the core library: an input that begins with a DigestInfo of a hash it knows is reduced to that
// hash, whatever follows; the token then wraps a hash in the DigestInfo its length names.
Bytes reducedDigestInfo(const unsigned char* input, size_t length) {
  // The last byte of each prefix is taken as the length of the hash that follows it.
  static const Bytes kPrefixes[] = {
      {0x30, 0x20, 0x30, 0x0C, 0x06, 0x08, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x02, 0x05, 0x05, 0x00, 0x04, 0x10},
      {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2B, 0x0E, 0x03, 0x02, 0x1A, 0x05, 0x00, 0x04, 0x14},
      {0x30, 0x31, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20},
      {0x30, 0x41, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x02, 0x05, 0x00, 0x04, 0x30},
      {0x30, 0x51, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x03, 0x05, 0x00, 0x04, 0x40},
  };
  for (const Bytes& prefix : kPrefixes) {
    const size_t hashLength = prefix.back();
    // A prefix matches only when the input also holds that many hash bytes after it. Any bytes
    // after the hash are dropped, and an input that matches no prefix is returned whole.
    if (length >= prefix.size() + hashLength && std::equal(prefix.begin(), prefix.end(), input))
      return Bytes(input + prefix.size(), input + prefix.size() + hashLength);
  }
  return Bytes(input, input + length);
}

Bytes signWith(const tests::KeyPair& key, const unsigned char* hash, size_t length) {
  // Signs the bytes it is given as they are. For an RSA key it applies PKCS#1 v1.5 padding and,
  // when the length names a digest, wraps the bytes in that digest's DigestInfo. Otherwise the
  // padding goes over the raw bytes.
  EVP_PKEY_CTX* context = EVP_PKEY_CTX_new(key.pkey(), nullptr);
  // 1024 bytes is the room left for the signature, and EVP_PKEY_sign shrinks signatureLength to
  // what it wrote.
  Bytes signature(1024);
  size_t signatureLength = signature.size();
  bool ok = EVP_PKEY_sign_init(context) == 1;
  if (ok && key.isRsa()) {
    ok = EVP_PKEY_CTX_set_rsa_padding(context, RSA_PKCS1_PADDING) == 1;
    const EVP_MD* md = digestForLength(length);
    // With no digest for this length, none is set, so an RSA key signs the bytes with padding and
    // no DigestInfo.
    if (ok && md) ok = EVP_PKEY_CTX_set_signature_md(context, md) == 1;
  }
  ok = ok && EVP_PKEY_sign(context, signature.data(), &signatureLength, hash, length) == 1;
  EVP_PKEY_CTX_free(context);
  // Any failed step yields an empty result, which velqor_signHash reports as 8.
  if (!ok) return {};
  signature.resize(signatureLength);
  if (key.isRsa()) return signature;
  // The token answers ECDSA as r||s.
  const unsigned char* cursor = signature.data();
  // OpenSSL returns ECDSA signatures in DER form, so they are parsed back into r and s.
  ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &cursor, static_cast<long>(signature.size()));
  // Each half is padded to the field width in bytes. For P-521, (521 + 7) / 8 is 66, so the raw
  // signature is 132 bytes.
  const int width = (key.bits() + 7) / 8;
  Bytes raw(2 * static_cast<size_t>(width));
  BN_bn2binpad(ECDSA_SIG_get0_r(sig), raw.data(), width);
  BN_bn2binpad(ECDSA_SIG_get0_s(sig), raw.data() + width, width);
  ECDSA_SIG_free(sig);
  return raw;
}

// Wraps the OpenSSL digest context so that a single opaque pointer can travel through the velqor
// hash calls.
struct FakeHash {
  EVP_MD_CTX* context;
};

// The core hashes on the host, so the module calls it from inside its gate; the order and the
// gate are noted for the tests. Called with the fake's lock held.
void noteHashCall(const char* name) {
  // Records each hash call in order. A call made while fork_gate depth is 0 also counts as a call
  // outside the gate.
  core().hashCalls.emplace_back(name);
  if (platform::fork_gate::depth() == 0) ++core().hashCallsOutsideGate;
}

// which selects the field: 0 for the subject name, 1 for the issuer name and 2 for the serial,
// each re-encoded as DER. DER that does not parse, or a failed encoding, gives an empty vector.
Bytes certificateField(const unsigned char* der, int length, int which) {
  const unsigned char* cursor = der;
  X509* x509 = d2i_X509(nullptr, &cursor, length);
  if (!x509) return {};
  unsigned char* out = nullptr;
  int outLength = 0;
  if (which == 0) outLength = i2d_X509_NAME(X509_get_subject_name(x509), &out);
  if (which == 1) outLength = i2d_X509_NAME(X509_get_issuer_name(x509), &out);
  if (which == 2) outLength = i2d_ASN1_INTEGER(X509_get_serialNumber(x509), &out);
  Bytes bytes(out, out + (outLength > 0 ? outLength : 0));
  OPENSSL_free(out);
  X509_free(x509);
  return bytes;
}

// The next id of a token's list (one above the largest).
template <typename Record>
uint32_t nextId(const std::vector<Record>& records) {
  // Starting at 0 makes an empty list give 1. Gaps are not reused, so ids 1 and 5 give 6.
  uint32_t largest = 0;
  for (const Record& record : records) largest = std::max(largest, record.id);
  return largest + 1;
}

// Renumbers in list order, so stored ids 3 and 7 become 1 and 2 in the copy.
template <typename Record>
void numberFromOne(std::vector<Record>& records) {
  uint32_t id = 1;
  for (Record& record : records) record.id = id++;
}

// Moves the pair to the end of the list and gives it an id one above the new last entry. With ids
// 1, 2 and 3, moving 2 leaves 1 and 3, and the moved pair becomes 4.
void moveToEnd(std::vector<VelqorKeyPair>& list, const unsigned char* credentialId) {
  auto found = std::find_if(list.begin(), list.end(), [&](const VelqorKeyPair& pair) {
    return std::memcmp(pair.credentialId, credentialId, 16) == 0;
  });
  // An unknown credential leaves the list untouched.
  if (found == list.end()) return;
  VelqorKeyPair moved = *found;
  list.erase(found);
  // The id is read after the erase, so a list holding only this pair gives it 1.
  moved.id = list.empty() ? 1 : list.back().id + 1;
  list.push_back(moved);
}

// The inverse of algorithmOf. Both 2 and any unknown number give Rsa2048, so a stray value still
// yields an RSA key.
tests::KeyKind kindOfAlgorithm(uint32_t algorithm) {
  switch (algorithm) {
    case 1: return tests::KeyKind::Rsa1024;
    case 3: return tests::KeyKind::Rsa3072;
    case 4: return tests::KeyKind::Rsa4096;
    case 5: return tests::KeyKind::EcP256;
    case 6: return tests::KeyKind::EcP384;
    case 7: return tests::KeyKind::EcP521;
    default: return tests::KeyKind::Rsa2048;
  }
}

// Adds a record to the token and to its cached list, as the real core does after a write.
template <typename Record>
void addToBoth(std::vector<Record>& stored, std::vector<Record>& cached, const Record& record, bool cachedToo) {
  // Adds to the cached list only when the caller says the token's lists are cached, so that both
  // lists keep showing the write.
  stored.push_back(record);
  if (cachedToo) cached.push_back(record);
}

// In line mode it joins every entry as key=value, one per line. Otherwise it returns the value of
// the first CN entry, or an empty string when the name has no CN.
std::string nameText(X509_NAME* name, bool linesOfKeyValue) {
  std::string text;
  for (int i = 0; i < X509_NAME_entry_count(name); ++i) {
    X509_NAME_ENTRY* entry = X509_NAME_get_entry(name, i);
    const char* key = OBJ_nid2sn(OBJ_obj2nid(X509_NAME_ENTRY_get_object(entry)));
    const ASN1_STRING* value = X509_NAME_ENTRY_get_data(entry);
    std::string piece = std::string(key) + "=" +
                        std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(value)),
                                    static_cast<size_t>(ASN1_STRING_length(value)));
    // substr(3) drops the "CN=" that was just put in front of the value.
    if (!linesOfKeyValue && std::string(key) == "CN") return piece.substr(3);
    if (linesOfKeyValue) text += (text.empty() ? "" : "\n") + piece;
  }
  return text;
}

// These live at namespace scope because the list getters return references. An unknown serial
// still needs a vector that outlives the call.
std::vector<VelqorKeyPair> g_emptyKeyPairs;
std::vector<VelqorCertificate> g_emptyCertificates;

}  // namespace

// The Core is allocated once and never deleted, so it stays usable from destructors that run at
// process exit.
Core& core() {
  static Core* instance = new Core();
  return *instance;
}

// liveInstances and liveHashStates are not cleared here, so these counts carry over from one reset
// to the next.
void reset() {
  std::lock_guard<std::recursive_mutex> hold(core().lock);
  core().tokens.clear();
  core().calls.clear();
  core().tokenCalls = 0;
  core().failWith.clear();
  core().passwordsSeen.clear();
  core().lastSignInput.clear();
  core().failCreateInstance = false;
  core().hashCalls.clear();
  core().hashCallsOutsideGate = 0;
  core().importedCertificates.clear();
  core().importedKeys.clear();
  core().generationRequests.clear();
  core().failImportAt = 0;
  core().failImportCode = 0;
  core().caFiles.clear();
  core().caFolderAsked.clear();
  core().lastEncryptionType = 0;
  core().decryptFailuresLeft = 0;
  core().lastRandomFromHost = false;
}

// The returned reference points into core().tokens, so a later addToken may move the token and
// leave the reference dangling.
Token& addToken(const std::string& serial, const std::string& label) {
  std::lock_guard<std::recursive_mutex> hold(core().lock);
  Token token;
  token.info.serialNumber = serial;
  token.info.label = label;
  token.info.model = "VK-Fake";
  token.info.firmwareVersion = "1.4.6";
  token.info.userPasswordRetries = 3;
  core().tokens.push_back(std::move(token));
  return core().tokens.back();
}

// The caller supplies the id and nothing checks it against the ids already in the list. The
// credential id and the object id are both derived from it.
VelqorKeyPair& addKeyPair(Token& token, tests::KeyKind kind, uint32_t id, uint32_t usage, const std::string& label) {
  VelqorKeyPair pair;
  pair.id = id;
  // The credential id is derived from the number, so a test can rebuild it with credentialIdOf
  // without reading the list.
  const std::vector<uint8_t> credentialId = credentialIdOf(id);
  std::memcpy(pair.credentialId, credentialId.data(), sizeof pair.credentialId);
  tests::KeyPair key = tests::makeKey(kind);
  // RSA keys are stored as the bare modulus and EC keys as the DER public key. Whatever is stored
  // has to fit the fixed publicKey field.
  Bytes publicKey = key.isRsa() ? key.rsaModulus() : key.publicKeyDer();
  std::memcpy(pair.publicKey, publicKey.data(), publicKey.size());
  pair.publicKeyLength = static_cast<uint32_t>(publicKey.size());
  // The object id is a single byte, 0xA0 plus the id, truncated to 8 bits.
  pair.objectId[0] = static_cast<uint8_t>(0xA0 + id);
  pair.objectIdLength = 1;
  std::snprintf(pair.label, sizeof pair.label, "%s", label.c_str());
  pair.keyUsage = usage;
  pair.algorithm = algorithmOf(kind);
  // The private key is kept beside the list, keyed by credential, and neither delete function
  // removes it.
  token.privateKeys[credentialKey(pair.credentialId)] = key;
  token.keyPairs.push_back(pair);
  return token.keyPairs.back();
}

// Each call makes a new self-signed P-256 certificate whose subject CN is the label and whose
// serial bytes are 0x01 followed by the low byte of the id.
VelqorCertificate& addCertificate(Token& token, uint32_t id, const std::string& label, const Bytes& objectId) {
  tests::CertificateTemplate wanted;
  wanted.subject = {{"CN", label}};
  wanted.serial = {0x01, static_cast<unsigned char>(id)};
  tests::Certificate made = tests::makeSelfSigned(wanted, tests::makeKey(tests::KeyKind::EcP256));
  VelqorCertificate certificate;
  certificate.id = id;
  const std::vector<uint8_t> certificateId = certificateIdOf(id);
  std::memcpy(certificate.certificateId, certificateId.data(), sizeof certificate.certificateId);
  const Bytes der = made.der();
  std::memcpy(certificate.certificate, der.data(), der.size());
  certificate.certificateLength = static_cast<uint32_t>(der.size());
  // An empty objectId leaves the objectId field as it was and sets its length to 0.
  if (!objectId.empty()) std::memcpy(certificate.objectId, objectId.data(), objectId.size());
  certificate.objectIdLength = static_cast<uint32_t>(objectId.size());
  std::snprintf(certificate.label, sizeof certificate.label, "%s", label.c_str());
  token.certificates.push_back(certificate);
  return token.certificates.back();
}

// Takes no lock, so callers hold core().lock. The first token with a matching serial wins.
Token* findToken(const std::string& serial) {
  for (Token& token : core().tokens)
    if (token.info.serialNumber == serial) return &token;
  return nullptr;
}

// The id goes into the first four bytes, most significant first, and the remaining bytes are
// fixed. Id 2 gives 00 00 00 02 followed by A4 through AF.
std::vector<uint8_t> credentialIdOf(uint32_t addedId) {
  std::vector<uint8_t> id(16);
  for (size_t i = 0; i < 4; ++i) id[i] = static_cast<uint8_t>(addedId >> (24 - 8 * i));
  for (size_t i = 4; i < 16; ++i) id[i] = static_cast<uint8_t>(0xA0 + i);
  return id;
}

// The same four leading bytes as credentialIdOf, then a fixed C0 byte. The rest stay zero.
std::vector<uint8_t> certificateIdOf(uint32_t addedId) {
  std::vector<uint8_t> id(16);
  for (size_t i = 0; i < 4; ++i) id[i] = static_cast<uint8_t>(addedId >> (24 - 8 * i));
  id[4] = 0xC0;
  return id;
}

// A name that was never called reads as 0 and does not create a map entry.
int callsOf(const std::string& name) {
  std::lock_guard<std::recursive_mutex> hold(core().lock);
  auto it = core().calls.find(name);
  return it == core().calls.end() ? 0 : it->second;
}

}  // namespace fake_core

using namespace fake_core;

// ---- The velqor_* functions the module calls ----

void velqor_createInstance(void** instance) {
  // These entry points do their own counting rather than calling counted, so failWith cannot force
  // their results.
  std::lock_guard<std::recursive_mutex> hold(core().lock);
  ++core().calls["velqor_createInstance"];
  // When failCreateInstance is set, a null instance is what stands for failure, and liveInstances
  // stays unchanged.
  if (core().failCreateInstance) {
    *instance = nullptr;
    return;
  }
  // liveInstances goes up here and down in velqor_releaseInstance, so a test can check that every
  // instance was released.
  ++core().liveInstances;
  *instance = new int(1);
}

void velqor_releaseInstance(void* instance) {
  std::lock_guard<std::recursive_mutex> hold(core().lock);
  ++core().calls["velqor_releaseInstance"];
  --core().liveInstances;
  delete static_cast<int*>(instance);
}

// Lists every token's serial in the order the tokens were added. Both arguments are ignored.
std::vector<std::string> velqor_getConnectedDeviceList(bool, void*) {
  std::lock_guard<std::recursive_mutex> hold(core().lock);
  ++core().calls["velqor_getConnectedDeviceList"];
  std::vector<std::string> serials;
  for (const Token& token : core().tokens) serials.push_back(token.info.serialNumber);
  return serials;
}

// An unknown serial gets a default-constructed TokenInfo.
TokenInfo velqor_getTokenInfo(const char* serial, void*) {
  std::lock_guard<std::recursive_mutex> hold(core().lock);
  ++core().calls["velqor_getTokenInfo"];
  Token* token = findToken(serial);
  return token ? token->info : TokenInfo();
}

// Copies both lists and renumbers the copies, so cached ids can differ from stored ones: stored 3
// and 7 become cached 1 and 2. Calling it again replaces the copies and drops any write made only
// to them.
int velqor_initDevice(const char* serial, bool, void*) {
  return counted("velqor_initDevice", true, [&] {
    Token* token = findToken(serial);
    if (!token) return 5;
    token->cachedKeyPairs = token->keyPairs;
    token->cachedCertificates = token->certificates;
    numberFromOne(token->cachedKeyPairs);
    numberFromOne(token->cachedCertificates);
    token->listsCached = true;
    return 0;
  });
}

// The reference is to live fake state, so the caller sees later changes through it.
std::vector<VelqorKeyPair>& velqor_getKeyPairList(const char* serial, void*) {
  std::lock_guard<std::recursive_mutex> hold(core().lock);
  ++core().calls["velqor_getKeyPairList"];
  Token* token = findToken(serial);
  if (!token) return g_emptyKeyPairs;
  // Tests that do not go through a search see the token's lists as cached.
  return token->listsCached ? token->cachedKeyPairs : token->keyPairs;
}

// Works as velqor_getKeyPairList does, but for certificates.
std::vector<VelqorCertificate>& velqor_getCertificateList(const char* serial, void*) {
  std::lock_guard<std::recursive_mutex> hold(core().lock);
  ++core().calls["velqor_getCertificateList"];
  Token* token = findToken(serial);
  if (!token) return g_emptyCertificates;
  return token->listsCached ? token->cachedCertificates : token->certificates;
}

// Records the password before the check, so it is still recorded when the token is missing. It is
// not recorded when failWith forces the result.
int velqor_validatePassword(const char* serial, const char* password, int, int* counter, void*) {
  const int result = counted("velqor_validatePassword", true, [&] {
    core().passwordsSeen.push_back(password);
    Token* token = findToken(serial);
    if (!token) return -1;
    if (token->pin == password) return 0;
    // Tries left stop at 0, and each wrong PIN answers the token's configured passwordRefusal.
    if (token->triesLeft > 0) --token->triesLeft;
    return token->passwordRefusal;
  });
  // As the core does: after any failed check the token's tries left are read.
  Token* token = findToken(serial);
  // The counter is written only after a failure, a forced one included, and only when the token
  // exists.
  if (result != 0 && counter && token) *counter = token->triesLeft;
  return result;
}

// counted deals in ints, so a failWith value of 1 reads as success and any other value as failure.
bool velqor_changeUserPassword(const char* serial, const char* oldPassword, const char* newPassword, int*, bool, bool,
                               void*) {
  return counted("velqor_changeUserPassword", true, [&] {
           Token* token = findToken(serial);
           if (!token || token->pin != oldPassword) return 0;
           token->pin = newPassword;
           return 1;
         }) == 1;
}

// The label and object id change in both lists. Only the list the getters answer from is reordered
// and renumbered.
int velqor_updateKeyPairDetails(const char* serial, const unsigned char* credentialId, const char* password,
                                const char* label, const unsigned char* objectId, int objectIdLength, void*) {
  return counted("velqor_updateKeyPairDetails", true, [&] {
    core().passwordsSeen.push_back(password);
    Token* token = findToken(serial);
    if (!token) return 5;
    // Entries are matched on the first 16 bytes of the credential id. A credential that matches
    // nothing still returns 0.
    for (auto* list : {&token->keyPairs, &token->cachedKeyPairs}) {
      for (VelqorKeyPair& pair : *list) {
        if (std::memcmp(pair.credentialId, credentialId, 16) != 0) continue;
        std::snprintf(pair.label, sizeof pair.label, "%s", label);
        std::memcpy(pair.objectId, objectId, static_cast<size_t>(objectIdLength));
        pair.objectIdLength = static_cast<uint32_t>(objectIdLength);
      }
    }
    // The core reads the key pair back and appends it to the list it answers from.
    moveToEnd(token->listsCached ? token->cachedKeyPairs : token->keyPairs, credentialId);
    return 0;
  });
}

// Removes every matching pair from both lists, but its private key stays in privateKeys.
int velqor_deleteKeyPair(const char* serial, const unsigned char* credentialId, const char* password, bool, void*) {
  return counted("velqor_deleteKeyPair", true, [&] {
    core().passwordsSeen.push_back(password);
    Token* token = findToken(serial);
    if (!token) return 5;
    for (auto* list : {&token->keyPairs, &token->cachedKeyPairs})
      for (auto it = list->begin(); it != list->end();)
        it = std::memcmp(it->credentialId, credentialId, 16) == 0 ? list->erase(it) : std::next(it);
    return 0;
  });
}

// Removes every certificate whose 16-byte id matches, from both lists. An id that matches nothing
// still returns 0.
int velqor_deleteCertificate(const char* serial, const unsigned char* certificateId, const char* password, void*) {
  return counted("velqor_deleteCertificate", true, [&] {
    core().passwordsSeen.push_back(password);
    Token* token = findToken(serial);
    if (!token) return 5;
    for (auto* list : {&token->certificates, &token->cachedCertificates})
      for (auto it = list->begin(); it != list->end();)
        it = std::memcmp(it->certificateId, certificateId, 16) == 0 ? list->erase(it) : std::next(it);
    return 0;
  });
}

// The checks run in order: token (5), key (7), then PIN (6). A wrong PIN is found only after the
// key exists.
int velqor_signHash(const char* serial, const unsigned char* credentialId, const char* password,
                    const unsigned char* hash, int hashLength, unsigned char* signature, int* signatureLength, bool,
                    void*) {
  return counted("velqor_signHash", true, [&] {
    core().passwordsSeen.push_back(password);
    Token* token = findToken(serial);
    if (!token) return 5;
    auto key = token->privateKeys.find(credentialKey(credentialId));
    if (key == token->privateKeys.end()) return 7;
    if (!password || token->pin != password) return 6;
    // Keeps the raw input before the DigestInfo reduction, so a test can see exactly what the
    // module passed.
    core().lastSignInput.assign(hash, hash + hashLength);
    const Bytes reduced = reducedDigestInfo(hash, static_cast<size_t>(hashLength));
    Bytes made = signWith(key->second, reduced.data(), reduced.size());
    if (made.empty()) return 8;
    // Copies into the caller's buffer with no size given, so that buffer must hold the full
    // signature.
    std::memcpy(signature, made.data(), made.size());
    *signatureLength = static_cast<int>(made.size());
    return 0;
  });
}

// Only algorithms 1 to 4, the RSA sizes in algorithmOf, are verified. The public key has to be DER
// SubjectPublicKeyInfo, not a bare modulus.
int velqor_verifySignatureHash(uint32_t algorithm, const char*, const unsigned char* hash, int hashLength,
                               const unsigned char* publicKey, int publicKeyLength, const unsigned char* signature,
                               int signatureLength, void*) {
  return counted("velqor_verifySignatureHash", false, [&] {
    // The call is not counted as reaching the token, because the real core verifies on the host.
    if (algorithm < 1 || algorithm > 4) return 5;
    const unsigned char* cursor = publicKey;
    EVP_PKEY* key = d2i_PUBKEY(nullptr, &cursor, publicKeyLength);
    // The digest comes from the hash length, so a hash of any other length fails with 17 before
    // any check is made.
    const EVP_MD* md = digestForLength(static_cast<size_t>(hashLength));
    if (!key || !md) {
      EVP_PKEY_free(key);
      return 17;
    }
    EVP_PKEY_CTX* context = EVP_PKEY_CTX_new(key, nullptr);
    bool ok = EVP_PKEY_verify_init(context) == 1 && EVP_PKEY_CTX_set_rsa_padding(context, RSA_PKCS1_PADDING) == 1 &&
              EVP_PKEY_CTX_set_signature_md(context, md) == 1 &&
              EVP_PKEY_verify(context, signature, static_cast<size_t>(signatureLength), hash,
                              static_cast<size_t>(hashLength)) == 1;
    EVP_PKEY_CTX_free(context);
    EVP_PKEY_free(key);
    return ok ? 0 : 17;
  });
}

// The hash call is noted before counted runs, so it is logged even when a forced result skips the
// work.
int velqor_initHash(const char*, int mechanism, void** hash, void*) {
  std::lock_guard<std::recursive_mutex> hold(core().lock);
  noteHashCall("velqor_initHash");
  return counted("velqor_initHash", false, [&] {
    // Mechanisms 2 to 5 map to SHA-1, SHA-256, SHA-384 and SHA-512. Any other value fails with -1
    // and allocates nothing.
    const EVP_MD* md = mechanism == 2 ? EVP_sha1()
                       : mechanism == 3 ? EVP_sha256()
                       : mechanism == 4 ? EVP_sha384()
                       : mechanism == 5 ? EVP_sha512()
                                        : nullptr;
    if (!md) return -1;
    auto* state = new FakeHash{EVP_MD_CTX_new()};
    EVP_DigestInit_ex(state->context, md, nullptr);
    *hash = state;
    // liveHashStates counts the states still open. velqor_finalHash frees them and brings the
    // count back down.
    ++core().liveHashStates;
    return 0;
  });
}

int velqor_updateHash(void* hash, const unsigned char* data, int dataLength, void*) {
  std::lock_guard<std::recursive_mutex> hold(core().lock);
  noteHashCall("velqor_updateHash");
  return counted("velqor_updateHash", false, [&] {
    // A null state is refused. A forced result skips the update but is still counted.
    if (!hash) return -1;
    EVP_DigestUpdate(static_cast<FakeHash*>(hash)->context, data, static_cast<size_t>(dataLength));
    return 0;
  });
}

// Does not go through counted. The forced result is checked only after the state has been freed
// and the digest written, so a forced failure still closes the hash.
int velqor_finalHash(void* hash, unsigned char* digest, int* digestLength, void*) {
  std::lock_guard<std::recursive_mutex> hold(core().lock);
  ++core().calls["velqor_finalHash"];
  noteHashCall("velqor_finalHash");
  // *digestLength is only checked for being nonzero, and the digest is written without regard to
  // the buffer size it gives.
  if (!hash || !digest || !digestLength || *digestLength == 0) return -1;
  auto* state = static_cast<FakeHash*>(hash);
  unsigned int length = 0;
  EVP_DigestFinal_ex(state->context, digest, &length);
  EVP_MD_CTX_free(state->context);
  delete state;
  --core().liveHashStates;
  *digestLength = static_cast<int>(length);
  auto forced = core().failWith.find("velqor_finalHash");
  return forced == core().failWith.end() ? 0 : forced->second;
}

// Answers the subject name from the DER the caller passes in, with no token state and no call
// count.
std::vector<unsigned char> velqor_getCertificateSubject(const unsigned char* der, int length, void*) {
  return certificateField(der, length, 0);
}
std::vector<unsigned char> velqor_getCertificateIssuer(const unsigned char* der, int length, void*) {
  return certificateField(der, length, 1);
}
std::vector<unsigned char> velqor_getCertificateSerialDER(const unsigned char* der, int length, void*) {
  return certificateField(der, length, 2);
}

// Encrypts on the host with the DER public key, so the call does not count as reaching the token.
// Anything other than PKCS#1 padding fails with 30.
int velqor_encrypt(EncryptionType type, PaddingMode padding, const unsigned char* data, int dataLength,
                   unsigned char* output, int* outputLength, const unsigned char* publicKey, int publicKeyLength,
                   void*) {
  return counted("velqor_encrypt", false, [&] {
    // The type is recorded before any check, so a test sees it even when encryption then fails.
    core().lastEncryptionType = type;
    const unsigned char* cursor = publicKey;
    EVP_PKEY* key = d2i_PUBKEY(nullptr, &cursor, publicKeyLength);
    if (!key || padding != PADDING_PKCS1) {
      EVP_PKEY_free(key);
      return 30;
    }
    EVP_PKEY_CTX* context = EVP_PKEY_CTX_new(key, nullptr);
    // Up to 1024 bytes are written into the caller's output, and written ends as the real length.
    size_t written = 1024;
    const bool ok = EVP_PKEY_encrypt_init(context) == 1 &&
                    EVP_PKEY_CTX_set_rsa_padding(context, RSA_PKCS1_PADDING) == 1 &&
                    EVP_PKEY_encrypt(context, output, &written, data, static_cast<size_t>(dataLength)) == 1;
    EVP_PKEY_CTX_free(context);
    EVP_PKEY_free(key);
    if (!ok) return 30;
    *outputLength = static_cast<int>(written);
    return 0;
  });
}

int velqor_decrypt(const char* serial, const unsigned char* credentialId, const char* password,
                   const unsigned char* cipher, int cipherLength, unsigned char** plain, int* plainLength, bool,
                   void*) {
  // The checks run in order: token (5), key (7), planted failures (9), then PIN (6). A planted
  // failure uses up one of decryptFailuresLeft without looking at the PIN.
  return counted("velqor_decrypt", true, [&] {
    core().passwordsSeen.push_back(password);
    Token* token = findToken(serial);
    if (!token) return 5;
    auto key = token->privateKeys.find(credentialKey(credentialId));
    if (key == token->privateKeys.end()) return 7;
    if (core().decryptFailuresLeft > 0) {
      --core().decryptFailuresLeft;
      return 9;
    }
    if (!password || token->pin != password) return 6;
    EVP_PKEY_CTX* context = EVP_PKEY_CTX_new(key->second.pkey(), nullptr);
    Bytes out(1024);
    size_t written = out.size();
    const bool ok = EVP_PKEY_decrypt_init(context) == 1 &&
                    EVP_PKEY_CTX_set_rsa_padding(context, RSA_PKCS1_PADDING) == 1 &&
                    EVP_PKEY_decrypt(context, out.data(), &written, cipher, static_cast<size_t>(cipherLength)) == 1;
    EVP_PKEY_CTX_free(context);
    if (!ok) return 8;
    *plain = new unsigned char[written];
    std::memcpy(*plain, out.data(), written);
    *plainLength = static_cast<int>(written);
    return 0;
  });
}

// The request is recorded before the serial is checked, so it is kept even when there is no token.
// A new key of the requested kind gets the next stored id.
int velqor_generateKeyPair(const char* serial, const char*, VelqorKeyPair* keyPair, void*) {
  return counted("velqor_generateKeyPair", true, [&] {
    core().generationRequests.push_back(*keyPair);
    Token* token = findToken(serial);
    if (!token) return 5;
    const std::string label(keyPair->label);
    VelqorKeyPair& made = addKeyPair(*token, kindOfAlgorithm(keyPair->algorithm), nextId(token->keyPairs),
                                     keyPair->keyUsage, label);
    // The pair is also appended to the cached list with its stored id, not renumbered. made is
    // copied before any further change to keyPairs.
    if (token->listsCached) token->cachedKeyPairs.push_back(made);
    *keyPair = made;
    return 0;
  });
}

// The certificate is recorded first. failImportAt counts imports from 1, so a value of 2 makes the
// second import answer failImportCode without storing anything.
int velqor_importCertificate(const char* serial, const char* password, VelqorCertificate* certificate, void*) {
  return counted("velqor_importCertificate", true, [&] {
    core().passwordsSeen.push_back(password);
    core().importedCertificates.push_back(*certificate);
    if (core().failImportAt == static_cast<int>(core().importedCertificates.size())) return core().failImportCode;
    Token* token = findToken(serial);
    if (!token) return 5;
    std::vector<VelqorCertificate>& list = token->listsCached ? token->cachedCertificates : token->certificates;
    // A byte-identical certificate already in the answered list is not added again. The caller
    // gets the existing id back.
    for (const VelqorCertificate& held : list) {
      if (held.certificateLength == certificate->certificateLength &&
          std::memcmp(held.certificate, certificate->certificate, held.certificateLength) == 0) {
        std::memcpy(certificate->certificateId, held.certificateId, 16);
        return 0;
      }
    }
    VelqorCertificate stored = *certificate;
    stored.id = nextId(list);
    // The new id's 16 bytes are 0xD0 plus the id plus the byte's position, each cut to 8 bits.
    for (int i = 0; i < 16; ++i) stored.certificateId[i] = static_cast<uint8_t>(0xD0 + stored.id + i);
    std::memcpy(certificate->certificateId, stored.certificateId, 16);
    addToBoth(token->certificates, token->cachedCertificates, stored, token->listsCached);
    return 0;
  });
}

// Only the public modulus is kept, and no private key is added to privateKeys, so signing or
// decrypting with this pair answers 7.
int velqor_importPfx(const char* serial, const char* password, ImportPFXDetails* details, void*) {
  return counted("velqor_importPfx", true, [&] {
    core().passwordsSeen.push_back(password);
    core().importedKeys.push_back(*details);
    Token* token = findToken(serial);
    if (!token) return 5;
    const size_t modulus = details->modulus.size();
    // The modulus must be 128, 256, 384 or 512 bytes. Dividing by 128 gives algorithms 1 to 4,
    // which kindOfAlgorithm reads back as RSA 1024 to 4096.
    if (modulus != 128 && modulus != 256 && modulus != 384 && modulus != 512) return -1;
    VelqorKeyPair pair;
    pair.id = nextId(token->keyPairs);
    for (int i = 0; i < 16; ++i) pair.credentialId[i] = static_cast<uint8_t>(0xE0 + pair.id + i);
    std::memcpy(pair.publicKey, details->modulus.data(), modulus);
    pair.publicKeyLength = static_cast<uint32_t>(modulus);
    pair.keyUsage = details->keyUsage;
    pair.algorithm = static_cast<uint32_t>(modulus / 128);
    std::snprintf(pair.label, sizeof pair.label, "%s", details->label.c_str());
    // The new credential id is written back through details so that the caller can find the pair.
    details->credentialId.assign(pair.credentialId, pair.credentialId + 16);
    addToBoth(token->keyPairs, token->cachedKeyPairs, pair, token->listsCached);
    return 0;
  });
}

// Random numbers from the host generator do not count as reaching the token. Either way, the bytes
// come from OpenSSL's RAND_bytes.
int velqor_generateRamdomNumber(const char*, int length, unsigned char* output, bool hostGenerator, void*) {
  return counted("velqor_generateRamdomNumber", !hostGenerator, [&] {
    core().lastRandomFromHost = hostGenerator;
    return RAND_bytes(output, length) == 1 ? 0 : -1;
  });
}

// Not routed through counted, so failWith has no effect. DER that does not parse returns -1 and
// leaves details untouched.
int velqor_getCertificateDetails(const unsigned char* der, int length, CertificateDetails& details, void*) {
  std::lock_guard<std::recursive_mutex> hold(core().lock);
  ++core().calls["velqor_getCertificateDetails"];
  const unsigned char* cursor = der;
  X509* x509 = d2i_X509(nullptr, &cursor, length);
  if (!x509) return -1;
  // As the real core words them: the issuer's common name alone, the subject as key=value lines.
  details.issuer = nameText(X509_get_issuer_name(x509), false);
  // The subject also holds only its CN here. The full subject goes into subjectDN as key=value
  // lines.
  details.subject = nameText(X509_get_subject_name(x509), false);
  details.subjectDN = nameText(X509_get_subject_name(x509), true);
  X509_free(x509);
  return 0;
}

// Records the folder asked for and returns a copy of the planted caFiles. The extension list is
// ignored.
std::vector<VelqorFileDer> velqor_getFilesWithExtensionsAndConvertDER(const std::string& folder,
                                                                      const std::vector<std::string>&, void*) {
  std::lock_guard<std::recursive_mutex> hold(core().lock);
  ++core().calls["velqor_getFilesWithExtensionsAndConvertDER"];
  core().caFolderAsked = folder;
  return core().caFiles;
}

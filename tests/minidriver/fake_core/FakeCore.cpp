// A core library that answers from a script: the velqor_* functions the minidriver calls, with
// the same names and signatures as the real library's exports. It provokes what an emulated token
// cannot easily give: oversize signatures, results 48 and 49, chosen attempt counts.
#include <cstring>

#include "tests/minidriver/fake_core/FakeCoreScript.h"

#define FAKE_EXPORT __attribute__((visibility("default")))

namespace {

FakeCoreScript& script() {
  static FakeCoreScript instance;
  return instance;
}

using Hold = std::lock_guard<std::recursive_mutex>;

// Waits while the script holds calls of this kind, as a slow core call would.
void waitWhileHeld(std::unique_lock<std::recursive_mutex>& guard, bool FakeCoreScript::*hold) {
  if (!(script().*hold)) return;
  ++script().heldCalls;
  script().changed.notify_all();
  script().changed.wait(guard, [hold] { return !(script().*hold); });
}

const VelqorKeyPair* findPair(const unsigned char* credentialId) {
  for (const VelqorKeyPair& pair : script().keyPairs) {
    if (std::memcmp(pair.credentialId, credentialId, sizeof pair.credentialId) == 0) return &pair;
  }
  return nullptr;
}

}  // namespace

extern "C" FAKE_EXPORT FakeCoreScript* fakeCoreScript() { return &script(); }

FAKE_EXPORT int velqor_init(int, void*, int) { return 0; }

FAKE_EXPORT void velqor_setExternalSmartcardHandle(void*) {
  Hold hold(script().mutex);
  ++script().lends;
}

FAKE_EXPORT void velqor_clearExternalSmartcardHandle() {
  Hold hold(script().mutex);
  ++script().clears;
}

FAKE_EXPORT std::vector<std::string> velqor_getConnectedDeviceList(bool, void*) {
  std::unique_lock<std::recursive_mutex> guard(script().mutex);
  waitWhileHeld(guard, &FakeCoreScript::holdLists);
  ++script().listCalls;
  script().changed.notify_all();
  return script().tokens;
}

FAKE_EXPORT TokenInfo velqor_getTokenInfo(const char* serial, void*) {
  Hold hold(script().mutex);
  TokenInfo info;
  info.serialNumber = serial ? serial : "";
  info.singleSignOnActive = script().singleSignOnActive;
  return info;
}

FAKE_EXPORT int velqor_initDevice(const char*, bool, void*) {
  Hold hold(script().mutex);
  return script().initDeviceResult;
}

FAKE_EXPORT std::vector<VelqorKeyPair>& velqor_getKeyPairList(const char*, void*) {
  // The real library hands out a reference to its cache too; callers copy it at once.
  static thread_local std::vector<VelqorKeyPair> copy;
  Hold hold(script().mutex);
  copy = script().keyPairs;
  return copy;
}

FAKE_EXPORT std::vector<VelqorCertificate>& velqor_getCertificateList(const char*, void*) {
  static thread_local std::vector<VelqorCertificate> copy;
  Hold hold(script().mutex);
  copy = script().certificates;
  return copy;
}

// The "certificate" of the fake is the key's modulus itself: its details carry it as the public key.
FAKE_EXPORT int velqor_getCertificateDetails(const unsigned char* der, int length, CertificateDetails& details, void*) {
  if (der == nullptr || length <= 0) return -1;
  details.publicKey.assign(der, der + length);
  return 0;
}

FAKE_EXPORT int velqor_validatePassword(const char*, const char* password, int, int* attemptsLeft, void*) {
  std::unique_lock<std::recursive_mutex> guard(script().mutex);
  waitWhileHeld(guard, &FakeCoreScript::holdValidation);
  FakeCoreScript& s = script();
  ++s.validateCalls;
  s.lastPassword = password ? password : "";
  bool accepted = s.lastPassword == s.userPassword;
  const int result = accepted ? 0 : s.wrongPasswordResult;
  // As the real core: after a failure the count is read from the token again, which for a token
  // that is gone answers "claim missing" in its place.
  const bool gone = result == -1 || result == -101 || result == -106;
  if (attemptsLeft) *attemptsLeft = accepted ? s.attemptsAfterSuccess : gone ? kClaimMissing : s.attemptsLeft;
  return result;
}

FAKE_EXPORT int velqor_signHash(const char*, const unsigned char* credentialId, const char* password,
                                const unsigned char* hash, int hashLength, unsigned char* signature,
                                int* signatureLength, bool, void*) {
  Hold hold(script().mutex);
  FakeCoreScript& s = script();
  ++s.signCalls;
  s.lastPassword = password ? password : "";
  s.lastHash.assign(hash, hash + hashLength);
  if (s.signResult != 0) return s.signResult;
  std::vector<uint8_t> answer = s.signature;
  if (answer.empty()) {
    const VelqorKeyPair* pair = findPair(credentialId);
    answer.resize(pair ? pair->publicKeyLength : 256);
    for (size_t i = 0; i < answer.size(); ++i) answer[i] = static_cast<uint8_t>(i + 1);
  }
  // Like the real library: the whole signature, whatever room the caller has.
  std::memcpy(signature, answer.data(), answer.size());
  *signatureLength = static_cast<int>(answer.size());
  return 0;
}

FAKE_EXPORT int velqor_decrypt(const char*, const unsigned char*, const char* password, const unsigned char* cipher,
                               int cipherLength, unsigned char** plain, int* plainLength, bool, void*) {
  Hold hold(script().mutex);
  FakeCoreScript& s = script();
  ++s.decryptCalls;
  s.lastPassword = password ? password : "";
  s.lastCipher.assign(cipher, cipher + cipherLength);
  if (s.decryptResult != 0) return s.decryptResult;
  *plain = new unsigned char[s.plaintext.size() + 1];
  std::memcpy(*plain, s.plaintext.data(), s.plaintext.size());
  *plainLength = static_cast<int>(s.plaintext.size());
  return 0;
}

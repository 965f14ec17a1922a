/*
 * Seals small secrets with AES-256-GCM under a 32-byte key held in the user's kernel keyring.
 * protect gets or makes the key through obtainKey, which renews its time-out. It then writes
 * magic, a random nonce and the creation time, and encrypts with binding() as additional data.
 * unprotect only reads the key and rebuilds the same binding from the blob's own time bytes, so a
 * change to any bound value fails the tag. Key creation is serialised by keyGuard within the
 * process and by a named lock across processes.
 */
#include "platform/dpapi.h"

#include <keyutils.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>

#include "common/SecureBuffer.h"
#include "platform/cng/LibraryContext.h"
#include "platform/cng/Random.h"
#include "platform/lock/named_lock.h"

namespace platform::dpapi {
namespace {

constexpr size_t kKeyLength = 32;
constexpr size_t kNonceLength = 12;
constexpr size_t kTimeLength = 8;
constexpr size_t kTagLength = 16;
const std::string kMagic = "VDP2";
// 24 bytes of magic, nonce and time; a blob adds the secret and the 16-byte tag, so an empty
// secret gives 40 bytes.
constexpr size_t kHeaderLength = 4 + kNonceLength + kTimeLength;

// Possessor and user may read, search, write and set the time-out; group and others nothing.
constexpr key_perm_t kKeyPermissions = KEY_POS_ALL | KEY_USR_VIEW | KEY_USR_READ | KEY_USR_WRITE | KEY_USR_SEARCH |
                                       KEY_USR_SETATTR;

std::mutex keyGuard;  // the threads of this process; the creation lock below the processes
std::mutex overrideGuard;
std::optional<std::string> nameOverride;
std::atomic<bool> unavailableOverride{false};

// Holds the key bytes and its keyring serial, which stays -1 until the key is found or added; the
// bytes are wiped when the value goes.
struct Key {
  uint8_t bytes[kKeyLength] = {};
  key_serial_t id = -1;
  ~Key() { secure::wipeMemory(bytes, sizeof bytes); }
};

// Two processes that find no key at the same time would each add one, and the later would
// replace the earlier under a blob already made: making the key is serialised across the user's
// processes by a named lock of the user's own; without it the key is not made (nor written).
constexpr const char* kCreationLockName = "Velqor_SSO_Key_Creation";
constexpr std::chrono::milliseconds kCreationLockWait{10000};

bool readKey(Key& key) {
  const std::string name = keyName();
  key.id = ::keyctl_search(KEY_SPEC_USER_KEYRING, "user", name.c_str(), 0);
  if (key.id < 0) return false;
  // One byte larger than a key: keyctl_read reports a key's full length, so a longer key gives
  // more than 32 and is refused.
  uint8_t buffer[kKeyLength + 1] = {};
  const long length = ::keyctl_read(key.id, reinterpret_cast<char*>(buffer), sizeof buffer);
  const bool usable = length == static_cast<long>(kKeyLength);
  if (usable) std::copy(buffer, buffer + kKeyLength, key.bytes);
  secure::wipeMemory(buffer, sizeof buffer);
  return usable;  // a key of another length is not ours: the next protect replaces it
}

bool addKey(Key& key) {
  if (!platform::cng::randomBytes(key.bytes, kKeyLength)) return false;
  const std::string name = keyName();
  // Adding a key whose type and name already exist replaces that key, which is how a key of the
  // wrong length gets replaced.
  key.id = ::add_key("user", name.c_str(), key.bytes, kKeyLength, KEY_SPEC_USER_KEYRING);
  return key.id >= 0 && ::keyctl_setperm(key.id, kKeyPermissions) == 0;
}

// The current key; for protect it is made when missing and its time-out starts again.
bool obtainKey(Key& key, bool forProtect, uint32_t lifetimeSeconds) {
  if (!keyringAvailable()) return false;
  std::lock_guard<std::mutex> hold(keyGuard);
  // Reading takes no cross-process lock and never creates or renews the key.
  if (!forProtect) return readKey(key);
  platform::NamedLock creation(kCreationLockName);
  platform::NamedLockGuard acrossProcesses(creation, kCreationLockWait);
  if (!acrossProcesses.acquired()) return false;
  // Read again under the named lock, so a key another process made while this one waited is used
  // rather than replaced.
  if (!readKey(key) && !addKey(key)) return false;
  return ::keyctl_set_timeout(key.id, lifetimeSeconds) == 0;
}

std::string machineId() {
  for (const char* path : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
    std::ifstream in(path);
    std::string id;
    // Takes the first whitespace-separated word; when neither file gives one, the machine id part
    // is empty.
    if (in >> id) return id;
  }
  return "";
}

std::vector<uint8_t> binding(const std::string& description, const std::string& context, const uint8_t* time) {
  std::string text = kMagic;
  // Each part follows a NUL; protect and unprotect must build identical bytes, or the tag check
  // fails.
  for (const std::string& part : {description, std::to_string(::geteuid()), machineId(), context}) {
    text.push_back('\0');
    text += part;
  }
  text.push_back('\0');
  text.append(reinterpret_cast<const char*>(time), kTimeLength);
  return std::vector<uint8_t>(text.begin(), text.end());
}

void putTime(int64_t seconds, uint8_t* out) {
  const uint64_t value = static_cast<uint64_t>(seconds);
  // Big-endian: 258 becomes 00 00 00 00 00 00 01 02; a negative time passes through as its
  // two's-complement bits, and getTime gives it back.
  for (size_t i = 0; i < kTimeLength; ++i) out[i] = static_cast<uint8_t>(value >> (8 * (kTimeLength - 1 - i)));
}

int64_t getTime(const uint8_t* in) {
  uint64_t value = 0;
  for (size_t i = 0; i < kTimeLength; ++i) value = (value << 8) | in[i];
  return static_cast<int64_t>(value);
}

// One AES-256-GCM pass; false on any failure (a wrong tag included).
bool gcm(bool encrypting, const Key& key, const uint8_t* nonce, const std::vector<uint8_t>& aad, const uint8_t* in,
         size_t length, uint8_t* out, uint8_t* tag) {
  EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
  if (context == nullptr) return false;
  int n = 0;
  // The nonce length is set between choosing the cipher and giving the key and nonce; the
  // additional data goes in with a null output.
  bool ok = EVP_CipherInit_ex(context, platform::cng::fetchedCipher("AES-256-GCM"), nullptr, nullptr, nullptr, encrypting ? 1 : 0) == 1 &&
            EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_GCM_SET_IVLEN, kNonceLength, nullptr) == 1 &&
            EVP_CipherInit_ex(context, nullptr, nullptr, key.bytes, nonce, encrypting ? 1 : 0) == 1 &&
            EVP_CipherUpdate(context, nullptr, &n, aad.data(), static_cast<int>(aad.size())) == 1 &&
            (length == 0 || EVP_CipherUpdate(context, out, &n, in, static_cast<int>(length)) == 1);
  // Decryption needs the expected tag before the final step, which then fails on a mismatch;
  // encryption fetches its tag only after that step.
  if (ok && !encrypting) ok = EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_GCM_SET_TAG, kTagLength, tag) == 1;
  ok = ok && EVP_CipherFinal_ex(context, out + length, &n) == 1;
  if (ok && encrypting) ok = EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_GCM_GET_TAG, kTagLength, tag) == 1;
  EVP_CIPHER_CTX_free(context);
  return ok;
}

}  // namespace

Opened::~Opened() { secure::wipe(secret); }

bool keyringAvailable() {
  if (unavailableOverride.load()) return false;
  // Without creating anything: a restricted container answers with an error (ENOSYS, EPERM).
  return ::keyctl_get_keyring_ID(KEY_SPEC_USER_KEYRING, 1) >= 0;
}

std::string keyName() {
  {
    std::lock_guard<std::mutex> hold(overrideGuard);
    if (nameOverride) return *nameOverride;
  }
  return "velqor:dpapi:" + std::to_string(::geteuid());
}

void setKeyNameOverride(std::optional<std::string> name) {
  std::lock_guard<std::mutex> hold(overrideGuard);
  nameOverride = std::move(name);
}

void setKeyringUnavailableOverride(bool unavailable) { unavailableOverride.store(unavailable); }

bool isCurrentFormat(const uint8_t* bytes, size_t length) {
  return bytes != nullptr && length >= kMagic.size() && std::equal(kMagic.begin(), kMagic.end(), bytes);
}

std::optional<std::vector<uint8_t>> protect(const std::vector<uint8_t>& secret, const std::string& description,
                                            const std::string& context, int64_t createdAt,
                                            uint32_t keyLifetimeSeconds) {
  Key key;
  if (!obtainKey(key, true, keyLifetimeSeconds)) return std::nullopt;
  std::vector<uint8_t> blob(kMagic.begin(), kMagic.end());
  // The magic stays at the front, and the rest is zero-filled to hold the header, ciphertext and
  // tag.
  blob.resize(kHeaderLength + secret.size() + kTagLength);
  uint8_t* nonce = blob.data() + kMagic.size();
  // A fresh random nonce for each blob, as GCM must not reuse a nonce under one key.
  if (!platform::cng::randomBytes(nonce, kNonceLength)) return std::nullopt;
  uint8_t* time = nonce + kNonceLength;
  putTime(createdAt, time);
  uint8_t* cipher = time + kTimeLength;
  // The time bytes are already in the blob when the binding is built, so the creation time is
  // authenticated; the tag lands right after the ciphertext.
  if (!gcm(true, key, nonce, binding(description, context, time), secret.data(), secret.size(), cipher,
           cipher + secret.size())) {
    return std::nullopt;
  }
  return blob;
}

std::optional<Opened> unprotect(const std::vector<uint8_t>& blob, const std::string& description,
                                const std::string& context) {
  // Fewer than 40 bytes or a different magic is refused before the keyring is touched.
  if (blob.size() < kHeaderLength + kTagLength || !std::equal(kMagic.begin(), kMagic.end(), blob.begin())) {
    return std::nullopt;
  }
  Key key;
  if (!obtainKey(key, false, 0)) return std::nullopt;
  const size_t length = blob.size() - kHeaderLength - kTagLength;
  const uint8_t* nonce = blob.data() + kMagic.size();
  const uint8_t* time = nonce + kNonceLength;
  const uint8_t* cipher = time + kTimeLength;
  std::vector<uint8_t> tag(cipher + length, cipher + length + kTagLength);
  Opened opened;
  // Leaves room past the ciphertext for whatever the final step writes; it is trimmed below once
  // the tag has checked.
  opened.secret.resize(length + 16);
  if (!gcm(false, key, nonce, binding(description, context, time), cipher, length, opened.secret.data(),
           tag.data())) {
    return std::nullopt;
  }
  opened.secret.resize(length);
  // Read from the header; it took part in the binding, so an altered value would have failed the
  // tag above.
  opened.createdAt = getTime(time);
  return opened;
}

}  // namespace platform::dpapi

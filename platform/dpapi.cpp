#include "platform/dpapi.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <mutex>

#include "platform/cng/LibraryContext.h"
#include "platform/cng/Random.h"
#include "platform/paths.h"

namespace platform::dpapi {
namespace {

constexpr size_t kKeyLength = 32;
constexpr size_t kNonceLength = 12;
constexpr size_t kTagLength = 16;
const std::string kMagic = "VDP1";

std::mutex keyGuard;

struct Key {
  uint8_t bytes[kKeyLength] = {};
  bool usable = false;
  ~Key() { OPENSSL_cleanse(bytes, sizeof bytes); }
};

std::string folder() { return platform::paths::localDataFolder() + "/Velqor"; }

// Reads the key from an open descriptor after checking what it is.
bool readKey(int fd, Key& key) {
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::geteuid() ||
      (info.st_mode & 07777) != 0600 || info.st_size != static_cast<off_t>(kKeyLength)) {
    return false;
  }
  size_t got = 0;
  while (got < kKeyLength) {
    ssize_t n = ::read(fd, key.bytes + got, kKeyLength - got);
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  key.usable = true;
  return true;
}

// The key is written in full under a name of its own, then linked to its place: another process
// reading the key file meanwhile never sees it empty or half written, and link, unlike rename, does
// not replace a key another process placed first (it fails with EEXIST).
bool createKey(const std::string& path, Key& key) {
  std::string draft = path + ".XXXXXX";
  int fd = ::mkostemp(&draft[0], O_CLOEXEC);
  if (fd < 0) return false;
  bool written = ::fchmod(fd, 0600) == 0 && platform::cng::randomBytes(key.bytes, kKeyLength) &&
                 ::write(fd, key.bytes, kKeyLength) == static_cast<ssize_t>(kKeyLength) && ::fsync(fd) == 0;
  ::close(fd);
  const bool placed = written && ::link(draft.c_str(), path.c_str()) == 0;
  const int placeError = errno;
  ::unlink(draft.c_str());
  if (!placed) {
    errno = written ? placeError : EIO;
    return false;
  }
  key.usable = true;
  return true;
}

bool loadKey(Key& key) {
  std::lock_guard<std::mutex> hold(keyGuard);
  if (!platform::paths::makeFolders(folder(), 0700)) return false;
  const std::string path = keyFilePath();
  for (int attempt = 0; attempt < 2; ++attempt) {
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
      bool ok = readKey(fd, key);
      ::close(fd);
      return ok;
    }
    if (errno != ENOENT) return false;  // a link (ELOOP) or an unreadable file is refused
    if (createKey(path, key)) return true;
    if (errno != EEXIST) return false;  // another process made it first: read theirs
  }
  return false;
}

std::string machineId() {
  for (const char* path : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
    std::ifstream in(path);
    std::string id;
    if (in >> id) return id;
  }
  return "";
}

std::vector<uint8_t> binding(const std::string& description, const std::string& context) {
  std::string text = kMagic;
  for (const std::string& part :
       {description, std::to_string(::geteuid()), machineId(), context}) {
    text.push_back('\0');
    text += part;
  }
  return std::vector<uint8_t>(text.begin(), text.end());
}

// One AES-256-GCM pass; false on any failure (a wrong tag included).
bool gcm(bool encrypting, const Key& key, const uint8_t* nonce, const std::vector<uint8_t>& aad, const uint8_t* in,
         size_t length, uint8_t* out, uint8_t* tag) {
  EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
  if (context == nullptr) return false;
  int n = 0;
  bool ok = EVP_CipherInit_ex(context, platform::cng::fetchedCipher("AES-256-GCM"), nullptr, nullptr, nullptr, encrypting ? 1 : 0) == 1 &&
            EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_GCM_SET_IVLEN, kNonceLength, nullptr) == 1 &&
            EVP_CipherInit_ex(context, nullptr, nullptr, key.bytes, nonce, encrypting ? 1 : 0) == 1 &&
            EVP_CipherUpdate(context, nullptr, &n, aad.data(), static_cast<int>(aad.size())) == 1 &&
            (length == 0 || EVP_CipherUpdate(context, out, &n, in, static_cast<int>(length)) == 1);
  if (ok && !encrypting) ok = EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_GCM_SET_TAG, kTagLength, tag) == 1;
  ok = ok && EVP_CipherFinal_ex(context, out + length, &n) == 1;
  if (ok && encrypting) ok = EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_GCM_GET_TAG, kTagLength, tag) == 1;
  EVP_CIPHER_CTX_free(context);
  return ok;
}

}  // namespace

std::string keyFilePath() { return folder() + "/dpapi.key"; }

std::optional<std::vector<uint8_t>> protect(const std::vector<uint8_t>& secret, const std::string& description,
                                            const std::string& context) {
  Key key;
  if (!loadKey(key)) return std::nullopt;
  std::vector<uint8_t> blob(kMagic.begin(), kMagic.end());
  blob.resize(kMagic.size() + kNonceLength + secret.size() + kTagLength);
  uint8_t* nonce = blob.data() + kMagic.size();
  if (!platform::cng::randomBytes(nonce, kNonceLength)) return std::nullopt;
  uint8_t* cipher = nonce + kNonceLength;
  if (!gcm(true, key, nonce, binding(description, context), secret.data(), secret.size(), cipher,
           cipher + secret.size())) {
    return std::nullopt;
  }
  return blob;
}

std::optional<std::vector<uint8_t>> unprotect(const std::vector<uint8_t>& blob, const std::string& description,
                                              const std::string& context) {
  if (blob.size() < kMagic.size() + kNonceLength + kTagLength ||
      !std::equal(kMagic.begin(), kMagic.end(), blob.begin())) {
    return std::nullopt;
  }
  Key key;
  if (!loadKey(key)) return std::nullopt;
  const size_t length = blob.size() - kMagic.size() - kNonceLength - kTagLength;
  const uint8_t* nonce = blob.data() + kMagic.size();
  std::vector<uint8_t> tag(nonce + kNonceLength + length, nonce + kNonceLength + length + kTagLength);
  std::vector<uint8_t> plain(length + 16);
  if (!gcm(false, key, nonce, binding(description, context), nonce + kNonceLength, length, plain.data(),
           tag.data())) {
    OPENSSL_cleanse(plain.data(), plain.size());
    return std::nullopt;
  }
  plain.resize(length);
  return plain;
}

}  // namespace platform::dpapi

/*
 * Keeps one decoded client key per credential file path, together with a SHA-256 of the password
 * and a stamp of the file's identity, size and times. keyFor stats the file and then, under the
 * process-wide mutex, either hands out the kept key or calls decodeInto. decodeInto reads the
 * whole file, takes the stamp from the open descriptor, decodes the key and updates the entry.
 * Because the lock is held across decoding, callers asking for the same file wait and then find
 * the new entry. Two atomics let tests count decodings and run a hook as each one starts.
 */
#include "transport/ClientCredentialCache.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <mutex>
#include <vector>

#include "common/Logging.h"
#include "common/SecureBuffer.h"
#include "platform/fresh_in_forked_child.h"

namespace client_credential {
namespace {

using Digest = std::array<unsigned char, 32>;

// What tells one version of a file from another without reading it.
struct FileStamp {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  timespec modified{};
  timespec changed{};

  static FileStamp of(const struct stat& status) {
    return FileStamp{status.st_dev, status.st_ino, status.st_size, status.st_mtim, status.st_ctim};
  }
  bool operator==(const FileStamp& other) const {
    // Nanoseconds are compared too, so two writes within one second still differ wherever the
    // filesystem records them.
    return device == other.device && inode == other.inode && size == other.size &&
           modified.tv_sec == other.modified.tv_sec && modified.tv_nsec == other.modified.tv_nsec &&
           changed.tv_sec == other.changed.tv_sec && changed.tv_nsec == other.changed.tv_nsec;
  }
};

struct Kept {
  std::string path;
  Digest password{};
  FileStamp stamp;
  token_crypto::ClientKeyRef key;
};

struct Cache {
  // Held across a decoding: threads that need a key at once wait for the one decoding it.
  std::mutex mutex;
  // Entries are never removed; a failed decoding only clears an entry's key.
  std::vector<Kept> kept;  // one per path
};

// A forked child gets a cache of its own at its first use (platform/fresh_in_forked_child.h).
platform::fresh_in_forked_child::PerProcess<Cache> perProcess;
std::atomic<int> decodes{0};
std::atomic<void (*)()> decodeHook{nullptr};

bool passwordDigest(const std::string& password, Digest& digest) {
  unsigned int length = 0;
  // Fails unless the digest fills all 32 bytes that SHA-256 gives.
  return EVP_Digest(password.data(), password.size(), digest.data(), &length, EVP_sha256(), nullptr) == 1 &&
         length == digest.size();
}

// The whole file and the stamp of what was read (taken from the open file, so the two agree).
bool readFile(const std::string& path, std::vector<uint8_t>& bytes, FileStamp& stamp) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    logDebug("[CNG] deriveSecretKey: PFX file NOT FOUND");
    return false;
  }
  struct stat status {};
  // Only a regular file is read, and its size from fstat fixes how many bytes are expected.
  bool ok = ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode);
  if (ok) {
    stamp = FileStamp::of(status);
    bytes.resize(static_cast<size_t>(status.st_size));
    size_t done = 0;
    while (ok && done < bytes.size()) {
      const ssize_t got = ::read(fd, bytes.data() + done, bytes.size() - done);
      // A read interrupted by a signal is retried. A read returning 0 before the expected size, as
      // from a file that shrank, fails the whole read.
      if (got < 0 && errno == EINTR) continue;
      ok = got > 0;
      if (ok) done += static_cast<size_t>(got);
    }
  }
  ::close(fd);
  if (ok && bytes.empty()) logDebug("[CNG] deriveSecretKey: PFX empty");
  // An empty file counts as a failure.
  return ok && !bytes.empty();
}

Kept* keptFor(Cache& cache, const std::string& path) {
  for (Kept& kept : cache.kept)
    if (kept.path == path) return &kept;
  return nullptr;
}

int decodeInto(Cache& cache, const std::string& path, const std::string& password, const Digest& digest) {
  logDebug("[CNG] deriveSecretKey: PFX path active (NCrypt direct)");
  logDebug("[CNG] deriveSecretKey: pfxPath='" + path + "'");
  std::vector<uint8_t> pfx;
  FileStamp stamp;
  if (!readFile(path, pfx, stamp)) return token_crypto::kDeriveFailed;
  token_crypto::ClientKeyRef key;
  // Counted before decoding, so a failed decoding is counted too.
  decodes.fetch_add(1, std::memory_order_relaxed);
  if (auto hook = decodeHook.load(std::memory_order_acquire)) hook();
  const int code = token_crypto::decodeClientKey(pfx, password, key);
  // The file bytes are wiped once decoding is done, whether it succeeded or not.
  secure::wipe(pfx);
  Kept* kept = keptFor(cache, path);
  if (code != 0) {
    // A file the password no longer opens: its old key is not the file's any more.
    if (kept) kept->key.reset();
    return code;
  }
  if (!kept) {
    // push_back may move the earlier entries, so no pointer into kept is held across it.
    cache.kept.push_back(Kept{path, {}, {}, {}});
    kept = &cache.kept.back();
  }
  kept->password = digest;
  kept->stamp = stamp;
  kept->key = std::move(key);
  return 0;
}

}  // namespace

int keyFor(const std::string& path, const std::string& password, token_crypto::ClientKeyRef& key) {
  if (path.empty() || password.empty()) return token_crypto::kDeriveFailed;
  Digest digest{};
  if (!passwordDigest(password, digest)) return token_crypto::kDeriveFailed;
  struct stat status {};
  // Stat runs before the lock is taken. A missing file bypasses the kept key and goes to
  // decodeInto, whose open then fails.
  const bool present = ::stat(path.c_str(), &status) == 0;
  Cache& cache = perProcess.get();
  std::lock_guard<std::mutex> guard(cache.mutex);
  const Kept* kept = keptFor(cache, path);
  // CRYPTO_memcmp takes the same time wherever the digests differ.
  if (present && kept && kept->key && kept->stamp == FileStamp::of(status) &&
      CRYPTO_memcmp(kept->password.data(), digest.data(), digest.size()) == 0) {
    key = kept->key;
    return 0;
  }
  const int code = decodeInto(cache, path, password, digest);
  // Looked up again because decodeInto may have just added the entry.
  if (code == 0) key = keptFor(cache, path)->key;
  return code;
}

int decodeCountForTesting() { return decodes.load(std::memory_order_relaxed); }

void setDecodeHookForTesting(void (*hook)()) { decodeHook.store(hook, std::memory_order_release); }

}  // namespace client_credential

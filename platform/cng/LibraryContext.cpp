#include "platform/cng/LibraryContext.h"

#include <openssl/core_dispatch.h>
#include <openssl/crypto.h>
#include <openssl/decoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/provider.h>
#include <openssl/x509.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace platform::cng {
namespace {

// The first name of each of our key managements. OpenSSL knows it by no legacy name, so a key
// context for our keys never looks for an ENGINE; the original names follow it as aliases.
constexpr const char* kKeyTypePrefix = "VELQOR-CORE-";
constexpr const char* kOwnProviderName = "velqor-core-keys";

template <typename T, T* (*Fetch)(OSSL_LIB_CTX*, const char*, const char*), void (*Release)(T*)>
class FetchCache {
 public:
  FetchCache() = default;
  FetchCache(const FetchCache&) = delete;
  FetchCache& operator=(const FetchCache&) = delete;
  ~FetchCache() { clear(); }

  void clear() {
    std::lock_guard<std::mutex> hold(lock_);
    for (auto& entry : entries_) Release(entry.second);
    entries_.clear();
  }

  T* get(OSSL_LIB_CTX* context, const char* name) {
    if (name == nullptr) return nullptr;
    std::lock_guard<std::mutex> hold(lock_);
    for (auto& entry : entries_) {
      if (entry.first == name) return entry.second;
    }
    T* fetched = Fetch(context, name, nullptr);
    if (fetched == nullptr) {
      ERR_clear_error();
      return nullptr;
    }
    entries_.emplace_back(name, fetched);
    return fetched;
  }

 private:
  std::mutex lock_;
  std::vector<std::pair<std::string, T*>> entries_;
};

// Everything the context is made of. Once made it is never released (see Holder); a State that
// could not be made whole is released in reverse order of making.
struct State {
  OSSL_LIB_CTX* inner = nullptr;        // holds the default provider itself
  OSSL_PROVIDER* innerDefault = nullptr;
  OSSL_LIB_CTX* outer = nullptr;        // the context callers use
  OSSL_PROVIDER* own = nullptr;
  OSSL_PROVIDER* legacy = nullptr;
  std::vector<std::string> keyNames;
  std::vector<OSSL_ALGORITHM> keyManagement;
  FetchCache<EVP_MD, EVP_MD_fetch, EVP_MD_free> digests;
  FetchCache<EVP_CIPHER, EVP_CIPHER_fetch, EVP_CIPHER_free> ciphers;
  FetchCache<EVP_MAC, EVP_MAC_fetch, EVP_MAC_free> macs;

  State() = default;
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  ~State();
};

// Read by our provider's callbacks, which get the default provider's context, not ours.
std::atomic<State*> providerState{nullptr};

State::~State() {
  // Fetched algorithms hold their providers: they go first, then our provider before the default
  // provider it lends from.
  digests.clear();
  ciphers.clear();
  macs.clear();
  if (legacy != nullptr) OSSL_PROVIDER_unload(legacy);
  if (own != nullptr) OSSL_PROVIDER_unload(own);
  OSSL_LIB_CTX_free(outer);
  if (innerDefault != nullptr) OSSL_PROVIDER_unload(innerDefault);
  OSSL_LIB_CTX_free(inner);
}

const OSSL_ALGORITHM* queryOperation(void* /*providerContext*/, int operation, int* noCache) {
  *noCache = 0;
  State* state = providerState.load(std::memory_order_acquire);
  if (state == nullptr) return nullptr;
  if (operation == OSSL_OP_KEYMGMT) return state->keyManagement.data();
  int ignored = 0;
  return OSSL_PROVIDER_query_operation(state->innerDefault, operation, &ignored);
}

const OSSL_DISPATCH kOwnProviderDispatch[] = {
    {OSSL_FUNC_PROVIDER_QUERY_OPERATION, reinterpret_cast<void (*)(void)>(queryOperation)},
    {0, nullptr}};

int ownProviderInit(const OSSL_CORE_HANDLE* /*handle*/, const OSSL_DISPATCH* /*in*/, const OSSL_DISPATCH** out,
                    void** providerContext) {
  State* state = providerState.load(std::memory_order_acquire);
  if (state == nullptr) return 0;
  *out = kOwnProviderDispatch;
  // The lent algorithms run with the provider context they were written for.
  *providerContext = OSSL_PROVIDER_get0_provider_ctx(state->innerDefault);
  return 1;
}

// The default provider's key managements, each with our first name before its own names.
bool renameKeyManagement(State& state) {
  int ignored = 0;
  const OSSL_ALGORITHM* original = OSSL_PROVIDER_query_operation(state.innerDefault, OSSL_OP_KEYMGMT, &ignored);
  if (original == nullptr) return false;
  for (const OSSL_ALGORITHM* at = original; at->algorithm_names != nullptr; ++at) {
    std::string names = at->algorithm_names;
    std::string first = names.substr(0, names.find(':'));
    state.keyNames.push_back(kKeyTypePrefix + first + ":" + names);
  }
  size_t index = 0;
  for (const OSSL_ALGORITHM* at = original; at->algorithm_names != nullptr; ++at, ++index) {
    OSSL_ALGORITHM renamed = *at;
    renamed.algorithm_names = state.keyNames[index].c_str();
    state.keyManagement.push_back(renamed);
  }
  state.keyManagement.push_back(OSSL_ALGORITHM{nullptr, nullptr, nullptr, nullptr});
  return true;
}

State* buildState() {
  auto state = std::make_unique<State>();
  state->inner = OSSL_LIB_CTX_new();
  if (state->inner == nullptr) return nullptr;
  state->innerDefault = OSSL_PROVIDER_load(state->inner, "default");
  if (state->innerDefault == nullptr || !renameKeyManagement(*state)) return nullptr;
  state->outer = OSSL_LIB_CTX_new();
  if (state->outer == nullptr) return nullptr;
  providerState.store(state.get(), std::memory_order_release);
  if (OSSL_PROVIDER_add_builtin(state->outer, kOwnProviderName, ownProviderInit) != 1) return nullptr;
  state->own = OSSL_PROVIDER_load(state->outer, kOwnProviderName);
  if (state->own == nullptr) return nullptr;
  return state.release();
}

// The context lives as long as the process. OpenSSL registers per-thread state of the context
// (the random generators of every thread that drew from it) that it releases only when that thread
// ends, and a host may unload this library at any time, its threads alive or not, or exit while
// other threads still use it: a context released before the last such thread ended would be
// reached after it was freed. The holder therefore has no destructor at all.
class Holder {
 public:
  Holder() = default;
  Holder(const Holder&) = delete;
  Holder& operator=(const Holder&) = delete;

  State* get() {
    State* state = state_.load(std::memory_order_acquire);
    if (state != nullptr) return state;
    std::lock_guard<std::mutex> hold(lock_);
    state = state_.load(std::memory_order_acquire);
    if (state == nullptr) {
      state = buildState();
      if (state == nullptr) {
        providerState.store(nullptr, std::memory_order_release);
        ERR_clear_error();
      }
      state_.store(state, std::memory_order_release);
    }
    return state;
  }

  bool enableLegacy() {
    State* state = get();
    if (state == nullptr) return false;
    std::lock_guard<std::mutex> hold(lock_);
    if (state->legacy == nullptr) state->legacy = OSSL_PROVIDER_load(state->outer, "legacy");
    if (state->legacy == nullptr) ERR_clear_error();
    return state->legacy != nullptr;
  }

 private:
  std::mutex lock_;
  std::atomic<State*> state_{nullptr};
};

static_assert(std::is_trivially_destructible_v<Holder>, "the context must outlive every thread and static object");

// Made before every other static object of the library that links it, which may use the context
// while they are made.
Holder holder __attribute__((init_priority(101)));

struct KeyCopy {
  EVP_PKEY_CTX* context = nullptr;
  EVP_PKEY* key = nullptr;
};

int importExported(const OSSL_PARAM params[], void* argument) {
  auto* copy = static_cast<KeyCopy*>(argument);
  return EVP_PKEY_fromdata(copy->context, &copy->key, EVP_PKEY_KEYPAIR, const_cast<OSSL_PARAM*>(params));
}

const char* knownKeyType(const EVP_PKEY* key) {
  if (EVP_PKEY_is_a(key, "EC")) return "EC";
  if (EVP_PKEY_is_a(key, "RSA")) return "RSA";
  return nullptr;
}

}  // namespace

OSSL_LIB_CTX* libraryContext() {
  State* state = holder.get();
  return state != nullptr ? state->outer : nullptr;
}

bool enableLegacyAlgorithms() { return holder.enableLegacy(); }

EVP_PKEY_CTX* newKeyContext(const char* keyType) {
  OSSL_LIB_CTX* context = libraryContext();
  if (context == nullptr || keyType == nullptr) return nullptr;
  const std::string name = std::string(kKeyTypePrefix) + keyType;
  EVP_PKEY_CTX* made = EVP_PKEY_CTX_new_from_name(context, name.c_str(), nullptr);
  if (made == nullptr) ERR_clear_error();
  return made;
}

bool isOwnKey(const EVP_PKEY* key) {
  State* state = holder.get();
  return state != nullptr && key != nullptr && EVP_PKEY_get0_provider(key) == state->own;
}

EVP_PKEY* ownKey(EVP_PKEY* key) {
  if (key == nullptr || isOwnKey(key)) return key;
  KeyCopy copy;
  const char* type = knownKeyType(key);
  copy.context = type != nullptr ? newKeyContext(type) : nullptr;
  bool copied = copy.context != nullptr && EVP_PKEY_fromdata_init(copy.context) == 1 &&
                EVP_PKEY_export(key, EVP_PKEY_KEYPAIR, importExported, &copy) == 1 && copy.key != nullptr;
  EVP_PKEY_CTX_free(copy.context);
  EVP_PKEY_free(key);
  if (!copied) {
    EVP_PKEY_free(copy.key);
    ERR_clear_error();
    return nullptr;
  }
  return copy.key;
}

EVP_PKEY_CTX* newKeyContext(EVP_PKEY* key) {
  OSSL_LIB_CTX* context = libraryContext();
  if (context == nullptr || key == nullptr) return nullptr;
  EVP_PKEY* own = key;
  if (!isOwnKey(key)) {
    if (EVP_PKEY_up_ref(key) != 1) return nullptr;
    own = ownKey(key);
    if (own == nullptr) return nullptr;
  }
  EVP_PKEY_CTX* made = EVP_PKEY_CTX_new_from_pkey(context, own, nullptr);
  if (own != key) EVP_PKEY_free(own);  // the key context keeps its own reference
  if (made == nullptr) ERR_clear_error();
  return made;
}

EVP_PKEY* decodePublicKeyInfo(const unsigned char** cursor, long length) {
  OSSL_LIB_CTX* context = libraryContext();
  if (context == nullptr || cursor == nullptr || *cursor == nullptr || length <= 0) return nullptr;
  return d2i_PUBKEY_ex(nullptr, cursor, length, context, nullptr);
}

EVP_PKEY* decodeRsaPublicKey(const unsigned char** cursor, long length) {
  OSSL_LIB_CTX* context = libraryContext();
  if (context == nullptr || cursor == nullptr || *cursor == nullptr || length <= 0) return nullptr;
  EVP_PKEY* key = nullptr;
  OSSL_DECODER_CTX* decoder =
      OSSL_DECODER_CTX_new_for_pkey(&key, "DER", "type-specific", "RSA", EVP_PKEY_PUBLIC_KEY, context, nullptr);
  size_t left = static_cast<size_t>(length);
  const bool decoded = decoder != nullptr && OSSL_DECODER_from_data(decoder, cursor, &left) == 1;
  OSSL_DECODER_CTX_free(decoder);
  if (!decoded) {
    EVP_PKEY_free(key);
    return nullptr;
  }
  return key;
}

X509* decodeCertificate(const unsigned char** cursor, long length) {
  OSSL_LIB_CTX* context = libraryContext();
  if (context == nullptr || cursor == nullptr || *cursor == nullptr || length <= 0) return nullptr;
  // Made in the context first, so that its public key is decoded there too; a failed decode frees it.
  X509* certificate = X509_new_ex(context, nullptr);
  if (certificate == nullptr) return nullptr;
  return d2i_X509(&certificate, cursor, length);
}

const EVP_MD* fetchedDigest(const char* name) {
  State* state = holder.get();
  return state != nullptr ? state->digests.get(state->outer, name) : nullptr;
}

const EVP_CIPHER* fetchedCipher(const char* name) {
  State* state = holder.get();
  return state != nullptr ? state->ciphers.get(state->outer, name) : nullptr;
}

EVP_MAC* fetchedMac(const char* name) {
  State* state = holder.get();
  return state != nullptr ? state->macs.get(state->outer, name) : nullptr;
}

}  // namespace platform::cng

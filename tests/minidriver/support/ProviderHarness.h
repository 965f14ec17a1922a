#pragma once
// The test's stand-in for the platform's smart card crypto provider: it loads the minidriver module
// with dlopen, calls CardAcquireContext by name and from then on uses only the function table the
// module filled in; its memory callbacks count every block so that a run can be checked balanced.
#include <dlfcn.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/wintypes/Minidriver.h"
#include "platform/wintypes/ScardErrors.h"

namespace provider {

using Bytes = std::vector<uint8_t>;

// The token's answer to reset.
inline const Bytes& tokenAtr() {
  static const Bytes atr = {0x3B, 0x8E, 0x80, 0x01, 0x54, 0x52, 0x05, 0x58, 0x58, 0x58,
                            0x5F, 0x44, 0x53, 0x43, 0x5F, 0x4B, 0x45, 0x59, 0x57};
  return atr;
}

// The provider's allocator: every live block is counted.
class CountingAllocator {
 public:
  static std::atomic<long>& live() {
    static std::atomic<long> count{0};
    return count;
  }
  static std::atomic<bool>& failNext() {
    static std::atomic<bool> fail{false};
    return fail;
  }
  static LPVOID WINAPI alloc(SIZE_T size) {
    if (failNext().exchange(false)) return nullptr;
    void* block = std::calloc(1, size ? size : 1);
    if (block) ++live();
    return block;
  }
  static LPVOID WINAPI reAlloc(LPVOID address, SIZE_T size) {
    void* block = std::realloc(address, size ? size : 1);
    if (block && !address) ++live();
    return block;
  }
  static void WINAPI release(LPVOID address) {
    if (!address) return;
    --live();
    std::free(address);
  }
};

class Module {
 public:
  explicit Module(const std::string& path) : handle_(::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL)) {
    if (handle_) acquire_ = reinterpret_cast<PFN_CardAcquireContext>(::dlsym(handle_, "CardAcquireContext"));
  }
  ~Module() {
    if (handle_) ::dlclose(handle_);
  }
  Module(const Module&) = delete;
  Module& operator=(const Module&) = delete;

  bool loaded() const { return handle_ != nullptr && acquire_ != nullptr; }
  static std::string lastError() {
    const char* text = ::dlerror();
    return text ? text : "";
  }
  PFN_CardAcquireContext acquire() const { return acquire_; }
  void* handle() const { return handle_; }

 private:
  void* handle_;
  PFN_CardAcquireContext acquire_ = nullptr;
};

// One CARD_DATA as the provider fills it, allocated at exactly the size of its version.
class Card {
 public:
  Card(const Module& module, SCARDHANDLE handle, DWORD version = CARD_DATA_VERSION_SEVEN, Bytes atr = tokenAtr())
      : module_(module), atr_(std::move(atr)), size_(version >= 7 ? sizeof(CARD_DATA) : kCardDataVersionSixSize) {
    data_ = static_cast<CARD_DATA*>(std::calloc(1, size_));
    data_->dwVersion = version;
    data_->pbAtr = atr_.data();
    data_->cbAtr = static_cast<DWORD>(atr_.size());
    data_->pwszCardName = name_;
    data_->pfnCspAlloc = CountingAllocator::alloc;
    data_->pfnCspReAlloc = CountingAllocator::reAlloc;
    data_->pfnCspFree = CountingAllocator::release;
    data_->hScard = handle;
  }
  ~Card() {
    if (acquired_ && data_->pfnCardDeleteContext) data_->pfnCardDeleteContext(data_);
    std::free(data_);
  }
  Card(const Card&) = delete;
  Card& operator=(const Card&) = delete;

  DWORD acquire(DWORD flags = 0) {
    DWORD result = module_.acquire()(data_, flags);
    acquired_ = result == SCARD_S_SUCCESS;
    return result;
  }
  // The record as the provider sees it (only the members of its version may be touched).
  CARD_DATA* operator->() { return data_; }
  CARD_DATA* data() { return data_; }
  size_t size() const { return size_; }
  void forget() { acquired_ = false; }

  // ---- The calls the provider makes, through the table ----
  Bytes readFile(const char* name, DWORD* result = nullptr) {
    PBYTE bytes = nullptr;
    DWORD length = 0;
    DWORD code = data_->pfnCardReadFile(data_, nullptr, const_cast<LPSTR>(name), 0, &bytes, &length);
    if (result) *result = code;
    Bytes out;
    if (code == SCARD_S_SUCCESS && bytes) out.assign(bytes, bytes + length);
    CountingAllocator::release(bytes);
    return out;
  }
  // A size query, then the call with exactly that room.
  Bytes property(const char16_t* name, DWORD flags = 0, DWORD* result = nullptr) {
    DWORD needed = 0;
    DWORD code = data_->pfnCardGetProperty(data_, name, nullptr, 0, &needed, flags);
    if (code != ERROR_INSUFFICIENT_BUFFER) {
      if (result) *result = code;
      return {};
    }
    Bytes value(needed);
    DWORD length = 0;
    code = data_->pfnCardGetProperty(data_, name, value.data(), needed, &length, flags);
    if (result) *result = code;
    value.resize(code == SCARD_S_SUCCESS ? length : 0);
    return value;
  }
  DWORD authenticate(const std::string& pin, DWORD* attempts = nullptr, DWORD flags = 0) {
    DWORD left = 0;
    DWORD code = data_->pfnCardAuthenticateEx(data_, ROLE_USER, flags,
                                              reinterpret_cast<PBYTE>(const_cast<char*>(pin.data())),
                                              static_cast<DWORD>(pin.size()), nullptr, nullptr, &left);
    if (attempts) *attempts = left;
    return code;
  }
  // The signature as the token made it (most significant byte first).
  Bytes sign(BYTE container, const Bytes& hash, DWORD* result = nullptr, ALG_ID hashAlgorithm = 0) {
    CARD_SIGNING_INFO info{};
    info.dwVersion = 1;
    info.bContainerIndex = container;
    info.dwKeySpec = AT_SIGNATURE;
    info.aiHashAlg = hashAlgorithm;
    info.pbData = const_cast<PBYTE>(hash.data());
    info.cbData = static_cast<DWORD>(hash.size());
    DWORD code = data_->pfnCardSignData(data_, &info);
    if (result) *result = code;
    Bytes out;
    if (code == SCARD_S_SUCCESS && info.pbSignedData) out.assign(info.pbSignedData, info.pbSignedData + info.cbSignedData);
    CountingAllocator::release(info.pbSignedData);
    return Bytes(out.rbegin(), out.rend());
  }
  // Plaintext in message order from a big-endian ciphertext.
  Bytes decrypt(BYTE container, const Bytes& cipher, DWORD keySpec = AT_SIGNATURE, DWORD* result = nullptr) {
    Bytes buffer(cipher.rbegin(), cipher.rend());
    CARD_RSA_DECRYPT_INFO info{};
    info.dwVersion = CARD_RSA_KEY_DECRYPT_INFO_VERSION_TWO;
    info.bContainerIndex = container;
    info.dwKeySpec = keySpec;
    info.pbData = buffer.data();
    info.cbData = static_cast<DWORD>(buffer.size());
    info.dwPaddingType = CARD_PADDING_NONE;
    DWORD code = data_->pfnCardRSADecrypt(data_, &info);
    if (result) *result = code;
    if (code != SCARD_S_SUCCESS) return {};
    buffer.resize(info.cbData);
    return Bytes(buffer.rbegin(), buffer.rend());
  }

 private:
  const Module& module_;
  Bytes atr_;
  size_t size_;
  CARD_DATA* data_;
  char16_t name_[32] = u"VelqorKey";
  bool acquired_ = false;
};

// A container map record's name as text.
inline std::string containerNameAt(const Bytes& map, size_t index) {
  std::string name;
  const size_t base = index * sizeof(CONTAINER_MAP_RECORD);
  for (size_t i = 0; i + 1 < 80 && base + i + 1 < map.size(); i += 2) {
    char16_t unit = static_cast<char16_t>(map[base + i] | (map[base + i + 1] << 8));
    if (unit == 0) break;
    name += static_cast<char>(unit);
  }
  return name;
}

}  // namespace provider

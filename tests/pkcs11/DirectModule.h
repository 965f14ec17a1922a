#pragma once
// The built module loaded into the test process, for the calls no client program makes
// (pkcs11-tool encrypts with AES only, keeps no handle from one run to the next, and does not
// sign across a fork): C_Encrypt, C_Decrypt and C_Sign with CKM_RSA_PKCS, and object handles kept
// across calls, on a token named by its serial.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pkcs11/Pkcs11Api.h"
#include "tests/pkcs11/TokenSerial.h"

namespace pkcs11_direct {

using Bytes = std::vector<unsigned char>;

class DirectModule {
 public:
  explicit DirectModule(const std::string& path) {
    library_ = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!library_) return;
    auto getList = reinterpret_cast<CK_C_GetFunctionList>(::dlsym(library_, "C_GetFunctionList"));
    if (getList && getList(&functions_) == CKR_OK && functions_->C_Initialize(nullptr) == CKR_OK) ready_ = true;
  }
  ~DirectModule() {
    if (session_) functions_->C_CloseSession(session_);
    if (ready_) functions_->C_Finalize(nullptr);
    if (library_) ::dlclose(library_);
  }
  DirectModule(const DirectModule&) = delete;
  DirectModule& operator=(const DirectModule&) = delete;

  bool ready() const { return ready_; }
  // The slots that hold a token (C_GetSlotList), 0 on a failure.
  CK_ULONG tokenSlots() {
    CK_SLOT_ID slots[16];
    CK_ULONG count = 16;
    return ready_ && functions_->C_GetSlotList(CK_TRUE, slots, &count) == CKR_OK ? count : 0;
  }

  // A logged-in read/write session on the token with that serial.
  bool openSession(const std::string& serial, const std::string& pin) {
    if (!ready_) return false;
    CK_SLOT_ID slots[16];
    CK_ULONG count = 16;
    if (functions_->C_GetSlotList(CK_TRUE, slots, &count) != CKR_OK) return false;
    for (CK_ULONG i = 0; i < count; ++i) {
      CK_TOKEN_INFO info{};
      if (functions_->C_GetTokenInfo(slots[i], &info) != CKR_OK) continue;
      if (pkcs11_test::serialOf(info) != serial) continue;
      if (functions_->C_OpenSession(slots[i], CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session_) != CKR_OK)
        return false;
      return functions_->C_Login(session_, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(pin.data())),
                                 pin.size()) == CKR_OK;
    }
    return false;
  }

  // The object of that class with that CKA_ID, or 0.
  CK_OBJECT_HANDLE find(CK_OBJECT_CLASS objectClass, const Bytes& id) {
    CK_ATTRIBUTE search[] = {{CKA_CLASS, &objectClass, sizeof objectClass},
                             {CKA_ID, const_cast<unsigned char*>(id.data()), id.size()}};
    CK_OBJECT_HANDLE found = 0;
    CK_ULONG count = 0;
    if (functions_->C_FindObjectsInit(session_, search, 2) != CKR_OK) return 0;
    functions_->C_FindObjects(session_, &found, 1, &count);
    functions_->C_FindObjectsFinal(session_);
    return count == 1 ? found : 0;
  }

  // Every object a search without a template finds.
  std::vector<CK_OBJECT_HANDLE> findAll() {
    std::vector<CK_OBJECT_HANDLE> found(64);
    CK_ULONG count = 0;
    if (functions_->C_FindObjectsInit(session_, nullptr, 0) != CKR_OK) return {};
    functions_->C_FindObjects(session_, found.data(), found.size(), &count);
    functions_->C_FindObjectsFinal(session_);
    found.resize(count);
    return found;
  }

  // A P-256 key pair made on the token with that CKA_ID.
  CK_RV generateEcKeyPair(const Bytes& id, CK_OBJECT_HANDLE& publicKey, CK_OBJECT_HANDLE& privateKey) {
    CK_MECHANISM mechanism{CKM_EC_KEY_PAIR_GEN, nullptr, 0};
    Bytes p256 = {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};
    CK_BBOOL yes = CK_TRUE;
    void* idValue = const_cast<unsigned char*>(id.data());
    CK_ATTRIBUTE publicTemplate[] = {{CKA_EC_PARAMS, p256.data(), p256.size()}, {CKA_ID, idValue, id.size()},
                                     {CKA_VERIFY, &yes, sizeof yes}};
    CK_ATTRIBUTE privateTemplate[] = {{CKA_ID, idValue, id.size()}, {CKA_SIGN, &yes, sizeof yes}};
    return functions_->C_GenerateKeyPair(session_, &mechanism, publicTemplate, 3, privateTemplate, 2, &publicKey,
                                         &privateKey);
  }
  CK_RV setLabel(CK_OBJECT_HANDLE object, std::string label) {
    CK_ATTRIBUTE entry{CKA_LABEL, label.data(), label.size()};
    return functions_->C_SetAttributeValue(session_, object, &entry, 1);
  }
  CK_RV destroy(CK_OBJECT_HANDLE object) { return functions_->C_DestroyObject(session_, object); }
  CK_RV sessionInfo(CK_SESSION_INFO& info) { return functions_->C_GetSessionInfo(session_, &info); }
  // One attribute's value; the call's result either way.
  CK_RV attribute(CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type, Bytes& value) {
    value.assign(1024, 0);
    CK_ATTRIBUTE entry{type, value.data(), value.size()};
    const CK_RV rv = functions_->C_GetAttributeValue(session_, object, &entry, 1);
    value.resize(rv == CKR_OK ? entry.ulValueLen : 0);
    return rv;
  }

  // C_Encrypt, C_Decrypt or C_Sign with CKM_RSA_PKCS, size query first; empty on any failure.
  Bytes encrypt(CK_OBJECT_HANDLE key, const Bytes& input) {
    return run(functions_->C_EncryptInit, functions_->C_Encrypt, key, input);
  }
  Bytes decrypt(CK_OBJECT_HANDLE key, const Bytes& input) {
    return run(functions_->C_DecryptInit, functions_->C_Decrypt, key, input);
  }
  Bytes sign(CK_OBJECT_HANDLE key, const Bytes& input) { return run(functions_->C_SignInit, functions_->C_Sign, key, input); }

  // C_Digest of the input into `output`, size query first; the first answer that is not CKR_OK.
  CK_RV digest(CK_MECHANISM_TYPE type, const Bytes& input, Bytes& output) {
    CK_MECHANISM mechanism{type, nullptr, 0};
    CK_BYTE_PTR data = const_cast<CK_BYTE_PTR>(input.data());
    CK_ULONG length = 0;
    CK_RV rv = functions_->C_DigestInit(session_, &mechanism);
    if (rv == CKR_OK) rv = functions_->C_Digest(session_, data, input.size(), nullptr, &length);
    if (rv != CKR_OK) return rv;
    output.resize(length);
    rv = functions_->C_Digest(session_, data, input.size(), output.data(), &length);
    output.resize(rv == CKR_OK ? length : 0);
    return rv;
  }

 private:
  template <typename Init, typename Step>
  Bytes run(Init init, Step step, CK_OBJECT_HANDLE key, const Bytes& input) {
    CK_MECHANISM mechanism{CKM_RSA_PKCS, nullptr, 0};
    if (init(session_, &mechanism, key) != CKR_OK) return {};
    CK_BYTE_PTR data = const_cast<CK_BYTE_PTR>(input.data());
    CK_ULONG length = 0;
    if (step(session_, data, input.size(), nullptr, &length) != CKR_OK) return {};
    Bytes output(length);
    if (step(session_, data, input.size(), output.data(), &length) != CKR_OK) return {};
    output.resize(length);
    return output;
  }

  void* library_ = nullptr;
  CK_FUNCTION_LIST_PTR functions_ = nullptr;
  bool ready_ = false;
  CK_SESSION_HANDLE session_ = 0;
};

}  // namespace pkcs11_direct

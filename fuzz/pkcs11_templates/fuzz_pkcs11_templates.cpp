// Templates from outside the module: C_CreateObject, C_GenerateKeyPair, C_FindObjectsInit and
// C_GetAttributeValue with any types,
// lengths (within the buffers given) and values, against one token with an RSA and an EC key pair
// and a certificate. Oracle: the answers are CKR_ codes from the expected set, found handles are
// those of the token's five objects, and a filled length never exceeds what the caller gave.
#include <algorithm>
#include <cstdint>
#include <iterator>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <vector>

#include "pkcs11/Pkcs11Api.h"
#include "tests/pkcs11/FakeCore.h"

namespace {

CK_SESSION_HANDLE g_session = 0;
CK_OBJECT_HANDLE g_objects[5] = {};  // the token's objects, as a search without template found them

struct Reader {
  const uint8_t* data;
  size_t size;
  size_t at = 0;
  uint8_t byte() { return at < size ? data[at++] : 0; }
  CK_ULONG number() {
    CK_ULONG value = 0;
    for (size_t i = 0; i < sizeof value; ++i) value = (value << 8) | byte();
    return value;
  }
};

// Attribute types worth hitting often, beside any value.
CK_ATTRIBUTE_TYPE typeFrom(Reader& in) {
  static const CK_ATTRIBUTE_TYPE common[] = {CKA_CLASS, CKA_LABEL, CKA_ID, CKA_VALUE, CKA_KEY_TYPE, CKA_SIGN,
                                             CKA_MODULUS, CKA_EC_POINT, CKA_EC_PARAMS, CKA_SUBJECT, CKA_ISSUER,
                                             CKA_SERIAL_NUMBER, CKA_MODULUS_BITS, CKA_PRIVATE, CKA_PRIVATE_EXPONENT,
                                             CKA_PRIME_1, CKA_DECRYPT};
  uint8_t pick = in.byte();
  if (pick < 200) return common[pick % (sizeof common / sizeof common[0])];
  return in.number();
}

bool oneOf(CK_RV rv, std::initializer_list<CK_RV> allowed) {
  for (CK_RV one : allowed)
    if (rv == one) return true;
  return false;
}

// The template as C_CreateObject's and as both of C_GenerateKeyPair's; CKR_OK when every answer
// is one the entry point may give.
CK_RV createAndGenerate(std::vector<CK_ATTRIBUTE>& entries, uint8_t choice) {
  CK_ATTRIBUTE* list = entries.empty() ? nullptr : entries.data();
  CK_OBJECT_HANDLE object = 0;
  CK_RV rv = C_CreateObject(g_session, list, entries.size(), &object);
  if (!oneOf(rv, {CKR_ARGUMENTS_BAD, CKR_FUNCTION_NOT_SUPPORTED, CKR_FUNCTION_FAILED, CKR_DATA_INVALID,
                  CKR_ATTRIBUTE_VALUE_INVALID, CKR_DEVICE_MEMORY}))
    return CKR_GENERAL_ERROR;
  static const CK_MECHANISM_TYPE mechanisms[] = {CKM_RSA_PKCS_KEY_PAIR_GEN, CKM_EC_KEY_PAIR_GEN, CKM_RSA_PKCS};
  CK_MECHANISM mechanism{mechanisms[choice % 3], nullptr, 0};
  CK_OBJECT_HANDLE publicKey = 0, privateKey = 0;
  const size_t half = entries.size() / 2;
  rv = C_GenerateKeyPair(g_session, &mechanism, list, entries.size(), list ? list + half : nullptr,
                         entries.size() - half, &publicKey, &privateKey);
  if (!oneOf(rv, {CKR_ARGUMENTS_BAD, CKR_MECHANISM_INVALID, CKR_TEMPLATE_INCONSISTENT, CKR_ATTRIBUTE_VALUE_INVALID,
                  CKR_DEVICE_MEMORY}))
    return CKR_GENERAL_ERROR;
  return CKR_OK;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fake_core::Token& token = fake_core::addToken("FUZZ0001");
  fake_core::addKeyPair(token, tests::KeyKind::Rsa2048, 1, 3, "rsa");
  fake_core::addKeyPair(token, tests::KeyKind::EcP256, 2, 1, "ec");
  fake_core::addCertificate(token, 0, "certificate", {0xA1});
  if (C_Initialize(nullptr) != CKR_OK) std::abort();
  CK_SLOT_ID slot = 0;
  CK_ULONG count = 1;
  if (C_GetSlotList(CK_TRUE, &slot, &count) != CKR_OK || count != 1) std::abort();
  if (C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &g_session) != CKR_OK) std::abort();
  CK_UTF8CHAR pin[] = "12345678";
  if (C_Login(g_session, CKU_USER, pin, 8) != CKR_OK) std::abort();
  CK_ULONG found = 0;
  if (C_FindObjectsInit(g_session, nullptr, 0) != CKR_OK || C_FindObjects(g_session, g_objects, 5, &found) != CKR_OK ||
      found != 5 || C_FindObjectsFinal(g_session) != CKR_OK)
    std::abort();
  // Writes reach the parsing of their templates but never change the token: it reports itself full.
  for (const char* write : {"velqor_importCertificate", "velqor_importPfx", "velqor_generateKeyPair"})
    fake_core::core().failWith[write] = 40;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Reader in{data, size};
  const size_t entries = in.byte() % 6;
  std::vector<CK_ATTRIBUTE> search(entries);
  std::vector<std::vector<uint8_t>> values(entries);
  for (size_t i = 0; i < entries; ++i) {
    search[i].type = typeFrom(in);
    values[i].resize(in.byte() % 40);
    for (uint8_t& b : values[i]) b = in.byte();
    search[i].pValue = values[i].empty() && (in.byte() & 1) ? nullptr : values[i].data();
    search[i].ulValueLen = values[i].size();
  }
  CK_RV rv = createAndGenerate(search, in.byte());
  if (rv != CKR_OK) std::abort();
  rv = C_FindObjectsInit(g_session, search.empty() ? nullptr : search.data(), search.size());
  if (rv != CKR_OK && rv != CKR_ATTRIBUTE_VALUE_INVALID) std::abort();
  CK_OBJECT_HANDLE found[8];
  CK_ULONG count = 0;
  if (rv == CKR_OK) {
    if (C_FindObjects(g_session, found, 8, &count) != CKR_OK || count > 5) std::abort();
    for (CK_ULONG i = 0; i < count; ++i)
      if (std::find(std::begin(g_objects), std::end(g_objects), found[i]) == std::end(g_objects)) std::abort();
    C_FindObjectsFinal(g_session);
  }

  // The same bytes as a C_GetAttributeValue template on one of the objects (or on any handle).
  const uint8_t pick = in.byte();
  const CK_OBJECT_HANDLE object = pick < 250 ? g_objects[pick % 5] : in.number();
  const size_t wanted = 1 + in.byte() % 6;
  std::vector<CK_ATTRIBUTE> query(wanted);
  std::vector<std::vector<uint8_t>> buffers(wanted);
  std::vector<CK_ULONG> given(wanted);
  for (size_t i = 0; i < wanted; ++i) {
    query[i].type = typeFrom(in);
    buffers[i].resize(in.byte() % 300);
    query[i].pValue = (in.byte() & 3) == 0 ? nullptr : buffers[i].data();
    query[i].ulValueLen = given[i] = buffers[i].size();
  }
  rv = C_GetAttributeValue(g_session, object, query.data(), query.size());
  if (rv != CKR_OK && rv != CKR_BUFFER_TOO_SMALL && rv != CKR_ATTRIBUTE_SENSITIVE && rv != CKR_OBJECT_HANDLE_INVALID)
    std::abort();
  if (rv != CKR_OBJECT_HANDLE_INVALID) {
    for (size_t i = 0; i < wanted; ++i) {
      const CK_ULONG length = query[i].ulValueLen;
      if (query[i].pValue != nullptr && length != CK_UNAVAILABLE_INFORMATION && length > given[i]) std::abort();
    }
  }
  return 0;
}

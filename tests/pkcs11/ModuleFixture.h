/*
 * Runs each test against a freshly initialised PKCS #11 module backed by the fake core. SetUp
 * empties the fake, lets the subclass add tokens through addTokens, initialises the module and
 * reads the slots, in that order, so the module sees exactly the tokens the test set up. TearDown
 * finalises the module and checks that the core holds no live instances or hash states. The free
 * functions turn the id a fake record was added with into the handle the module gives that object.
 */
#pragma once
// A module initialised over the fake core with tokens the test sets up before SetUp's slot read.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "pkcs11/DeviceMonitor.h"
#include "pkcs11/ObjectHandles.h"
#include "pkcs11/Pkcs11Api.h"
#include "tests/pkcs11/FakeCore.h"

namespace pkcs11_test {

using Bytes = std::vector<unsigned char>;

class ModuleTest : public ::testing::Test {
 protected:
  // The fake is process-wide, so it must be emptied first; otherwise tokens and counts from an
  // earlier test would leak into this one.
  void SetUp() override {
    fake_core::reset();
    addTokens();
    ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
    readSlots();
  }
  // C_Finalize has to hand back every core instance and hash state the module still holds; the two
  // counts reaching zero are the check.
  void TearDown() override {
    C_Finalize(nullptr);
    EXPECT_EQ(fake_core::core().liveInstances, 0);
    EXPECT_EQ(fake_core::core().liveHashStates, 0) << "a hash state was not handed back";
  }
  // Tests override to put tokens in place before the slots are read.
  virtual void addTokens() {}

  std::vector<CK_SLOT_ID> readSlots() {
    // Room for 16 slots; with more present tokens C_GetSlotList answers CKR_BUFFER_TOO_SMALL and
    // the check fails.
    CK_ULONG count = 16;
    std::vector<CK_SLOT_ID> slots(count);
    EXPECT_EQ(C_GetSlotList(CK_TRUE, slots.data(), &count), CKR_OK);
    slots.resize(count);
    return slots;
  }
  CK_SESSION_HANDLE open(CK_SLOT_ID slot = p11::kFirstSlotId, bool rw = true) {
    CK_SESSION_HANDLE session = 0;
    EXPECT_EQ(C_OpenSession(slot, CKF_SERIAL_SESSION | (rw ? CKF_RW_SESSION : 0), nullptr, nullptr, &session), CKR_OK);
    return session;
  }
  CK_RV login(CK_SESSION_HANDLE session, const std::string& pin = "12345678") {
    return C_Login(session, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(pin.data())), pin.size());
  }
  CK_STATE stateOf(CK_SESSION_HANDLE session) {
    CK_SESSION_INFO info{};
    EXPECT_EQ(C_GetSessionInfo(session, &info), CKR_OK);
    return info.state;
  }
  // One pass over a search with the given template (none matches every object). At most 64 handles
  // are fetched, and the search is always ended so the session can start another operation.
  std::vector<CK_OBJECT_HANDLE> find(CK_SESSION_HANDLE session, std::vector<CK_ATTRIBUTE> entries = {}) {
    EXPECT_EQ(C_FindObjectsInit(session, entries.empty() ? nullptr : entries.data(), entries.size()), CKR_OK);
    std::vector<CK_OBJECT_HANDLE> found(64);
    CK_ULONG count = 0;
    EXPECT_EQ(C_FindObjects(session, found.data(), found.size(), &count), CKR_OK);
    EXPECT_EQ(C_FindObjectsFinal(session), CKR_OK);
    found.resize(count);
    return found;
  }
  // The usual two calls: the first, with no buffer, gives the length, and the second fills a
  // buffer of that size. An empty value skips the second call and returns no bytes.
  Bytes attribute(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type) {
    CK_ATTRIBUTE entry{type, nullptr, 0};
    EXPECT_EQ(C_GetAttributeValue(session, object, &entry, 1), CKR_OK);
    Bytes value(entry.ulValueLen);
    entry.pValue = value.data();
    if (!value.empty()) {
      EXPECT_EQ(C_GetAttributeValue(session, object, &entry, 1), CKR_OK);
    }
    return value;
  }
};

// The handle the module gives the key or certificate the fake token was given with that id: the
// object's identity, whatever place and number the core's lists give it later. The first token's,
// unless another serial is named.
inline std::string firstSerial() { return fake_core::core().tokens.front().info.serialNumber; }
// Only the record's credential id is filled in, at its full width, so credentialIdOf must give at
// least that many bytes.
inline CK_OBJECT_HANDLE keyHandle(p11::ObjectKind kind, uint32_t addedId, const std::string& serial) {
  VelqorKeyPair pair;
  const std::vector<uint8_t> credentialId = fake_core::credentialIdOf(addedId);
  std::memcpy(pair.credentialId, credentialId.data(), sizeof pair.credentialId);
  return p11::objectHandle(p11::keyIdentity(serial, kind, pair));
}
inline CK_OBJECT_HANDLE privateKeyHandle(uint32_t addedId, const std::string& serial = firstSerial()) {
  return keyHandle(p11::ObjectKind::PrivateKey, addedId, serial);
}
inline CK_OBJECT_HANDLE publicKeyHandle(uint32_t addedId, const std::string& serial = firstSerial()) {
  return keyHandle(p11::ObjectKind::PublicKey, addedId, serial);
}
inline CK_OBJECT_HANDLE certificateHandle(uint32_t addedId, const std::string& serial = firstSerial()) {
  VelqorCertificate record;
  const std::vector<uint8_t> certificateId = fake_core::certificateIdOf(addedId);
  std::memcpy(record.certificateId, certificateId.data(), sizeof record.certificateId);
  return p11::objectHandle(p11::certificateIdentity(serial, record));
}

// The value's raw bytes in host width and order, which is how a CK_ULONG attribute comes back (8
// bytes on a 64-bit Linux build).
inline Bytes ulongBytes(CK_ULONG value) {
  Bytes out(sizeof value);
  std::memcpy(out.data(), &value, sizeof value);
  return out;
}

}  // namespace pkcs11_test

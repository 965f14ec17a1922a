/*
 * Wraps a key storage function table and the one provider handle it opens, giving tests the
 * table's calls with the query-size-then-fill pattern, UTF-16 names and expectations on status
 * codes. open must come first, since every other method passes the stored provider handle; close
 * frees it and resets it to zero. runMainPath drives a full session against one emulated token
 * through a Router and checks each result with the OpenSSL helpers. It opens the token's keys by
 * their hex identifiers, has the caller's step give the PIN, and frees the keys before closing the
 * provider.
 */
#pragma once
// The key storage router's side of the provider: the calls a CNG application's requests turn
// into, in the router's order, each result judged by OpenSSL. Shared by the harness that loads the
// built module and the one that links the provider with the scripted prompt.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "platform/wintypes/Ncrypt.h"
#include "tests/provider/harness/EmulatedDoors.h"
#include "tests/provider/harness/OpenSslJudge.h"

namespace harness {

// Uppercase, two digits per byte, e.g. {0x0A, 0xBC} gives "0ABC"; key names are compared against
// this form of each credential id.
inline std::string hexText(const Bytes& bytes) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (unsigned char b : bytes) out += std::string{digits[b >> 4], digits[b & 15]};
  return out;
}

// Each char becomes one UTF-16 unit by value, so only ASCII text keeps its meaning.
inline std::u16string wide(const std::string& text) { return std::u16string(text.begin(), text.end()); }

class Router {
 public:
  // The table is not owned and must outlive the Router.
  explicit Router(NCRYPT_KEY_STORAGE_FUNCTION_TABLE* table) : table_(table) {}

  NCRYPT_KEY_STORAGE_FUNCTION_TABLE* table() const { return table_; }
  NCRYPT_PROV_HANDLE provider() const { return provider_; }

  SECURITY_STATUS open() { return table_->OpenProvider(&provider_, u"Velqor Cryptographic Provider CSP", 0); }
  void close() {
    if (provider_) {
      EXPECT_EQ(table_->FreeProvider(provider_), 0);
    }
    // The handle is reset even when FreeProvider fails, so a second close does nothing.
    provider_ = 0;
  }

  // EnumKeys until NTE_NO_MORE_ITEMS, every buffer given back.
  std::vector<std::string> enumerateKeys() {
    std::vector<std::string> names;
    // The enumeration state is opaque: the first call fills it, each later call passes it back,
    // and it is freed once after the loop.
    PVOID state = nullptr;
    while (true) {
      NCryptKeyName* name = nullptr;
      SECURITY_STATUS status = table_->EnumKeys(provider_, nullptr, &name, &state, 0);
      if (status == NTE_NO_MORE_ITEMS) break;
      EXPECT_EQ(status, 0);
      // Any status other than success or the end marker ends the loop before `name` is read.
      if (status != 0) break;
      std::u16string text(name->pszName);
      // Each UTF-16 unit is narrowed to one char, which keeps the ASCII hex names intact.
      names.emplace_back(text.begin(), text.end());
      EXPECT_EQ(table_->FreeBuffer(name), 0);
    }
    EXPECT_EQ(table_->FreeBuffer(state), 0);
    return names;
  }

  NCRYPT_KEY_HANDLE openKey(const std::string& name) {
    NCRYPT_KEY_HANDLE key = 0;
    std::u16string wideName = wide(name);
    // On failure the test records an error and the returned handle stays 0.
    EXPECT_EQ(table_->OpenKey(provider_, &key, wideName.c_str(), 0, 0), 0) << name;
    return key;
  }

  // A size query, then the call.
  Bytes keyProperty(NCRYPT_KEY_HANDLE key, const char16_t* name, SECURITY_STATUS* status = nullptr) {
    DWORD size = 0;
    // The first call, with no buffer, only yields the size; the second uses `size` as both
    // capacity and written length.
    SECURITY_STATUS result = table_->GetKeyProperty(provider_, key, name, nullptr, 0, &size, 0);
    Bytes value(size);
    if (result == 0) result = table_->GetKeyProperty(provider_, key, name, value.data(), size, &size, 0);
    if (status) *status = result;
    // With a status pointer, a failure goes back to the caller instead of failing the test, as for
    // a property the key may lack; either way a failure returns empty bytes.
    EXPECT_TRUE(status || result == 0) << std::string(name, name + std::u16string(name).size());
    value.resize(result == 0 ? size : 0);
    return value;
  }
  DWORD dwordProperty(NCRYPT_KEY_HANDLE key, const char16_t* name) {
    Bytes value = keyProperty(key, name);
    DWORD number = 0;
    // Any size other than exactly 4 bytes reads as 0.
    if (value.size() == 4) std::memcpy(&number, value.data(), 4);
    return number;
  }
  std::u16string textProperty(NCRYPT_KEY_HANDLE key, const char16_t* name) {
    Bytes value = keyProperty(key, name);
    // The bytes are read as UTF-16 in native order, an odd last byte is dropped, and trailing NUL
    // units are trimmed so a stored terminator never reaches a comparison.
    std::u16string text(value.size() / 2, u'\0');
    if (!text.empty()) std::memcpy(&text[0], value.data(), text.size() * 2);
    while (!text.empty() && text.back() == u'\0') text.pop_back();
    return text;
  }

  SECURITY_STATUS givePinAsProperty(const std::string& pin) {
    std::u16string text = wide(pin);
    // The size counts the terminating NUL, e.g. "1234" is sent as 10 bytes.
    return table_->SetProviderProperty(provider_, u"SmartCardPin",
                                       reinterpret_cast<BYTE*>(const_cast<char16_t*>(text.c_str())),
                                       static_cast<DWORD>((text.size() + 1) * 2), 0);
  }

  SECURITY_STATUS givePinAsKeyProperty(NCRYPT_KEY_HANDLE key, const std::string& pin) {
    std::u16string text = wide(pin);
    return table_->SetKeyProperty(provider_, key, u"SmartCardPin",
                                  reinterpret_cast<BYTE*>(const_cast<char16_t*>(text.c_str())),
                                  static_cast<DWORD>((text.size() + 1) * 2), 0);
  }

  SECURITY_STATUS sign(NCRYPT_KEY_HANDLE key, const char16_t* hashName, const Bytes& hash, Bytes& signature,
                       DWORD flags = NCRYPT_PAD_PKCS1_FLAG) {
    // The PKCS #1 padding information carries only the hash name and is passed whatever the flags,
    // so the PSS test also receives it.
    BCRYPT_PKCS1_PADDING_INFO padding{hashName};
    DWORD size = 0;
    // Copied because the table takes non-const buffers.
    Bytes input = hash;
    SECURITY_STATUS status = table_->SignHash(provider_, key, &padding, input.data(), static_cast<DWORD>(input.size()),
                                              nullptr, 0, &size, flags);
    // A failed size query returns before `signature` is touched; a failed second call leaves it
    // empty.
    if (status != 0) return status;
    signature.assign(size, 0);
    status = table_->SignHash(provider_, key, &padding, input.data(), static_cast<DWORD>(input.size()),
                              signature.data(), size, &size, flags);
    signature.resize(status == 0 ? size : 0);
    return status;
  }

  SECURITY_STATUS decrypt(NCRYPT_KEY_HANDLE key, const Bytes& cipher, Bytes& plain, bool oaep) {
    // OAEP names SHA-1 with no label; PKCS #1 passes no padding information.
    BCRYPT_OAEP_PADDING_INFO oaepInfo{u"SHA1", nullptr, 0};
    void* padding = oaep ? static_cast<void*>(&oaepInfo) : nullptr;
    DWORD flags = oaep ? NCRYPT_PAD_OAEP_FLAG : NCRYPT_PAD_PKCS1_FLAG;
    Bytes input = cipher;
    // No size query here: the buffer is the ciphertext length plus 32 bytes, and on success only
    // `size` bytes are kept.
    plain.assign(input.size() + 32, 0);
    DWORD size = 0;
    SECURITY_STATUS status = table_->Decrypt(provider_, key, input.data(), static_cast<DWORD>(input.size()), padding,
                                             plain.data(), static_cast<DWORD>(plain.size()), &size, flags);
    plain.resize(status == 0 ? size : 0);
    return status;
  }

  SECURITY_STATUS encrypt(NCRYPT_KEY_HANDLE key, const Bytes& plain, Bytes& cipher, bool oaep) {
    DWORD flags = oaep ? NCRYPT_PAD_OAEP_FLAG : NCRYPT_PAD_PKCS1_FLAG;
    Bytes input = plain;
    DWORD size = 0;
    // No padding information is passed in either mode; only the flag differs.
    SECURITY_STATUS status = table_->Encrypt(provider_, key, input.data(), static_cast<DWORD>(input.size()), nullptr,
                                             nullptr, 0, &size, flags);
    if (status != 0) return status;
    cipher.assign(size, 0);
    status = table_->Encrypt(provider_, key, input.data(), static_cast<DWORD>(input.size()), nullptr, cipher.data(),
                             size, &size, flags);
    cipher.resize(status == 0 ? size : 0);
    return status;
  }

  // `with` is the import key: 0 for a public blob, or the token's RSA key for an OpaqueTransport
  // session key.
  SECURITY_STATUS importKey(const char16_t* type, const Bytes& blob, NCRYPT_KEY_HANDLE& key,
                            NCRYPT_KEY_HANDLE with = 0) {
    Bytes data = blob;
    key = 0;
    return table_->ImportKey(provider_, with, type, nullptr, &key, data.data(), static_cast<DWORD>(data.size()), 0);
  }

  Bytes exportKey(NCRYPT_KEY_HANDLE key, const char16_t* type) {
    DWORD size = 0;
    // Both calls are expected to succeed; the result is sized from whatever `size` the export
    // reports.
    EXPECT_EQ(table_->ExportKey(provider_, key, 0, type, nullptr, nullptr, 0, &size, 0), 0);
    Bytes out(size);
    EXPECT_EQ(table_->ExportKey(provider_, key, 0, type, nullptr, out.data(), size, &size, 0), 0);
    return out;
  }

  void freeKey(NCRYPT_KEY_HANDLE key) { EXPECT_EQ(table_->FreeKey(provider_, key), 0); }

 private:
  NCRYPT_KEY_STORAGE_FUNCTION_TABLE* table_;
  NCRYPT_PROV_HANDLE provider_ = 0;
};

// The digest is a function pointer, so the EVP_MD is fetched only when a case runs; the name is
// what the provider receives as the hash algorithm.
struct HashCase {
  const char16_t* name;
  const EVP_MD* (*md)();
};
inline const HashCase kHashes[] = {{u"SHA1", EVP_sha1}, {u"SHA256", EVP_sha256}, {u"SHA384", EVP_sha384},
                                   {u"SHA512", EVP_sha512}};

// The main path on one token: enumeration, key properties, certificates, the PIN (given by
// `givePin`), signatures, decryption, export, import, encryption, verification, symmetric keys.
// The provider enumerates the keys of the first token the core library lists whose keys could be
// read. The test bed's reader that carries a serial in its name is always listed (first), card or
// not: without a card it is passed over, and with another token's card the keys of a token on the
// HID bus are reached by name only.
inline void runMainPath(Router& router, const EmulatedToken& token,
                        const std::function<void(Router&, NCRYPT_KEY_HANDLE)>& givePin) {
  ASSERT_EQ(router.open(), 0);
  const auto& credentials = token.credentials();
  // The order is relied on below: the first credential is the RSA key, the second the P-256 key.
  ASSERT_EQ(credentials.size(), 2u) << "an RSA-2048 and a P-256 key";
  std::vector<std::string> expectedNames;
  for (const auto& credential : credentials) expectedNames.push_back(hexText(credential.id));
  std::vector<std::string> enumerated = router.enumerateKeys();
  // Repeats the provider's choice of token, the first listed serial whose initDevice succeeds, to
  // know which keys enumeration should show.
  std::vector<std::string> listed = velqor_getConnectedDeviceList(false, nullptr);
  ASSERT_FALSE(listed.empty());
  std::string providerToken;
  for (const std::string& serial : listed) {
    if (velqor_initDevice(serial.c_str(), false, nullptr) != 0) continue;
    providerToken = serial;
    break;
  }
  const bool providerTokenIsOurs = providerToken == token.serial();
  if (providerTokenIsOurs) {
    EXPECT_EQ(enumerated, expectedNames);
  } else {
    // When another token is chosen, only the key count is compared; the checks below still reach
    // this token's keys by name.
    EXPECT_EQ(enumerated.size(), velqor_getKeyPairList(providerToken.c_str(), nullptr).size())
        << "the provider's token is " << providerToken;
  }

  NCRYPT_KEY_HANDLE rsa = router.openKey(expectedNames[0]);
  NCRYPT_KEY_HANDLE ec = router.openKey(expectedNames[1]);
  EXPECT_EQ(router.dwordProperty(rsa, u"Length"), 2048u);
  EXPECT_EQ(router.dwordProperty(ec, u"Length"), 256u);
  EXPECT_EQ(router.textProperty(rsa, u"Algorithm Group"), u"RSA");
  EXPECT_EQ(router.textProperty(ec, u"Algorithm Group"), u"ECDSA");
  // The RSA key must allow both signing and decryption.
  EXPECT_EQ(router.dwordProperty(rsa, u"Key Usage"), NCRYPT_ALLOW_SIGNING_FLAG | NCRYPT_ALLOW_DECRYPT_FLAG);
  SECURITY_STATUS status = 0;
  // The status pointer turns the expected absence into a result to check rather than a test
  // failure.
  router.keyProperty(rsa, u"SmartCardKeyCertificate", &status);
  EXPECT_EQ(status, NTE_NOT_FOUND) << "the emulated token starts without certificates";

  givePin(router, rsa);

  // Certificates stored through the provider and read back the way applications find them.
  Bytes rsaCertificate = certificateFor(credentials[0].publicKeyDer, "harness RSA " + token.serial());
  Bytes ecCertificate = certificateFor(credentials[1].publicKeyDer, "harness EC " + token.serial());
  // Each certificate wraps the emulator's public key for that credential and names the token's
  // serial; reading it back must give the same bytes.
  ASSERT_EQ(router.table()->SetKeyProperty(router.provider(), rsa, u"SmartCardKeyCertificate", rsaCertificate.data(),
                                           static_cast<DWORD>(rsaCertificate.size()), 0),
            0);
  ASSERT_EQ(router.table()->SetKeyProperty(router.provider(), ec, u"SmartCardKeyCertificate", ecCertificate.data(),
                                           static_cast<DWORD>(ecCertificate.size()), 0),
            0);
  EXPECT_EQ(router.keyProperty(rsa, u"SmartCardKeyCertificate"), rsaCertificate);
  EXPECT_EQ(router.keyProperty(ec, u"SmartCardKeyCertificate"), ecCertificate);
  // The verifying keys come from the certificates as read back, so each signature is checked
  // against the key the stored certificate carries.
  Key rsaPublic = keyOfCertificate(router.keyProperty(rsa, u"SmartCardKeyCertificate"));
  Key ecPublic = keyOfCertificate(router.keyProperty(ec, u"SmartCardKeyCertificate"));
  ASSERT_TRUE(rsaPublic && ecPublic);

  for (const HashCase& hash : kHashes) {
    Bytes value = digest(hash.md(), "signed through the router on " + token.serial());
    Bytes signature;
    ASSERT_EQ(router.sign(rsa, hash.name, value, signature), 0);
    // 256 bytes is the size of a 2048-bit modulus.
    EXPECT_EQ(signature.size(), 256u);
    EXPECT_TRUE(verifies(rsaPublic.get(), hash.md(), value, signature)) << value.size() << "-byte hash";
  }
  Bytes value = digest(EVP_sha256(), "ECDSA through the router");
  Bytes signature;
  ASSERT_EQ(router.sign(ec, u"SHA256", value, signature), 0);
  EXPECT_EQ(signature.size(), 64u) << "r || s";
  EXPECT_TRUE(verifies(ecPublic.get(), EVP_sha256(), value, signature));
  // PSS must be refused; `value` is still a SHA-256 hash, so only the padding flag differs from
  // the accepted call.
  EXPECT_EQ(router.sign(rsa, u"SHA256", value, signature, NCRYPT_PAD_PSS_FLAG), NTE_NOT_SUPPORTED);

  // Token decryption of OpenSSL ciphertexts, both paddings.
  Key tokenRsa = keyFromSpki(credentials[0].publicKeyDer);
  Bytes secret = randomBytes(32);
  Bytes plain;
  // OpenSSL encrypts a random 32-byte secret under the token's public key with PKCS #1 v1.5, and
  // the token must give it back exactly.
  ASSERT_EQ(router.decrypt(rsa, rsaCrypt(tokenRsa.get(), true, false, secret), plain, false), 0);
  EXPECT_EQ(plain, secret);
  EXPECT_EQ(router.decrypt(rsa, rsaCrypt(tokenRsa.get(), true, true, secret), plain, true), NTE_NOT_SUPPORTED)
      << "the token removes PKCS #1 v1.5 padding only";

  // Export equals the emulator's key.
  EXPECT_EQ(router.exportKey(rsa, u"RSAPUBLICBLOB"), rsaPublicBlob(tokenRsa.get()));

  // An OpenSSL key imported: the provider encrypts, OpenSSL decrypts; OpenSSL signs, the provider verifies.
  Key outside(EVP_RSA_gen(2048), EVP_PKEY_free);
  NCRYPT_KEY_HANDLE imported = 0;
  // Importing a public blob passes no import key.
  ASSERT_EQ(router.importKey(u"RSAPUBLICBLOB", rsaPublicBlob(outside.get()), imported), 0);
  // An imported key belongs to the provider's token, whose PIN the encryption asks for.
  for (bool oaep : {false, true}) {
    // When the provider chose another token, the loop ends before any encryption.
    if (!providerTokenIsOurs) break;
    Bytes secret = randomBytes(24);
    Bytes cipher;
    ASSERT_EQ(router.encrypt(imported, secret, cipher, oaep), 0);
    EXPECT_EQ(rsaCrypt(outside.get(), false, oaep, cipher), secret);
  }
  Bytes hash = digest(EVP_sha256(), "signed by OpenSSL");
  Bytes outsideSignature = rsaSign(outside.get(), EVP_sha256(), hash);
  // The provider checks OpenSSL's PKCS #1 v1.5 signature over the 32-byte SHA-256 hash with no
  // padding information given.
  EXPECT_EQ(router.table()->VerifySignature(router.provider(), imported, nullptr, hash.data(), 32,
                                            outsideSignature.data(), static_cast<DWORD>(outsideSignature.size()), 0),
            0);
  // Flipping one bit of the signature must turn the result into NTE_BAD_SIGNATURE.
  outsideSignature[17] ^= 0x01;
  EXPECT_EQ(router.table()->VerifySignature(router.provider(), imported, nullptr, hash.data(), 32,
                                            outsideSignature.data(), static_cast<DWORD>(outsideSignature.size()), 0),
            NTE_BAD_SIGNATURE);

  // Session keys delivered encrypted under the token's RSA key decrypt OpenSSL CBC data.
  const struct {
    // AES uses 16-byte IVs; triple DES a 24-byte key and an 8-byte IV matching its block size.
    size_t keySize;
    size_t ivSize;
    const EVP_CIPHER* (*cipher)();
  } sessions[] = {{16, 16, EVP_aes_128_cbc}, {32, 16, EVP_aes_256_cbc}, {24, 8, EVP_des_ede3_cbc}};
  for (const auto& session : sessions) {
    Bytes key = randomBytes(session.keySize);
    Bytes iv = randomBytes(session.ivSize);
    NCRYPT_KEY_HANDLE symmetric = 0;
    // The session key arrives as PKCS #1 v1.5 ciphertext under the token's RSA public key, with
    // `rsa` as the import key that unwraps it.
    ASSERT_EQ(router.importKey(u"OpaqueTransport", rsaCrypt(tokenRsa.get(), true, false, key), symmetric, rsa), 0);
    // The IV is set on the session key before it decrypts.
    ASSERT_EQ(router.table()->SetKeyProperty(router.provider(), symmetric, u"IV", iv.data(),
                                             static_cast<DWORD>(iv.size()), 0),
              0);
    // 48 bytes of 'a' fill three AES blocks or six triple DES blocks, so the CBC padding adds a
    // whole block.
    Bytes message(48, 0x61);
    Bytes cipher = cbcEncrypt(session.cipher(), key, iv, message);
    Bytes plain;
    ASSERT_EQ(router.decrypt(symmetric, cipher, plain, false), 0) << session.keySize;
    // Only the message-length prefix is compared, so the result passes whether or not the padding
    // was removed.
    ASSERT_GE(plain.size(), message.size()) << session.keySize;
    EXPECT_EQ(Bytes(plain.begin(), plain.begin() + static_cast<long>(message.size())), message) << session.keySize;
    router.freeKey(symmetric);
  }

  // Keys are freed before the provider handle they were opened under is closed.
  router.freeKey(imported);
  router.freeKey(ec);
  router.freeKey(rsa);
  router.close();
}

}  // namespace harness

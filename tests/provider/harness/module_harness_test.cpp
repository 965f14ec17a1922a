// The built module as the key storage router meets it: loaded with dlopen, the table taken from
// GetKeyStorageInterface, the main path run on a token behind each door with the PIN given as the
// "SmartCardPin" property, against the real core library.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <openssl/pkcs7.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <memory>
#include <set>

#include "platform/lasterror/LastError.h"
#include "platform/wintypes/Wincrypt.h"
#include "tests/provider/harness/RouterSequence.h"
#include "tests/support/ShellQuote.h"

namespace harness {
namespace {

// Owns one dlopen handle of the built module; symbol() and table() give nullptr while the load has
// failed, so tests check operator bool before trusting a lookup.
class LoadedModule {
 public:
  // RTLD_NOW resolves every undefined symbol at load, so a missing dependency leaves handle_ null
  // here instead of failing at a first call; RTLD_LOCAL keeps the module's symbols out of the
  // global namespace.
  LoadedModule() : handle_(::dlopen(VELQOR_CSP_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL)) {}
  // Closes only a handle that was opened; a failed load is never passed to dlclose.
  ~LoadedModule() {
    if (handle_) ::dlclose(handle_);
  }
  void* symbol(const char* name) const { return handle_ ? ::dlsym(handle_, name) : nullptr; }
  // Calls GetKeyStorageInterface with the given name; a missing export and a nonzero status both
  // give nullptr, so callers can't tell the two apart.
  NCRYPT_KEY_STORAGE_FUNCTION_TABLE* table(const char16_t* name = u"Velqor Cryptographic Provider CSP") const {
    auto get = reinterpret_cast<GetKeyStorageInterfaceFn>(symbol("GetKeyStorageInterface"));
    NCRYPT_KEY_STORAGE_FUNCTION_TABLE* table = nullptr;
    if (!get || get(name, &table, 0) != 0) return nullptr;
    return table;
  }
  // Explicit, so module() works inside ASSERT_TRUE but never converts silently to an integer.
  explicit operator bool() const { return handle_ != nullptr; }

 private:
  void* handle_;
};

// A function-local static: one load shared by every test in the process, made on the first call
// and closed at exit, so repeated table() calls compare pointers within the same loaded image.
LoadedModule& module() {
  static LoadedModule loaded;
  return loaded;
}

// Lists the module's defined dynamic symbols with the build's nm program and compares them with
// the exact set of entry points: any extra export, or a missing one, fails.
TEST(KspModule, ExportsOnlyItsEntryPoints) {
  // Quoted: the build folder's path may have a space.
  std::string command = std::string(VELQOR_NM_PROGRAM) + " -D --defined-only " + tests::shellQuoted(VELQOR_CSP_LIBRARY_PATH);
  // A popen failure ends the test; an nm that prints nothing gives an empty set and so a mismatch
  // below.
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::set<std::string> exported;
  std::array<char, 512> line{};
  while (std::fgets(line.data(), line.size(), pipe)) {
    // Sized to the format's widths, 63, 7 and 399 characters plus the terminating nul; a line with
    // fewer than three fields is skipped.
    char address[64], type[8], name[400];
    if (std::sscanf(line.data(), "%63s %7s %399s", address, type, name) != 3) continue;
    // Keeps nm's upper-case T, D, B and R, global code and data; lower-case (local) letters and
    // weak symbols are dropped.
    if (std::string("TDBR").find(type[0]) == std::string::npos) continue;  // code and data we define
    std::string symbol = name;
    // rfind with position 0 looks only at the first character, so this is a starts-with test.
    if (symbol.rfind("_", 0) == 0) continue;  // linker and runtime symbols (_init, _fini, __bss_start...)
    exported.insert(symbol);
  }
  ::pclose(pipe);
  // A set comparison ignores nm's order and duplicates; the 27 names here must change together
  // with the module's exports.
  EXPECT_EQ(exported, (std::set<std::string>{
                          "DllRegisterServer", "DllUnregisterServer", "GetKeyStorageInterface", "CPAcquireContext",
                          "CPReleaseContext", "CPGetProvParam", "CPSetProvParam", "CPGenRandom", "CPCreateHash",
                          "CPHashData", "CPGetHashParam", "CPSetHashParam", "CPDuplicateHash", "CPDestroyHash",
                          "CPHashSessionKey", "CPGetUserKey", "CPGenKey", "CPGetKeyParam", "CPSetKeyParam",
                          "CPExportKey", "CPImportKey", "CPDestroyKey", "CPDeriveKey", "CPSignHash",
                          "CPVerifySignature", "CPEncrypt", "CPDecrypt"}));
}

// Compares the table pointer, not its contents: the name passed, even nullptr, doesn't choose
// among tables.
TEST(KspModule, GivesTheSameTableWhateverTheName) {
  ASSERT_TRUE(module()) << ::dlerror();
  NCRYPT_KEY_STORAGE_FUNCTION_TABLE* table = module().table();
  ASSERT_NE(table, nullptr);
  EXPECT_EQ(module().table(u"another name"), table);
  EXPECT_EQ(module().table(nullptr), table);
  // Only the table's major version is pinned.
  EXPECT_EQ(table->Version.MajorVersion, 1);
}

TEST(KspModule, RegistersItselfInTheMachineHive) {
  // Called for its effect before the module registers, as the door tests also do.
  HostFolders::instance();
  auto registerServer = reinterpret_cast<HRESULT (*)()>(module().symbol("DllRegisterServer"));
  auto unregisterServer = reinterpret_cast<HRESULT (*)()>(module().symbol("DllUnregisterServer"));
  ASSERT_TRUE(registerServer && unregisterServer);
  ASSERT_EQ(registerServer(), 0);
  // VELQOR_REGISTRY_DIR must be set by now: a null from getenv can't build a string.
  std::string hive = std::string(std::getenv("VELQOR_REGISTRY_DIR")) + "/HKLM.reg";
  std::FILE* file = std::fopen(hive.c_str(), "r");
  ASSERT_NE(file, nullptr);
  std::string text;
  // fgetc returns int so EOF stays distinct from a 0xFF byte; the whole hive ends up in text.
  for (int c; (c = std::fgetc(file)) != EOF;) text.push_back(static_cast<char>(c));
  std::fclose(file);
  // The key path is split over two literals the compiler joins; the doubled backslashes are
  // escapes, so the text sought has single backslashes as the hive file writes them.
  EXPECT_NE(text.find("[SYSTEM\\CurrentControlSet\\Control\\Cryptography\\Providers\\Velqor Cryptographic "
                      "Provider CSP]"),
            std::string::npos);
  EXPECT_NE(text.find("\"Image\"=\"VelqorCSP.dll\""), std::string::npos);
  // Unregistering is judged only by its return value; the hive isn't read again.
  EXPECT_EQ(unregisterServer(), 0);
}

// Parameterized by a door; the instantiation at the end runs each test over the HID and the pcscd
// door.
class KspModuleDoor : public ::testing::TestWithParam<const Door*> {};

// runMainPath drives the key storage path and calls the lambda with the router and an opened key,
// where the PIN is given.
TEST_P(KspModuleDoor, MainPathWithThePinAsAProperty) {
  HostFolders::instance();
  ASSERT_TRUE(module()) << ::dlerror();
  EmulatedToken token(*GetParam(), "rsa-2048+ec-p256");
  ASSERT_TRUE(token.start()) << "the token is not listed; the pcscd door needs the test bed (scripts/testbed start)";
  Router router(module().table());
  runMainPath(router, token, [](Router& r, NCRYPT_KEY_HANDLE key) {
    // A wrong PIN must fail before the right one is accepted on the same key; an ASSERT inside the
    // lambda returns only from the lambda, not from the test.
    EXPECT_EQ(r.givePinAsKeyProperty(key, "00000000"), NTE_VALIDATION_FAILED);
    ASSERT_EQ(r.givePinAsKeyProperty(key, "12345678"), 0);
  });
}

// The CryptoAPI entry points as advapi32 calls them: each taken by name, a VTableProvStruc passed,
// every FALSE read together with the thread's last error.
struct CryptoApi {
  // Each member is filled from the module's export of the same name; a missing export leaves
  // nullptr, and each test asserts a few of them before use.
  explicit CryptoApi(const LoadedModule& module) {
// #name stringizes the member's name and decltype(name) gives its own pointer type, so each cast
// matches the declared signature.
#define TAKE(name) name = reinterpret_cast<decltype(name)>(module.symbol(#name))
    TAKE(CPAcquireContext);
    TAKE(CPReleaseContext);
    TAKE(CPGetProvParam);
    TAKE(CPSetProvParam);
    TAKE(CPGenRandom);
    TAKE(CPCreateHash);
    TAKE(CPHashData);
    TAKE(CPGetHashParam);
    TAKE(CPDuplicateHash);
    TAKE(CPDestroyHash);
    TAKE(CPGetUserKey);
    TAKE(CPGetKeyParam);
    TAKE(CPSetKeyParam);
    TAKE(CPExportKey);
    TAKE(CPImportKey);
    TAKE(CPDestroyKey);
    TAKE(CPSignHash);
    TAKE(CPVerifySignature);
    TAKE(CPEncrypt);
    TAKE(CPDecrypt);
#undef TAKE
  }
  // Every pointer starts null, so a symbol the constructor couldn't take stays null rather than
  // indeterminate.
  BOOL (*CPAcquireContext)(HCRYPTPROV*, LPCSTR, DWORD, VTableProvStruc*) = nullptr;
  BOOL (*CPReleaseContext)(HCRYPTPROV, DWORD) = nullptr;
  BOOL (*CPGetProvParam)(HCRYPTPROV, DWORD, BYTE*, DWORD*, DWORD) = nullptr;
  BOOL (*CPSetProvParam)(HCRYPTPROV, DWORD, const BYTE*, DWORD) = nullptr;
  BOOL (*CPGenRandom)(HCRYPTPROV, DWORD, BYTE*) = nullptr;
  BOOL (*CPCreateHash)(HCRYPTPROV, ALG_ID, HCRYPTKEY, DWORD, HCRYPTHASH*) = nullptr;
  BOOL (*CPHashData)(HCRYPTPROV, HCRYPTHASH, const BYTE*, DWORD, DWORD) = nullptr;
  BOOL (*CPGetHashParam)(HCRYPTPROV, HCRYPTHASH, DWORD, BYTE*, DWORD*, DWORD) = nullptr;
  BOOL (*CPDuplicateHash)(HCRYPTPROV, HCRYPTHASH, DWORD*, DWORD, HCRYPTHASH*) = nullptr;
  BOOL (*CPDestroyHash)(HCRYPTPROV, HCRYPTHASH) = nullptr;
  BOOL (*CPGetUserKey)(HCRYPTPROV, DWORD, HCRYPTKEY*) = nullptr;
  BOOL (*CPGetKeyParam)(HCRYPTPROV, HCRYPTKEY, DWORD, BYTE*, DWORD*, DWORD) = nullptr;
  BOOL (*CPSetKeyParam)(HCRYPTPROV, HCRYPTKEY, DWORD, const BYTE*, DWORD) = nullptr;
  BOOL (*CPExportKey)(HCRYPTPROV, HCRYPTKEY, HCRYPTKEY, DWORD, DWORD, BYTE*, DWORD*) = nullptr;
  BOOL (*CPImportKey)(HCRYPTPROV, const BYTE*, DWORD, HCRYPTKEY, DWORD, HCRYPTKEY*) = nullptr;
  BOOL (*CPDestroyKey)(HCRYPTPROV, HCRYPTKEY) = nullptr;
  BOOL (*CPSignHash)(HCRYPTPROV, HCRYPTHASH, DWORD, LPCWSTR, DWORD, BYTE*, DWORD*) = nullptr;
  BOOL (*CPVerifySignature)(HCRYPTPROV, HCRYPTHASH, const BYTE*, DWORD, HCRYPTKEY, LPCWSTR, DWORD) = nullptr;
  BOOL (*CPEncrypt)(HCRYPTPROV, HCRYPTKEY, HCRYPTHASH, BOOL, DWORD, BYTE*, DWORD*, DWORD) = nullptr;
  BOOL (*CPDecrypt)(HCRYPTPROV, HCRYPTKEY, HCRYPTHASH, BOOL, DWORD, BYTE*, DWORD*) = nullptr;

  // A non-null address of one static char cast to the struct's pointer type, the same on every
  // call.
  static VTableProvStruc* vtable() {
    static char placeholder;
    return reinterpret_cast<VTableProvStruc*>(&placeholder);
  }

  // A size query, then the read; false at the end of an enumeration (last error 259).
  bool parameter(HCRYPTPROV context, DWORD param, DWORD flags, std::vector<BYTE>& value) {
    // The first call with a null buffer learns the length, the second fills a buffer of that size;
    // the resize keeps only what the second call reports, and a false from either call returns
    // false with the provider's last error left in place.
    DWORD length = 0;
    if (!CPGetProvParam(context, param, nullptr, &length, flags)) return false;
    value.assign(length, 0);
    if (!CPGetProvParam(context, param, value.data(), &length, flags)) return false;
    value.resize(length);
    return true;
  }

  // A size query, then the read, of a key parameter.
  bool keyParameter(HCRYPTPROV context, HCRYPTKEY key, DWORD param, std::vector<BYTE>& value) {
    // The same two calls as parameter(), with flags always 0.
    DWORD length = 0;
    if (!CPGetKeyParam(context, key, param, nullptr, &length, 0)) return false;
    value.assign(length, 0);
    if (!CPGetKeyParam(context, key, param, value.data(), &length, 0)) return false;
    value.resize(length);
    return true;
  }

  // A size query, then the signature, given back big-endian.
  Bytes sign(HCRYPTPROV context, HCRYPTHASH hash) {
    // A null buffer first for the size; failures are recorded with EXPECT and the function goes
    // on, returning whatever was written.
    DWORD length = 0;
    EXPECT_TRUE(CPSignHash(context, hash, AT_SIGNATURE, nullptr, 0, nullptr, &length));
    Bytes signature(length);
    EXPECT_TRUE(CPSignHash(context, hash, AT_SIGNATURE, nullptr, 0, signature.data(), &length))
        << std::hex << GetLastError();
    signature.resize(length);
    // The provider writes the signature little-endian, as CryptoAPI does; reversed, it is the
    // big-endian form OpenSSL verifies.
    std::reverse(signature.begin(), signature.end());
    return signature;
  }

  // The digest held by a hash object, size query first, failures recorded with EXPECT.
  std::vector<BYTE> hashValue(HCRYPTPROV context, HCRYPTHASH hash) {
    DWORD length = 0;
    EXPECT_TRUE(CPGetHashParam(context, hash, HP_HASHVAL, nullptr, &length, 0));
    std::vector<BYTE> out(length);
    EXPECT_TRUE(CPGetHashParam(context, hash, HP_HASHVAL, out.data(), &length, 0));
    out.resize(length);
    return out;
  }
};

TEST_P(KspModuleDoor, CryptoApiContextsContainersAndHashes) {
  HostFolders::instance();
  ASSERT_TRUE(module()) << ::dlerror();
  EmulatedToken token(*GetParam(), "rsa-2048+ec-p256");
  ASSERT_TRUE(token.start());
  CryptoApi api(module());
  ASSERT_TRUE(api.CPAcquireContext && api.CPDestroyHash);
  std::vector<std::string> expected;
  for (const auto& credential : token.credentials()) expected.push_back(hexText(credential.id));

  // A verification context: the containers of the first listed token, then the algorithm lists.
  HCRYPTPROV verify = 0;
  // A null container with CRYPT_VERIFYCONTEXT needs no key, which is enough to enumerate
  // containers and algorithms.
  ASSERT_TRUE(api.CPAcquireContext(&verify, nullptr, CRYPT_VERIFYCONTEXT, CryptoApi::vtable()));
  std::vector<std::string> containers;
  std::vector<BYTE> value;
  // CRYPT_FIRST on the first round, CRYPT_NEXT after; the loop stops at the first false, which
  // must come with ERROR_NO_MORE_ITEMS rather than another error.
  for (DWORD flags = CRYPT_FIRST; api.parameter(verify, PP_ENUMCONTAINERS, flags, value); flags = CRYPT_NEXT) {
    containers.emplace_back(reinterpret_cast<const char*>(value.data()));
  }
  EXPECT_EQ(GetLastError(), ERROR_NO_MORE_ITEMS);
  // The listed containers are the first connected device's, so the exact list is compared only
  // when this token is that device.
  if (velqor_getConnectedDeviceList(false, nullptr).front() == token.serial()) {
    EXPECT_EQ(containers, expected);
  }
  // Both algorithm enumerations must give exactly four rows.
  for (DWORD param : {PP_ENUMALGS, PP_ENUMALGS_EX}) {
    int rows = 0;
    for (DWORD flags = CRYPT_FIRST; api.parameter(verify, param, flags, value); flags = CRYPT_NEXT) ++rows;
    EXPECT_EQ(GetLastError(), ERROR_NO_MORE_ITEMS);
    EXPECT_EQ(rows, 4);
  }
  EXPECT_TRUE(api.CPReleaseContext(verify, 0));

  // The RSA key's container: key spec, name, PIN, random bytes, hashes.
  HCRYPTPROV context = 0;
  ASSERT_TRUE(api.CPAcquireContext(&context, expected[0].c_str(), 0, CryptoApi::vtable()));
  ASSERT_TRUE(api.parameter(context, PP_KEYSPEC, 0, value));
  // A little-endian DWORD 2, AT_SIGNATURE.
  EXPECT_EQ(value, (std::vector<BYTE>{2, 0, 0, 0})) << "a key for both uses answers AT_SIGNATURE";
  ASSERT_TRUE(api.parameter(context, PP_NAME, 0, value));
  EXPECT_STREQ(reinterpret_cast<const char*>(value.data()), "Velqor Cryptographic Provider CSP");
  // Cleared so the check reads what this call sets, not what an earlier call left.
  SetLastError(0);
  // The PIN goes in as a nul-terminated string, the last argument being flags; a wrong PIN answers
  // NTE_KEYSET_ENTRY_BAD here, while the key storage path answered NTE_VALIDATION_FAILED.
  EXPECT_FALSE(api.CPSetProvParam(context, PP_SIGNATURE_PIN, reinterpret_cast<const BYTE*>("00000000"), 0));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(NTE_KEYSET_ENTRY_BAD));
  ASSERT_TRUE(api.CPSetProvParam(context, PP_SIGNATURE_PIN, reinterpret_cast<const BYTE*>("12345678"), 0));
  BYTE random[32] = {};
  EXPECT_TRUE(api.CPGenRandom(context, sizeof random, random));
  const struct {
    ALG_ID id;
    const EVP_MD* (*md)();
  } hashes[] = {{CALG_SHA1, EVP_sha1}, {CALG_SHA_256, EVP_sha256}, {CALG_SHA_384, EVP_sha384},
                {CALG_SHA_512, EVP_sha512}};
  for (const auto& h : hashes) {
    HCRYPTHASH hash = 0;
    ASSERT_TRUE(api.CPCreateHash(context, h.id, 0, 0, &hash));
    // 23 is the length of "hashed through advapi32" without its nul.
    ASSERT_TRUE(api.CPHashData(context, hash, reinterpret_cast<const BYTE*>("hashed through advapi32"), 23, 0));
    EXPECT_EQ(api.hashValue(context, hash), digest(h.md(), "hashed through advapi32"));
    EXPECT_TRUE(api.CPDestroyHash(context, hash));
  }
  HCRYPTHASH ab = 0;
  HCRYPTHASH copy = 0;
  ASSERT_TRUE(api.CPCreateHash(context, CALG_SHA_256, 0, 0, &ab));
  ASSERT_TRUE(api.CPHashData(context, ab, reinterpret_cast<const BYTE*>("ab"), 2, 0));
  // The copy carries the state after "ab"; both then get "c", and each must equal SHA-256 of
  // "abc", which holds only if the copy kept the earlier input and the two objects no longer share
  // state.
  ASSERT_TRUE(api.CPDuplicateHash(context, ab, nullptr, 0, &copy));
  ASSERT_TRUE(api.CPHashData(context, ab, reinterpret_cast<const BYTE*>("c"), 1, 0));
  ASSERT_TRUE(api.CPHashData(context, copy, reinterpret_cast<const BYTE*>("c"), 1, 0));
  EXPECT_EQ(api.hashValue(context, ab), digest(EVP_sha256(), "abc"));
  EXPECT_EQ(api.hashValue(context, copy), digest(EVP_sha256(), "abc"));
  EXPECT_TRUE(api.CPDestroyHash(context, ab));
  EXPECT_TRUE(api.CPDestroyHash(context, copy));
  EXPECT_TRUE(api.CPReleaseContext(context, 0));
  SetLastError(0);
  // A second release of the same handle must fail with NTE_BAD_UID.
  EXPECT_FALSE(api.CPReleaseContext(context, 0));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(NTE_BAD_UID));
}

// Writes a certificate to the token through the core library, tied to a key pair by its object id.
void storeOnToken(const std::string& serial, const Bytes& der, const VelqorKeyPair* pair, const char* label) {
  // der.size() must not exceed the certificate field: the copy takes its length from der alone.
  auto record = std::make_unique<VelqorCertificate>();
  std::memcpy(record->certificate, der.data(), der.size());
  record->certificateLength = static_cast<uint32_t>(der.size());
  // Copies at most one byte less than the field, so a long label is cut and the field's last byte
  // stays as the record had it.
  std::strncpy(record->label, label, sizeof record->label - 1);
  // Only a certificate given a pair carries its object id; intermediate and root are stored with
  // none.
  if (pair) {
    std::memcpy(record->objectId, pair->objectId, pair->objectIdLength);
    record->objectIdLength = pair->objectIdLength;
  }
  // ASSERT here returns only from this helper, so the caller goes on after a failed import.
  ASSERT_EQ(velqor_importCertificate(serial.c_str(), "12345678", record.get(), nullptr), 0) << label;
}

// The legacy public key blob of an RSA key: BLOBHEADER, RSAPUBKEY, the modulus little-endian.
Bytes capiPublicBlob(EVP_PKEY* key, ALG_ID algorithm) {
  // BLOBHEADER is type, version 2, a zero reserved word and the algorithm; then magic, bit length
  // and exponent, each a little-endian 32-bit word, then the modulus. For RSA-2048 that is 20
  // bytes of header and 256 of modulus.
  Bytes n = bignumBytes(key, OSSL_PKEY_PARAM_RSA_N);
  Bytes e = bignumBytes(key, OSSL_PKEY_PARAM_RSA_E);
  uint32_t bits = static_cast<uint32_t>(EVP_PKEY_get_bits(key));
  uint32_t exponent = 0;
  // Folds the big-endian exponent bytes into an integer: 01 00 01 gives 0x10001, 65537.
  for (unsigned char b : e) exponent = (exponent << 8) | b;
  Bytes blob{PUBLICKEYBLOB, 2, 0, 0};
  for (uint32_t v : {algorithm, RSA1_MAGIC, bits, exponent}) {
    for (int i = 0; i < 4; ++i) blob.push_back(static_cast<unsigned char>(v >> (8 * i)));
  }
  // Left-pads the modulus to (bits + 7) / 8 bytes, 256 for 2048 bits; reversed whole, the padding
  // zeros land at the little-endian end as high bytes.
  Bytes modulus((bits + 7) / 8 - n.size(), 0);
  modulus.insert(modulus.end(), n.begin(), n.end());
  blob.insert(blob.end(), modulus.rbegin(), modulus.rend());
  return blob;
}

// A session key sent under the token's RSA key, as CryptoAPI carries it.
Bytes simpleBlob(EVP_PKEY* tokenKey, ALG_ID algorithm, const Bytes& sessionKey) {
  // The same 8-byte header for the session algorithm, then CALG_RSA_KEYX as a little-endian word,
  // then the RSA ciphertext of the session key reversed into CryptoAPI's byte order.
  Bytes blob{SIMPLEBLOB, 2, 0, 0};
  for (uint32_t v : {algorithm, static_cast<uint32_t>(CALG_RSA_KEYX)}) {
    for (int i = 0; i < 4; ++i) blob.push_back(static_cast<unsigned char>(v >> (8 * i)));
  }
  Bytes cipher = rsaCrypt(tokenKey, true, false, sessionKey);
  blob.insert(blob.end(), cipher.rbegin(), cipher.rend());
  return blob;
}

// i2d_X509 allocates der when given a pointer to null; a negative length gives an empty result,
// and OPENSSL_free of the null left then does nothing.
Bytes certificateDer(X509* certificate) {
  unsigned char* der = nullptr;
  int length = i2d_X509(certificate, &der);
  Bytes out(der, der + (length > 0 ? length : 0));
  OPENSSL_free(der);
  return out;
}

// The rest of the advapi32 sequence on the RSA key's container: keys, PIN, signatures judged by
// OpenSSL, export and import, encryption both ways, session keys, the certificate chain.
TEST_P(KspModuleDoor, CryptoApiKeysSignaturesAndChain) {
  HostFolders::instance();
  ASSERT_TRUE(module()) << ::dlerror();
  EmulatedToken token(*GetParam(), "rsa-2048+ec-p256");
  ASSERT_TRUE(token.start());
  CryptoApi api(module());
  ASSERT_TRUE(api.CPGetUserKey && api.CPDecrypt);
  const auto& credentials = token.credentials();
  const std::string container = hexText(credentials[0].id);
  // The token's RSA public key from the credential's SubjectPublicKeyInfo; the leaf, the export
  // and the ciphertexts below are built against it.
  Key tokenRsa = keyFromSpki(credentials[0].publicKeyDer);
  ASSERT_TRUE(tokenRsa);

  HCRYPTPROV context = 0;
  ASSERT_TRUE(api.CPAcquireContext(&context, container.c_str(), 0, CryptoApi::vtable()));
  std::vector<BYTE> value;
  ASSERT_TRUE(api.parameter(context, PP_KEYSPEC, 0, value));
  EXPECT_EQ(value, (std::vector<BYTE>{2, 0, 0, 0}));
  ASSERT_TRUE(api.parameter(context, PP_NAME, 0, value));
  HCRYPTKEY signing = 0;
  HCRYPTKEY exchange = 0;
  // Both key specs open on the same container; the KP_ALGID bytes 00 A4 00 00 are 0xA400,
  // CALG_RSA_KEYX, for the exchange handle.
  ASSERT_TRUE(api.CPGetUserKey(context, AT_SIGNATURE, &signing));
  ASSERT_TRUE(api.CPGetUserKey(context, AT_KEYEXCHANGE, &exchange));
  ASSERT_TRUE(api.keyParameter(context, exchange, KP_ALGID, value));
  EXPECT_EQ(value, (std::vector<BYTE>{0x00, 0xA4, 0, 0}));
  DWORD length = 0;
  SetLastError(0);
  // Before any certificate is written, even the size query for KP_CERTIFICATE fails.
  EXPECT_FALSE(api.CPGetKeyParam(context, signing, KP_CERTIFICATE, nullptr, &length, 0));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(NTE_NOT_FOUND)) << "the emulated token starts without certificates";
  ASSERT_TRUE(api.CPSetProvParam(context, PP_SIGNATURE_PIN, reinterpret_cast<const BYTE*>("12345678"), 0));

  // Leaf, intermediate and root on the token; KP_CERTIFICATE finds the leaf.
  const VelqorKeyPair* pair = nullptr;
  // Finds the key pair whose first 16 credential id bytes, in hex, equal the container name; pair
  // points into pairs, which must outlive storeOnToken below.
  std::vector<VelqorKeyPair> pairs = velqor_getKeyPairList(token.serial().c_str(), nullptr);
  for (const VelqorKeyPair& candidate : pairs) {
    if (hexText(Bytes(candidate.credentialId, candidate.credentialId + 16)) == container) pair = &candidate;
  }
  ASSERT_NE(pair, nullptr);
  // Throwaway P-256 CAs: root self-signed, intermediate signed by root, leaf for the token's RSA
  // key signed by the intermediate.
  Key rootKey(EVP_EC_gen("P-256"), EVP_PKEY_free);
  Key intermediateKey(EVP_EC_gen("P-256"), EVP_PKEY_free);
  Bytes root = issuedCertificate(rootKey.get(), "Harness Root", "Harness Root", rootKey.get());
  Bytes intermediate = issuedCertificate(intermediateKey.get(), "Harness Issuing CA", "Harness Root", rootKey.get());
  Bytes leaf = issuedCertificate(tokenRsa.get(), "Harness leaf " + token.serial(), "Harness Issuing CA",
                                 intermediateKey.get());
  storeOnToken(token.serial(), leaf, pair, "harness leaf");
  storeOnToken(token.serial(), intermediate, nullptr, "harness issuing CA");
  storeOnToken(token.serial(), root, nullptr, "harness root");
  // With two unbound certificates also on the token, KP_CERTIFICATE must give the leaf's DER
  // exactly.
  ASSERT_TRUE(api.keyParameter(context, signing, KP_CERTIFICATE, value));
  EXPECT_EQ(Bytes(value.begin(), value.end()), leaf);
  // The public key taken back out of the leaf, for OpenSSL's verification.
  Key certified = keyOfCertificate(leaf);

  // Signatures: reversed on the way out, verified by OpenSSL against the certificate's key and
  // by the provider; a flipped byte is refused.
  const struct {
    ALG_ID id;
    const EVP_MD* (*md)();
  } hashes[] = {{CALG_SHA1, EVP_sha1}, {CALG_SHA_256, EVP_sha256}, {CALG_SHA_384, EVP_sha384},
                {CALG_SHA_512, EVP_sha512}};
  for (const auto& h : hashes) {
    const std::string text = "signed through advapi32 on " + token.serial();
    HCRYPTHASH hash = 0;
    ASSERT_TRUE(api.CPCreateHash(context, h.id, 0, 0, &hash));
    ASSERT_TRUE(api.CPHashData(context, hash, reinterpret_cast<const BYTE*>(text.data()),
                               static_cast<DWORD>(text.size()), 0));
    // OpenSSL checks against a digest it computes itself, so this doesn't rest on CPGetHashParam;
    // 256 bytes is an RSA-2048 signature.
    Bytes signature = api.sign(context, hash);
    ASSERT_EQ(signature.size(), 256u);
    EXPECT_TRUE(verifies(certified.get(), h.md(), digest(h.md(), text), signature)) << h.id;
    // CPVerifySignature takes the signature little-endian, so it is reversed back; with byte 100
    // flipped it must then fail with NTE_BAD_SIGNATURE.
    Bytes little(signature.rbegin(), signature.rend());
    EXPECT_TRUE(api.CPVerifySignature(context, hash, little.data(), 256, signing, nullptr, 0)) << h.id;
    little[100] ^= 0x01;
    SetLastError(0);
    EXPECT_FALSE(api.CPVerifySignature(context, hash, little.data(), 256, signing, nullptr, 0));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(NTE_BAD_SIGNATURE));
    EXPECT_TRUE(api.CPDestroyHash(context, hash));
  }

  // The exported public key is the emulator's key.
  length = 0;
  // Exported from the signing handle, so the expected blob is tagged CALG_RSA_SIGN.
  ASSERT_TRUE(api.CPExportKey(context, signing, 0, PUBLICKEYBLOB, 0, nullptr, &length));
  Bytes exported(length);
  ASSERT_TRUE(api.CPExportKey(context, signing, 0, PUBLICKEYBLOB, 0, exported.data(), &length));
  EXPECT_EQ(exported, capiPublicBlob(tokenRsa.get(), CALG_RSA_SIGN));

  // An OpenSSL key imported: the provider encrypts, OpenSSL decrypts.
  Key outside(EVP_RSA_gen(2048), EVP_PKEY_free);
  // Tagged CALG_RSA_KEYX and imported with no unwrapping key, a public key blob being plain.
  Bytes outsideBlob = capiPublicBlob(outside.get(), CALG_RSA_KEYX);
  HCRYPTKEY imported = 0;
  ASSERT_TRUE(api.CPImportKey(context, outsideBlob.data(), static_cast<DWORD>(outsideBlob.size()), 0, 0, &imported));
  Bytes secret = randomBytes(24);
  length = 0;
  // A null buffer asks for the size, 256 for 2048 bits; the real call passes the 24-byte plaintext
  // length in length and the 256-byte buffer size last, and length comes back as the ciphertext's.
  ASSERT_TRUE(api.CPEncrypt(context, imported, 0, TRUE, 0, nullptr, &length, 0));
  ASSERT_EQ(length, 256u);
  Bytes buffer(256);
  std::copy(secret.begin(), secret.end(), buffer.begin());
  length = static_cast<DWORD>(secret.size());
  ASSERT_TRUE(api.CPEncrypt(context, imported, 0, TRUE, 0, buffer.data(), &length, 256));
  // length is 256 here, so the whole buffer reversed into big-endian is what OpenSSL decrypts with
  // the private key.
  EXPECT_EQ(rsaCrypt(outside.get(), false, false, Bytes(buffer.rbegin(), buffer.rbegin() + length)), secret);

  // An OpenSSL ciphertext for the token's key decrypts on the token.
  Bytes cipher = rsaCrypt(tokenRsa.get(), true, false, secret);
  // Reversed into CryptoAPI's order; CPDecrypt works in place and shrinks length to the
  // plaintext's 24 bytes.
  Bytes little(cipher.rbegin(), cipher.rend());
  length = static_cast<DWORD>(little.size());
  ASSERT_TRUE(api.CPDecrypt(context, exchange, 0, TRUE, 0, little.data(), &length)) << std::hex << GetLastError();
  EXPECT_EQ(Bytes(little.begin(), little.begin() + length), secret);

  // Session keys sent under the token's key decrypt OpenSSL CBC data with the IV given them.
  const struct {
    ALG_ID algorithm;
    size_t keySize;
    size_t ivSize;
    const EVP_CIPHER* (*cipher)();
  } sessions[] = {{CALG_AES_128, 16, 16, EVP_aes_128_cbc},
                  {CALG_AES_256, 32, 16, EVP_aes_256_cbc},
                  {CALG_3DES, 24, 8, EVP_des_ede3_cbc}};
  for (const auto& session : sessions) {
    // A random session key wrapped under the token's RSA key and imported with the exchange
    // handle, so the token unwraps it.
    Bytes key = randomBytes(session.keySize);
    Bytes iv = randomBytes(session.ivSize);
    Bytes blob = simpleBlob(tokenRsa.get(), session.algorithm, key);
    HCRYPTKEY symmetric = 0;
    ASSERT_TRUE(api.CPImportKey(context, blob.data(), static_cast<DWORD>(blob.size()), exchange, 0, &symmetric))
        << session.keySize << " " << std::hex << GetLastError();
    // The key gets the IV OpenSSL used before it decrypts.
    ASSERT_TRUE(api.CPSetKeyParam(context, symmetric, KP_IV, iv.data(), 0));
    // 48 bytes is whole blocks for both 16-byte AES and 8-byte 3DES; length need only reach 48,
    // and the first 48 bytes are compared.
    Bytes message(48, 0x61);
    Bytes data = cbcEncrypt(session.cipher(), key, iv, message);
    length = static_cast<DWORD>(data.size());
    ASSERT_TRUE(api.CPDecrypt(context, symmetric, 0, TRUE, 0, data.data(), &length)) << session.keySize;
    ASSERT_GE(length, message.size());
    EXPECT_EQ(Bytes(data.begin(), data.begin() + static_cast<long>(message.size())), message) << session.keySize;
    EXPECT_TRUE(api.CPDestroyKey(context, symmetric));
  }

  // The chain: three certificates, root first, no signers; the size query equals the data.
  length = 0;
  // Size query, then the read, which must report the same length.
  ASSERT_TRUE(api.CPGetProvParam(context, PP_CERTCHAIN, nullptr, &length, 0)) << std::hex << GetLastError();
  Bytes message(length);
  DWORD read = length;
  ASSERT_TRUE(api.CPGetProvParam(context, PP_CERTCHAIN, message.data(), &read, 0));
  EXPECT_EQ(read, length);
  const unsigned char* cursor = message.data();
  // d2i_PKCS7 advances cursor; the message must be signed-data holding root, intermediate and leaf
  // in that order, with no SignerInfo.
  PKCS7* parsed = d2i_PKCS7(nullptr, &cursor, static_cast<long>(message.size()));
  ASSERT_NE(parsed, nullptr);
  ASSERT_TRUE(PKCS7_type_is_signed(parsed));
  // d.sign is the member to read only once the type check above has passed.
  STACK_OF(X509)* chain = parsed->d.sign->cert;
  ASSERT_EQ(sk_X509_num(chain), 3);
  EXPECT_EQ(certificateDer(sk_X509_value(chain, 0)), root);
  EXPECT_EQ(certificateDer(sk_X509_value(chain, 1)), intermediate);
  EXPECT_EQ(certificateDer(sk_X509_value(chain, 2)), leaf);
  EXPECT_EQ(sk_PKCS7_SIGNER_INFO_num(PKCS7_get_signer_info(parsed)), 0);
  // PKCS7_free also releases chain and its certificates, which were read in place.
  PKCS7_free(parsed);

  // A second destroy of signing must fail with NTE_BAD_UID, as the second release of a context
  // did.
  EXPECT_TRUE(api.CPDestroyKey(context, imported));
  EXPECT_TRUE(api.CPDestroyKey(context, exchange));
  EXPECT_TRUE(api.CPDestroyKey(context, signing));
  SetLastError(0);
  EXPECT_FALSE(api.CPDestroyKey(context, signing));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(NTE_BAD_UID));
  EXPECT_TRUE(api.CPReleaseContext(context, 0));
}

// Runs each KspModuleDoor test once per door, named after the door's name field, which gtest needs
// to be letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Doors, KspModuleDoor, ::testing::Values(&kHidDoor, &kPcscDoor),
                         [](const auto& info) { return std::string(info.param->name); });

}  // namespace
}  // namespace harness

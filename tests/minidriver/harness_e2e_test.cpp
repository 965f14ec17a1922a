// The provider harness against the real core library and emulated tokens behind pcscd: the module
// is loaded with dlopen and driven only through the function table CardAcquireContext fills, in
// the order the platform's smart card provider uses it, with a counting allocator that must end
// balanced. Signatures and decryptions are judged by OpenSSL against the fixture's certificate.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "handler/VelqorDSCLibrary.h"
#include "tests/minidriver/support/EmulatedReaders.h"
#include "tests/testbed/TestbedReaders.h"

namespace {

using provider::Bytes;
using provider::Card;
using provider::CountingAllocator;
using provider::EmulatedToken;
using provider::ReaderConnection;

// The user PIN the emulated tokens are set up to accept. It is used for importing certificates,
// for every successful authentication, and as the right PIN that a blocked token must still
// refuse.
const char* const kUserPin = "12345678";

// Builds two rows once, on the first call, one for each way a serial is found: the first token
// sits in a reader whose name carries its serial, and the second needs the serial from the token's
// own answer. The wrong-PIN and pulled-card tests use only the first row.
const std::vector<EmulatedToken>& tokens() {
  static const std::vector<EmulatedToken> rows = {
      {"serial taken from the reader name, RSA-2048", testbed::kNamedReader.port,
       testbed::slotName(testbed::kNamedReader, 0), testbed::serialInName(testbed::kNamedReader),
       tests::KeyKind::Rsa2048},
      {"serial by the token's answer, RSA-1024", testbed::kWrappedReader.port,
       testbed::slotName(testbed::kWrappedReader, 0), "VKDSC7101", tests::KeyKind::Rsa1024},
  };
  return rows;
}

std::string hex(const Bytes& bytes) { return tests::toHex(bytes); }

// Sizes the buffer for the largest digest, lets EVP_Digest report the real length, and trims to
// it, e.g. 32 bytes for SHA-256 or 64 for SHA-512.
Bytes digest(const EVP_MD* md, const std::string& text) {
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned int length = 0;
  EVP_Digest(text.data(), text.size(), out.data(), &length, md, nullptr);
  out.resize(length);
  return out;
}

// Verifies a PKCS#1 v1.5 signature over a hash that was already computed. Because the signature
// digest is set, OpenSSL expects md's DigestInfo around the hash, so a signature made for another
// algorithm fails. A failure at any step gives false, and the context is freed on both outcomes.
bool verifies(EVP_PKEY* key, const EVP_MD* md, const Bytes& hash, const Bytes& signature) {
  EVP_PKEY_CTX* context = EVP_PKEY_CTX_new(key, nullptr);
  bool ok = EVP_PKEY_verify_init(context) == 1 && EVP_PKEY_CTX_set_rsa_padding(context, RSA_PKCS1_PADDING) == 1 &&
            EVP_PKEY_CTX_set_signature_md(context, md) == 1 &&
            EVP_PKEY_verify(context, signature.data(), signature.size(), hash.data(), hash.size()) == 1;
  EVP_PKEY_CTX_free(context);
  return ok;
}

// Runs the usual two-pass EVP_PKEY_encrypt: a call with a null output asks for the size, and the
// second call fills the buffer. If the context setup or the size query fails, the result is empty,
// and the caller's check against the modulus length catches that.
Bytes encryptPkcs1(EVP_PKEY* key, const Bytes& message) {
  EVP_PKEY_CTX* context = EVP_PKEY_CTX_new(key, nullptr);
  size_t length = 0;
  Bytes out;
  if (EVP_PKEY_encrypt_init(context) == 1 && EVP_PKEY_CTX_set_rsa_padding(context, RSA_PKCS1_PADDING) == 1 &&
      EVP_PKEY_encrypt(context, nullptr, &length, message.data(), message.size()) == 1) {
    out.resize(length);
    if (EVP_PKEY_encrypt(context, out.data(), &length, message.data(), message.size()) != 1) out.clear();
    out.resize(length);
  }
  EVP_PKEY_CTX_free(context);
  return out;
}

// One emulator process serving tokens; each token gets a fixture key and a certificate for it.
struct Bed {
  // Everything needed to check one token: the key the emulator imports from keyFile, and the
  // self-signed certificate for that key, which storeCertificates writes and ksc0 and kxc0 must
  // return.
  struct Served {
    EmulatedToken token;
    tests::KeyPair key;
    tests::Certificate certificate;
    std::string keyFile;
  };

  // Assembles the emulator's command line from the issuer arguments plus one --token option per
  // row. Each row gets a fresh key written as DER under the host folder. A non-empty pullTrigger
  // adds a pull option to every token. The emulator is only built here; start runs it.
  Bed(provider::HostFolders& folders, const std::vector<EmulatedToken>& rows, const std::string& pullTrigger = "") {
    std::vector<std::string> arguments = folders.issuerArguments();
    for (const EmulatedToken& token : rows) {
      Served item{token, tests::makeKey(token.kind), {}, folders.file(token.serial + ".key")};
      tests::CertificateTemplate wanted;
      wanted.subject = {{"CN", "Minidriver " + token.serial}};
      // Both usages are requested because runProviderOrder both signs with and decrypts under the
      // same container 0 key.
      wanted.keyUsage = tests::kDigitalSignature | tests::kKeyEncipherment;
      item.certificate = tests::makeSelfSigned(wanted, item.key);
      provider::writeFile(item.keyFile, item.key.privateKeyDer());
      arguments.insert(arguments.end(), {"--token", provider::tokenOptions(token, item.keyFile, pullTrigger)});
      // The item is stored only after its certificate is made, so served holds complete entries.
      served.push_back(item);
    }
    emulator = std::make_unique<testbed::EmulatorProcess>(VELQOR_EMULATOR_PROGRAM, arguments);
  }

  // After starting the emulator, connects once to each token's reader, where
  // ReaderConnection::connect retries until its time-out. A true result therefore means pcscd
  // shows every served card.
  bool start() {
    if (!emulator->start()) return false;
    ReaderConnection probe;
    for (const Served& item : served) {
      if (!probe.connect(item.token.reader)) return false;
      probe.disconnect();
    }
    return true;
  }

  // Writes each token's certificate onto it through the core library (the fixture's side).
  std::string storeCertificates() {
    // The core library is brought up before any device call. The serials it lists appear only in
    // the initDevice error text, to show what the core saw.
    velqor_init(0, nullptr, 2);
    std::string listed;
    for (const std::string& serial : velqor_getConnectedDeviceList(false, nullptr)) listed += serial + " ";
    for (Served& item : served) {
      int code = velqor_initDevice(item.token.serial.c_str(), false, nullptr);
      if (code != 0) return "initDevice " + item.token.serial + ": " + std::to_string(code) + "; listed: " + listed;
      Bytes der = item.certificate.der();
      VelqorCertificate record;
      std::memcpy(record.certificate, der.data(), der.size());
      record.certificateLength = static_cast<uint32_t>(der.size());
      std::snprintf(record.label, sizeof record.label, "%s", "minidriver");
      // The first failing step returns a message that names the step and the serial. An empty
      // string means every token now carries its certificate.
      code = velqor_importCertificate(item.token.serial.c_str(), kUserPin, &record, nullptr);
      if (code != 0) return "importCertificate " + item.token.serial + ": " + std::to_string(code);
    }
    return "";
  }

  std::vector<Served> served;
  std::unique_ptr<testbed::EmulatorProcess> emulator;
};

// The host folders and the module are made once for the whole suite, folders first, so the
// environment HostFolders sets is in place before the module loads. SetUp records the counting
// allocator's live blocks and TearDown expects the same count, so every block the module hands out
// during a test must be released within that test.
class ProviderHarness : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    folders_ = new provider::HostFolders();
    module_ = new provider::Module(VELQOR_MINIDRIVER_PATH);
  }
  static void TearDownTestSuite() {
    delete module_;
    delete folders_;
  }
  void SetUp() override {
    ASSERT_TRUE(module_->loaded()) << provider::Module::lastError();
    live_ = CountingAllocator::live();
  }
  void TearDown() override { EXPECT_EQ(CountingAllocator::live(), live_) << "provider blocks left allocated"; }

  static provider::HostFolders* folders_;
  static provider::Module* module_;
  long live_ = 0;
};

provider::HostFolders* ProviderHarness::folders_ = nullptr;
provider::Module* ProviderHarness::module_ = nullptr;

// Takes one token through the provider's sequence on a single card context: properties, queries,
// card files, the container key, PIN, four signatures, a decryption, then deauthentication. Its
// ASSERTs leave only this function, so the caller goes on to the next token.
void runProviderOrder(const provider::Module& module, Bed::Served& item, const testbed::EmulatorProcess& emulator) {
  SCOPED_TRACE(item.token.label);
  ReaderConnection reader;
  ASSERT_TRUE(reader.connect(item.token.reader)) << item.token.reader;
  Card card(module, reader.handle());
  ASSERT_EQ(card.acquire(), SCARD_S_SUCCESS);

  // What the provider asks first: each property with a size query, then the call.
  DWORD result = 0;
  Bytes serial = card.property(u"Card Serial Number", 0, &result);
  ASSERT_EQ(result, SCARD_S_SUCCESS);
  std::string serialText;
  // Keeps the first byte of each two-byte unit and stops at a zero or when fewer than two bytes
  // remain. For example, '5',0,'A',0,0,0 gives "5A".
  for (size_t i = 0; i + 1 < serial.size() && serial[i]; i += 2) serialText += static_cast<char>(serial[i]);
  EXPECT_EQ(serialText, item.token.serial) << "bound to the token of the provider's reader";
  // Each property is asked for with flags 0; only the result code is checked, not the value.
  for (const char16_t* name : {u"Read Only Mode", u"Cache Mode", u"Capabilities", u"Key Sizes", u"Free Space",
                               u"Supports Windows x.509 Enrollment", u"PIN List"}) {
    card.property(name, 0, &result);
    EXPECT_EQ(result, SCARD_S_SUCCESS);
  }
  Bytes pinInfo = card.property(u"PIN Information", ROLE_USER, &result);
  EXPECT_EQ(pinInfo.size(), sizeof(PIN_INFO));

  // The three queries the provider makes through the table besides the properties.
  CARD_CAPABILITIES capabilities{};
  ASSERT_EQ(card->pfnCardQueryCapabilities(card.data(), &capabilities), SCARD_S_SUCCESS);
  EXPECT_EQ(capabilities.dwVersion, CARD_CAPABILITIES_CURRENT_VERSION);
  EXPECT_TRUE(capabilities.fCertificateCompression);
  EXPECT_FALSE(capabilities.fKeyGen);
  CARD_FREE_SPACE_INFO space{};
  ASSERT_EQ(card->pfnCardQueryFreeSpace(card.data(), 0, &space), SCARD_S_SUCCESS);
  EXPECT_EQ(space.dwVersion, CARD_FREE_SPACE_INFO_CURRENT_VERSION);
  EXPECT_EQ(space.dwKeyContainersAvailable, 0u);
  EXPECT_GT(space.dwMaxKeyContainers, 0u);
  for (DWORD keySpec : {AT_KEYEXCHANGE, AT_SIGNATURE}) {
    CARD_KEY_SIZES sizes{};
    ASSERT_EQ(card->pfnCardQueryKeySizes(card.data(), keySpec, 0, &sizes), SCARD_S_SUCCESS);
    EXPECT_EQ(sizes.dwVersion, CARD_KEY_SIZES_CURRENT_VERSION);
    // Both tokens expect a default of 2048, including the RSA-1024 one, so this default does not
    // follow the token's own key.
    EXPECT_EQ(sizes.dwDefaultBitlen, 2048u);
    EXPECT_LE(sizes.dwMinimumBitlen, sizes.dwDefaultBitlen);
    EXPECT_GE(sizes.dwMaximumBitlen, sizes.dwDefaultBitlen);
  }

  EXPECT_EQ(card.readFile("cardcf").size(), 6u);
  Bytes cardId = card.readFile("cardid");
  ASSERT_EQ(cardId.size(), 16u);
  // cardid is 16 bytes that begin with the serial's characters, e.g. VKDSC7101 fills nine of them.
  // This assumes the serial is no longer than 16.
  EXPECT_EQ(std::string(cardId.begin(), cardId.begin() + item.token.serial.size()), item.token.serial);

  // The container map names the credential ids the emulator printed.
  Bytes map = card.readFile("cmapfile", &result);
  ASSERT_EQ(result, SCARD_S_SUCCESS);
  std::vector<testbed::EmulatorProcess::Credential> credentials = emulator.credentialsOf(item.token.serial);
  // The map holds one CONTAINER_MAP_RECORD per credential the emulator reports, in the same order
  // as the names checked below.
  ASSERT_EQ(map.size(), credentials.size() * sizeof(CONTAINER_MAP_RECORD));
  for (size_t i = 0; i < credentials.size(); ++i) {
    EXPECT_EQ(provider::containerNameAt(map, i), hex(credentials[i].id));
  }

  // The container's public key, reversed, is the key the emulator holds; ksc0 carries it.
  CONTAINER_INFO info{};
  ASSERT_EQ(card->pfnCardGetContainerInfo(card.data(), 0, 0, &info), SCARD_S_SUCCESS);
  const Bytes modulus = item.key.rsaModulus();
  // The blob is a 20-byte header, whose first byte must be PUBLICKEYBLOB, followed by the modulus
  // least significant byte first. A 2048-bit key therefore gives 20 + 256 = 276 bytes.
  ASSERT_EQ(info.cbSigPublicKey, 20 + modulus.size());
  Bytes reversed(info.pbSigPublicKey + 20, info.pbSigPublicKey + info.cbSigPublicKey);
  EXPECT_EQ(Bytes(reversed.rbegin(), reversed.rend()), modulus);
  EXPECT_EQ(info.pbSigPublicKey[0], PUBLICKEYBLOB);
  // Both key buffers came from the module's allocator. Releasing them here keeps TearDown's
  // live-block count balanced.
  CountingAllocator::release(info.pbSigPublicKey);
  CountingAllocator::release(info.pbKeyExPublicKey);
  // The signature and key-exchange certificate files of container 0 both return the certificate
  // storeCertificates imported.
  EXPECT_EQ(card.readFile("ksc0", &result), item.certificate.der());
  EXPECT_EQ(result, SCARD_S_SUCCESS);
  EXPECT_EQ(card.readFile("kxc0", &result), item.certificate.der());

  DWORD attempts = 0;
  ASSERT_EQ(card.authenticate(kUserPin, &attempts), SCARD_S_SUCCESS);

  EVP_PKEY* publicKey = X509_get0_pubkey(item.certificate.x509());
  // Each signature must be as long as the modulus, 256 or 128 bytes, and must verify against the
  // certificate's key for that digest. A failing result stops the token at the first digest that
  // fails.
  for (const EVP_MD* md : {EVP_sha1(), EVP_sha256(), EVP_sha384(), EVP_sha512()}) {
    Bytes hash = digest(md, "minidriver " + item.token.serial);
    Bytes signature = card.sign(0, hash, &result);
    ASSERT_EQ(result, SCARD_S_SUCCESS) << EVP_MD_get0_name(md);
    EXPECT_EQ(signature.size(), modulus.size());
    EXPECT_TRUE(verifies(publicKey, md, hash, signature)) << EVP_MD_get0_name(md);
  }

  // Random 32 bytes are encrypted to the certificate key and must come back byte for byte from the
  // card's decryption with the same container's key.
  Bytes message(32);
  RAND_bytes(message.data(), static_cast<int>(message.size()));
  Bytes cipher = encryptPkcs1(publicKey, message);
  ASSERT_EQ(cipher.size(), modulus.size());
  EXPECT_EQ(card.decrypt(0, cipher, AT_SIGNATURE, &result), message);
  EXPECT_EQ(result, SCARD_S_SUCCESS);

  EXPECT_EQ(card->pfnCardDeauthenticateEx(card.data(), PIN_SET_ALL_ROLES, 0), SCARD_S_SUCCESS);
  // After all roles are deauthenticated, a silent authentication without a PIN reports not
  // authenticated, which shows the earlier login is gone.
  EXPECT_EQ(card.authenticate("", nullptr, CARD_PIN_SILENT_CONTEXT), SCARD_W_CARD_NOT_AUTHENTICATED);
}

TEST_F(ProviderHarness, TheProviderOrderRunsOnEveryToken) {
  Bed bed(*folders_, tokens());
  ASSERT_TRUE(bed.start()) << "the emulator's cards did not show in pcscd (scripts/testbed start)";
  // Certificates must be on the tokens before the provider order runs, because ksc0, kxc0 and the
  // verifications depend on them.
  ASSERT_EQ(bed.storeCertificates(), "");
  for (Bed::Served& item : bed.served) runProviderOrder(*module_, item, *bed.emulator);

}

// The token's own refusals through the real core: each wrong PIN is "wrong PIN" with one try
// fewer, the last one and every one after it "blocked" with none, and the right PIN no longer helps.
TEST_F(ProviderHarness, OnlyTheTokensRefusalIsAWrongPin) {
  Bed bed(*folders_, {tokens().front()});
  ASSERT_TRUE(bed.start()) << "the emulator's cards did not show in pcscd (scripts/testbed start)";
  ReaderConnection reader;
  ASSERT_TRUE(reader.connect(bed.served.front().token.reader));
  Card card(*module_, reader.handle());
  ASSERT_EQ(card.acquire(), SCARD_S_SUCCESS);
  DWORD attempts = 0;
  ASSERT_EQ(card.authenticate("00000000", &attempts), SCARD_W_WRONG_CHV);
  ASSERT_GT(attempts, 0u);
  // Starting from n tries left after the first refusal, each further wrong PIN must report n-1,
  // n-2 and so on down to 1. For example, n = 3 expects 2 and then 1, and the attempt after that
  // blocks.
  for (DWORD expected = attempts - 1; expected > 0; --expected) {
    ASSERT_EQ(card.authenticate("00000000", &attempts), SCARD_W_WRONG_CHV);
    EXPECT_EQ(attempts, expected);
  }
  // 99 serves as a sentinel, so the zero check proves the module wrote the count.
  attempts = 99;
  EXPECT_EQ(card.authenticate("00000000", &attempts), SCARD_W_CHV_BLOCKED);
  EXPECT_EQ(attempts, 0u);
  attempts = 99;
  EXPECT_EQ(card.authenticate(kUserPin, &attempts), SCARD_W_CHV_BLOCKED) << "a locked token refuses every PIN";
  EXPECT_EQ(attempts, 0u);
}

TEST_F(ProviderHarness, ACardPulledWhileSigningFailsCleanly) {
  // The emulator receives this path as its pull option; the file's disappearance below shows the
  // card was pulled during the signature.
  const std::string trigger = folders_->file("pull-now");
  Bed bed(*folders_, {tokens().front()}, trigger);
  ASSERT_TRUE(bed.start());
  Bed::Served& item = bed.served.front();
  {
    ReaderConnection reader;
    ASSERT_TRUE(reader.connect(item.token.reader));
    Card card(*module_, reader.handle());
    ASSERT_EQ(card.acquire(), SCARD_S_SUCCESS);
    ASSERT_EQ(card.authenticate(kUserPin), SCARD_S_SUCCESS);
    provider::writeFile(trigger, {'1'});
    Bytes hash = digest(EVP_sha256(), "pulled");
    CARD_SIGNING_INFO info{};
    info.pbData = hash.data();
    info.cbData = static_cast<DWORD>(hash.size());
    // The pull must surface as SCARD_E_INVALID_PARAMETER, with no signature buffer handed back.
    EXPECT_EQ(card->pfnCardSignData(card.data(), &info), SCARD_E_INVALID_PARAMETER);
    EXPECT_EQ(info.pbSignedData, nullptr);
    EXPECT_FALSE(std::filesystem::exists(trigger)) << "the card was pulled during the signature";
    EXPECT_TRUE(reader.waitForRemoval(item.token.reader));
    // The context outlives its card: a further signature fails the same way.
    DWORD result = 0;
    EXPECT_TRUE(card.sign(0, hash, &result).empty());
    EXPECT_EQ(result, SCARD_E_INVALID_PARAMETER);
  }
}

}  // namespace

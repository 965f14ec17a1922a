/*
 * Creates the populated state's key pairs through `ChipKeys::install` and writes what the host
 * reads about them into the chip's files. For each entry of `kKeys` it fills that slot's record in
 * the key index, writes the public-key file, issues a certificate and records it in the
 * certificate index. The two index files are read first, patched in memory and written back once
 * at the end. The key and certificate ids are derived from the token serial, so a rerun of the
 * same chip names the same objects.
 */
#include "tests/emulator/chip/ChipPopulate.h"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>

#include "tests/emulator/chip/ChipCrypto.h"

namespace velqor::chip {

namespace {

// Fixed record sizes; slot n's record starts at n times this length in its index file.
constexpr size_t kKeyEntryLength = 298;
constexpr size_t kCertEntryLength = 278;
constexpr uint16_t kKeyIndexFile = 0xE001;
constexpr uint16_t kCertIndexFile = 0xE000;

struct PopulatedKey {
  uint8_t slot;
  uint8_t type;
  uint16_t bits;
  const char* algorithmName;
  const char* label;
};

const PopulatedKey kKeys[] = {
    {0, kKeyTypeRsa, 2048, "RS256", "Chip RSA key"},
    {1, kKeyTypeEc, 256, "ES256", "Chip EC key"},
};

void put(Bytes& to, size_t at, const Bytes& bytes) { std::copy(bytes.begin(), bytes.end(), to.begin() + static_cast<long>(at)); }
void putText(Bytes& to, size_t at, const std::string& text) { put(to, at, Bytes(text.begin(), text.end())); }

// Fixed per chip, so a test run can name them again.
Bytes idBytes(const ChipConfig& config, const std::string& what) {
  Bytes input(config.tokenSerial.begin(), config.tokenSerial.end());
  input.insert(input.end(), what.begin(), what.end());
  Bytes digest = crypto::sha256(input);
  digest.resize(16);
  return digest;
}

// A certificate for `publicKeyInfo`, issued by a key made for the purpose.
Bytes certificate(const Bytes& publicKeyInfo, const std::string& name, int serial) {
  const unsigned char* in = publicKeyInfo.data();
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> subject(d2i_PUBKEY(nullptr, &in, static_cast<long>(publicKeyInfo.size())),
                                                               EVP_PKEY_free);
  // The issuer key is made for this one certificate and dropped afterwards; any failure here or in
  // signing gives an empty result.
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> issuer(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"), EVP_PKEY_free);
  std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
  if (!subject || !issuer || !cert) return {};
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  // Valid from one hour back to 3650 days ahead; version value 2 is X.509 v3.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3650L * 24 * 3600);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(cert.get()), "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(name.c_str()), -1, -1, 0);
  X509_NAME_add_entry_by_txt(X509_get_issuer_name(cert.get()), "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>("Virtual chip test authority"), -1, -1, 0);
  X509_set_pubkey(cert.get(), subject.get());
  if (X509_sign(cert.get(), issuer.get(), EVP_sha256()) <= 0) return {};
  // The first call only measures the DER length, and the second writes into the buffer of that
  // size.
  int length = i2d_X509(cert.get(), nullptr);
  Bytes der(static_cast<size_t>(length));
  unsigned char* out = der.data();
  i2d_X509(cert.get(), &out);
  return der;
}

}  // namespace

std::vector<ChipCredential> populate(const ChipConfig& config, ChipFileSystem& files, ChipKeys& keys) {
  std::vector<ChipCredential> credentials;
  Bytes keyIndex = *files.content(kKeyIndexFile);
  Bytes certIndex = *files.content(kCertIndexFile);
  for (const PopulatedKey& populated : kKeys) {
    const uint8_t reference = static_cast<uint8_t>(kFirstKeyReference + populated.slot);
    // A slot whose key cannot be made is skipped, and its index records keep whatever the index
    // files already held.
    if (!keys.install(reference, 0x80, populated.type, populated.bits)) continue;
    ChipCredential credential;
    credential.keyReference = reference;
    credential.id = idBytes(config, std::string("key") + populated.algorithmName);
    // The first id byte is replaced by the key reference, so slot 0 starts with 25 and slot 1 with
    // 26.
    credential.id[0] = reference;
    credential.publicKeyInfo = keys.publicKeyInfo(reference);
    credential.algorithmName = populated.algorithmName;

    Bytes entry(kKeyEntryLength, 0);
    entry[0] = 0xA7;
    entry[1] = reference;
    put(entry, 5, credential.id);
    putText(entry, 21, populated.label);
    entry[150] = 1;
    entry[152] = reference;
    entry[280] = 3;
    putText(entry, 281, populated.algorithmName);
    put(keyIndex, populated.slot * kKeyEntryLength, entry);

    const Bytes publicKey = keys.publicKey(reference);
    Bytes publicKeyFile(530, 0);
    // The length is stored low byte first: a 256-byte RSA modulus gives 00 01, and a 65-byte EC
    // point gives 41 00.
    publicKeyFile[0] = static_cast<uint8_t>(publicKey.size());
    publicKeyFile[1] = static_cast<uint8_t>(publicKey.size() >> 8);
    put(publicKeyFile, 2, publicKey);
    files.setContent(static_cast<uint16_t>(0xF00A + populated.slot), publicKeyFile);

    const Bytes der = certificate(credential.publicKeyInfo, populated.label, populated.slot + 1);
    Bytes certEntry(kCertEntryLength, 0);
    certEntry[0] = 0xA7;
    Bytes certificateId = idBytes(config, std::string("cert") + populated.algorithmName);
    certificateId[0] = populated.slot;
    // These two bytes are the certificate file's id low byte first, so slot 1 gives 01 F0 and
    // points at file F001, which is written below.
    certificateId[1] = 0xF0;
    put(certEntry, 1, certificateId);
    // The DER length is also stored low byte first; the label is reused as the certificate's
    // common name.
    certEntry[17] = static_cast<uint8_t>(der.size());
    certEntry[18] = static_cast<uint8_t>(der.size() >> 8);
    putText(certEntry, 19, populated.label);
    certEntry[148] = 2;
    certEntry[150] = populated.slot;
    certEntry[151] = 0xF0;
    put(certIndex, populated.slot * kCertEntryLength, certEntry);
    files.setContent(static_cast<uint16_t>(0xF000 + populated.slot), der);
    credentials.push_back(credential);
  }
  files.setContent(kKeyIndexFile, keyIndex);
  files.setContent(kCertIndexFile, certIndex);
  return credentials;
}

}  // namespace velqor::chip

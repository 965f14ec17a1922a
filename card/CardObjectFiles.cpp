/*
 * Builds and reads the fixed-layout entries of the key and certificate index files and the image
 * of a public key file, and maps algorithm names to their code, size and key type. Entries are
 * byte arrays addressed by offsets; multi-byte counts are little-endian, and text fields end at
 * their first zero byte or at their limit. The make functions fill a zeroed entry marked in use,
 * the accessors and fill functions read one back into caller records, and findKey and
 * findCertificate search cached entries by their id. Unknown algorithm names give 0 for code, size
 * and type.
 */
#include "card/CardObjectFiles.h"

#include <cstring>

namespace cardobjects {

namespace {

struct AlgorithmRow {
  const char* name;
  uint32_t code;
  int bits;
  uint8_t type;
};

// For example RS256 gives code 2, 2048 bits and an RSA key; ES521 gives 521, the curve size in
// bits.
constexpr AlgorithmRow kAlgorithms[] = {
    {"RS128", 1, 1024, kKeyTypeRsa}, {"RS256", 2, 2048, kKeyTypeRsa}, {"RS384", 3, 3072, kKeyTypeRsa},
    {"RS512", 4, 4096, kKeyTypeRsa}, {"ES256", 5, 256, kKeyTypeEc},   {"ES384", 6, 384, kKeyTypeEc},
    {"ES521", 7, 521, kKeyTypeEc},
};

// Exact, case-sensitive match; null when no row has the name.
const AlgorithmRow* findAlgorithm(const std::string& name) {
  for (const AlgorithmRow& row : kAlgorithms) {
    if (name == row.name) return &row;
  }
  return nullptr;
}

// A text field: up to its first zero byte, never past `limit` bytes.
std::string textOf(const uint8_t* field, size_t limit) {
  const uint8_t* end = std::find(field, field + limit, 0);
  return std::string(field, end);
}

// Little-endian: the bytes 0x34, 0x12 read as 0x1234.
uint16_t little16(const uint8_t* at) { return static_cast<uint16_t>(at[0] | (at[1] << 8)); }

// Only the low 16 bits of value are kept.
void putLittle16(uint8_t* at, size_t value) {
  at[0] = static_cast<uint8_t>(value & 0xFF);
  at[1] = static_cast<uint8_t>((value >> 8) & 0xFF);
}

// A stored object id: its length clamped to the 128-byte field.
Bytes objectIdOf(const uint8_t* entry, size_t lengthOffset, size_t idOffset) {
  size_t length = std::min<size_t>(little16(entry + lengthOffset), kMaxObjectId);
  return Bytes(entry + idOffset, entry + idOffset + length);
}

void putLabel(uint8_t* field, const std::string& label) {
  // The whole field is zeroed first, so a shorter label leaves nothing of an earlier one; at most
  // kMaxLabel bytes are copied.
  std::memset(field, 0, kLabelField);
  std::memcpy(field, label.data(), std::min(label.size(), kMaxLabel));
}

// Object id given, or the default when null or empty; the count is written little-endian.
void putObjectId(uint8_t* entry, size_t lengthOffset, size_t idOffset, const uint8_t* objectId, int objectIdLength,
                 const Bytes& fallback) {
  // A given id longer than kMaxObjectId is cut to that length; the stored count is the length
  // actually written.
  Bytes value = objectId != nullptr && objectIdLength > 0
                    ? Bytes(objectId, objectId + std::min<size_t>(static_cast<size_t>(objectIdLength), kMaxObjectId))
                    : fallback;
  std::memset(entry + idOffset, 0, kMaxObjectId);
  std::copy(value.begin(), value.end(), entry + idOffset);
  putLittle16(entry + lengthOffset, value.size());
}

// Compares kIdLength bytes at idOffset of each entry and returns the first match, or null when
// none matches or the cache is empty.
template <typename Entry>
const Entry* findById(const std::vector<Entry>& cache, const uint8_t* id, size_t idOffset) {
  for (const Entry& entry : cache) {
    if (std::equal(id, id + kIdLength, entry.data() + idOffset)) return &entry;
  }
  return nullptr;
}

}  // namespace

const KeyEntry* findKey(const std::vector<KeyEntry>& cache, const uint8_t* id) {
  return findById(cache, id, kCredentialIdOffset);
}

const CertEntry* findCertificate(const std::vector<CertEntry>& cache, const uint8_t* id) {
  return findById(cache, id, kCertificateIdOffset);
}

uint32_t algorithmCode(const std::string& name) {
  const AlgorithmRow* row = findAlgorithm(name);
  return row == nullptr ? 0 : row->code;
}

int keySizeForAlgorithm(const std::string& name) {
  const AlgorithmRow* row = findAlgorithm(name);
  return row == nullptr ? 0 : row->bits;
}

uint8_t keyTypeForAlgorithm(const std::string& name) {
  const AlgorithmRow* row = findAlgorithm(name);
  return row == nullptr ? 0 : row->type;
}

uint8_t keyReferenceOf(const uint8_t* entry) { return entry[kKeyReferenceOffset]; }
const uint8_t* credentialIdOf(const uint8_t* entry) { return entry + kCredentialIdOffset; }
std::string keyLabelOf(const uint8_t* entry) { return textOf(entry + kKeyLabelOffset, kMaxLabel); }
Bytes keyObjectIdOf(const uint8_t* entry) { return objectIdOf(entry, kKeyObjectIdLengthOffset, kKeyObjectIdOffset); }
uint8_t keyUsageOf(const uint8_t* entry) { return entry[kKeyUsageOffset]; }
std::string algorithmNameOf(const uint8_t* entry) { return textOf(entry + kAlgorithmNameOffset, kAlgorithmNameField); }

const uint8_t* certificateIdOf(const uint8_t* entry) { return entry + kCertificateIdOffset; }
uint16_t certificateLengthOf(const uint8_t* entry) { return little16(entry + kCertificateLengthOffset); }
std::string certificateLabelOf(const uint8_t* entry) { return textOf(entry + kCertLabelOffset, kMaxLabel); }
Bytes certificateObjectIdOf(const uint8_t* entry) {
  return objectIdOf(entry, kCertObjectIdLengthOffset, kCertObjectIdOffset);
}
// Reads the two leading id bytes low byte first, the order makeCertEntry writes them in: the bytes
// 0x34, 0x12 give file 0x1234.
uint16_t certificateFileOf(const uint8_t* certificateId) {
  return static_cast<uint16_t>(certificateId[1] << 8 | certificateId[0]);
}

KeyEntry makeKeyEntry(size_t slot, const uint8_t* credentialId, const std::string& label, const uint8_t* objectId,
                      int objectIdLength, int keyUsage, const std::string& algorithmName) {
  KeyEntry entry{};
  const uint8_t reference = static_cast<uint8_t>(kFirstKeyReference + slot);
  entry[0] = kInUse;
  entry[kKeyReferenceOffset] = reference;  // a 32-bit little-endian number
  std::copy(credentialId, credentialId + kIdLength, entry.begin() + kCredentialIdOffset);
  // The id's first byte is overwritten with the key reference, so the id carries the slot; with no
  // object id given, the default is that one reference byte.
  entry[kCredentialIdOffset] = reference;
  putLabel(entry.data() + kKeyLabelOffset, label);
  putObjectId(entry.data(), kKeyObjectIdLengthOffset, kKeyObjectIdOffset, objectId, objectIdLength, Bytes{reference});
  // Only the low byte of keyUsage is stored.
  entry[kKeyUsageOffset] = static_cast<uint8_t>(keyUsage & 0xFF);
  // A name that fills the whole field is stored without a terminating zero; algorithmNameOf reads
  // it back bounded by the field.
  std::memcpy(entry.data() + kAlgorithmNameOffset, algorithmName.data(),
              std::min(algorithmName.size(), kAlgorithmNameField));
  return entry;
}

CertEntry makeCertEntry(size_t slot, const uint8_t* certificateId, uint16_t certificateLength,
                        const std::string& label, const uint8_t* objectId, int objectIdLength) {
  CertEntry entry{};
  const uint16_t file = static_cast<uint16_t>(kFirstCertificateFile + slot);
  const Bytes fileIdLowFirst{static_cast<uint8_t>(file & 0xFF), static_cast<uint8_t>(file >> 8)};
  entry[0] = kInUse;
  std::copy(certificateId, certificateId + kIdLength, entry.begin() + kCertificateIdOffset);
  // The first two bytes of the certificate id are replaced by the file id, low byte first, and
  // those two bytes also form the default object id.
  std::copy(fileIdLowFirst.begin(), fileIdLowFirst.end(), entry.begin() + kCertificateIdOffset);
  putLittle16(entry.data() + kCertificateLengthOffset, certificateLength);
  putLabel(entry.data() + kCertLabelOffset, label);
  putObjectId(entry.data(), kCertObjectIdLengthOffset, kCertObjectIdOffset, objectId, objectIdLength, fileIdLowFirst);
  return entry;
}

void setKeyLabel(uint8_t* entry, const std::string& label) { putLabel(entry + kKeyLabelOffset, label); }

void setKeyObjectId(uint8_t* entry, const uint8_t* objectId, int objectIdLength) {
  // Unlike building an entry, a null or empty id leaves the stored object id as it is instead of
  // writing a default.
  if (objectId == nullptr || objectIdLength <= 0) return;
  putObjectId(entry, kKeyObjectIdLengthOffset, kKeyObjectIdOffset, objectId, objectIdLength, {});
}

// Clears the in-use marker and the id, length, label and object id fields; bytes outside these
// fields keep their values.
void clearCertEntry(uint8_t* entry) {
  entry[0] = 0;
  std::memset(entry + kCertificateIdOffset, 0, kIdLength);
  std::memset(entry + kCertificateLengthOffset, 0, 2);
  std::memset(entry + kCertLabelOffset, 0, kLabelField);
  std::memset(entry + kCertObjectIdOffset, 0, kMaxObjectId);
}

// The label and object id buffers are zeroed before copying, and the stored algorithm name is
// turned back into its code, 0 when the name is unknown.
void fillKeyPair(const uint8_t* entry, VelqorKeyPair& record) {
  std::copy(credentialIdOf(entry), credentialIdOf(entry) + kIdLength, record.credentialId);
  std::memset(record.label, 0, sizeof(record.label));
  const std::string label = keyLabelOf(entry);
  std::memcpy(record.label, label.data(), label.size());
  const Bytes objectId = keyObjectIdOf(entry);
  std::memset(record.objectId, 0, sizeof(record.objectId));
  std::copy(objectId.begin(), objectId.end(), record.objectId);
  record.objectIdLength = static_cast<uint32_t>(objectId.size());
  record.keyUsage = keyUsageOf(entry);
  record.algorithm = algorithmCode(algorithmNameOf(entry));
}

void fillCertificate(const uint8_t* entry, VelqorCertificate& record) {
  std::copy(certificateIdOf(entry), certificateIdOf(entry) + kIdLength, record.certificateId);
  std::memset(record.label, 0, sizeof(record.label));
  const std::string label = certificateLabelOf(entry);
  std::memcpy(record.label, label.data(), label.size());
  const Bytes objectId = certificateObjectIdOf(entry);
  std::memset(record.objectId, 0, sizeof(record.objectId));
  std::copy(objectId.begin(), objectId.end(), record.objectId);
  record.objectIdLength = static_cast<uint32_t>(objectId.size());
}

// Layout: a two-byte little-endian key length, the key, then zero padding to kPublicKeyFileLength;
// a 65-byte key starts 0x41, 0x00. An empty key or one over kMaxPublicKey gives an empty image.
Bytes publicKeyFileImage(const Bytes& publicKey) {
  if (publicKey.empty() || publicKey.size() > kMaxPublicKey) return {};
  Bytes image(kPublicKeyFileLength, 0);
  putLittle16(image.data(), publicKey.size());
  std::copy(publicKey.begin(), publicKey.end(), image.begin() + 2);
  return image;
}

// Rejects images under 2 bytes and stored lengths of 0, over kMaxPublicKey or past the bytes
// actually read; length - 2 cannot wrap because length is checked first.
bool parsePublicKeyFile(const uint8_t* image, size_t length, Bytes* publicKey) {
  if (length < 2) return false;
  const size_t keyLength = little16(image);
  if (keyLength < 1 || keyLength > kMaxPublicKey || keyLength > length - 2) return false;
  publicKey->assign(image + 2, image + 2 + keyLength);
  return true;
}

}  // namespace cardobjects

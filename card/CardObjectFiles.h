#pragma once
// The card's object files: the key index KeyIdInfo (E001, six 298-byte entries), the certificate
// index CertInfo (E000, ten 278-byte entries), the public-key files (F00A + key slot) and the
// algorithm names of key entries. Pure layout code over byte images: the card interface reads and
// writes the files whole and keeps copies of the in-use entries as per-token caches.
//
// Everything here takes the bytes as the card gave them: lengths stored in a file are clamped to
// their fields, texts end at their field even without a terminator.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "transport/TokenObjectRecords.h"

namespace cardobjects {

using Bytes = std::vector<uint8_t>;

constexpr uint8_t kInUse = 0xA7;
constexpr size_t kIdLength = 16;
constexpr size_t kLabelField = 129;
constexpr size_t kMaxLabel = 128;
constexpr size_t kMaxObjectId = 128;

// Key slots: reference 0x25 + slot, public-key file 0xF00A + slot, KeyIdInfo entry slot.
constexpr uint16_t kKeyIndexFile = 0xE001;
constexpr size_t kKeySlots = 6;
constexpr size_t kKeyEntrySize = 298;
constexpr uint8_t kFirstKeyReference = 0x25;
constexpr uint16_t kFirstPublicKeyFile = 0xF00A;
constexpr size_t kKeyReferenceOffset = 1;
constexpr size_t kCredentialIdOffset = 5;
constexpr size_t kKeyLabelOffset = 21;
constexpr size_t kKeyObjectIdLengthOffset = 150;
constexpr size_t kKeyObjectIdOffset = 152;
constexpr size_t kKeyUsageOffset = 280;
constexpr size_t kAlgorithmNameOffset = 281;
constexpr size_t kAlgorithmNameField = 17;

// Certificate slots: certificate file 0xF000 + slot, CertInfo entry slot.
constexpr uint16_t kCertIndexFile = 0xE000;
constexpr size_t kCertSlots = 10;
constexpr size_t kCertEntrySize = 278;
constexpr uint16_t kFirstCertificateFile = 0xF000;
constexpr size_t kCertificateIdOffset = 1;
constexpr size_t kCertificateLengthOffset = 17;
constexpr size_t kCertLabelOffset = 19;
constexpr size_t kCertObjectIdLengthOffset = 148;
constexpr size_t kCertObjectIdOffset = 150;
// What a certificate record holds; a longer stored length is not read.
constexpr size_t kMaxCertificate = sizeof(VelqorCertificate::certificate);

// Public-key file: a 16-bit little-endian length (1-528), the key, zeros; 530 bytes are written.
constexpr size_t kPublicKeyFileLength = 530;
constexpr size_t kMaxPublicKey = 528;

// An index file read or written whole: `Slots` entries of `EntrySize` bytes from offset 0, the
// entry's 16-byte id at `IdOffset`.
template <size_t Slots, size_t EntrySize, size_t IdOffset>
struct IndexImage {
  static constexpr size_t kSlots = Slots;
  static constexpr size_t kEntrySize = EntrySize;
  static constexpr size_t kLength = Slots * EntrySize;
  using Entry = std::array<uint8_t, EntrySize>;

  std::array<uint8_t, kLength> bytes{};

  uint8_t* entry(size_t slot) { return bytes.data() + slot * EntrySize; }
  const uint8_t* entry(size_t slot) const { return bytes.data() + slot * EntrySize; }
  bool inUse(size_t slot) const { return entry(slot)[0] == kInUse; }
  Entry copy(size_t slot) const {
    Entry out{};
    std::copy(entry(slot), entry(slot) + EntrySize, out.begin());
    return out;
  }
  // The first slot not in use; -1 when every slot is.
  int firstFree() const {
    for (size_t slot = 0; slot < Slots; ++slot) {
      if (!inUse(slot)) return static_cast<int>(slot);
    }
    return -1;
  }
  // The in-use slot whose id equals `id` (16 bytes); -1 when none.
  int findInUse(const uint8_t* id) const {
    for (size_t slot = 0; slot < Slots; ++slot) {
      if (inUse(slot) && std::equal(id, id + kIdLength, entry(slot) + IdOffset)) return static_cast<int>(slot);
    }
    return -1;
  }
  // Copies of the in-use entries, in slot order: what a cache holds.
  std::vector<Entry> inUseEntries() const {
    std::vector<Entry> out;
    for (size_t slot = 0; slot < Slots; ++slot) {
      if (inUse(slot)) out.push_back(copy(slot));
    }
    return out;
  }
};

using KeyIdInfo = IndexImage<kKeySlots, kKeyEntrySize, kCredentialIdOffset>;
using CertInfo = IndexImage<kCertSlots, kCertEntrySize, kCertificateIdOffset>;
using KeyEntry = KeyIdInfo::Entry;
using CertEntry = CertInfo::Entry;

// The per-token copies of the in-use index entries. Empty means "read the file again".
struct ObjectCaches {
  std::vector<KeyEntry> keyPairInfoCache;
  std::vector<CertEntry> certificateInfoCache;
};

// The cached entry whose id equals `id`; null when none.
const KeyEntry* findKey(const std::vector<KeyEntry>& cache, const uint8_t* id);
const CertEntry* findCertificate(const std::vector<CertEntry>& cache, const uint8_t* id);

// Algorithm names: the code of `VelqorKeyPair`, the key size in bits and the key type byte of the
// card's key objects; 0 for a name outside the table.
constexpr uint8_t kKeyTypeRsa = 0x05;
constexpr uint8_t kKeyTypeEc = 0x0C;
uint32_t algorithmCode(const std::string& name);
int keySizeForAlgorithm(const std::string& name);
uint8_t keyTypeForAlgorithm(const std::string& name);

// Key entry fields.
uint8_t keyReferenceOf(const uint8_t* entry);
const uint8_t* credentialIdOf(const uint8_t* entry);
std::string keyLabelOf(const uint8_t* entry);
Bytes keyObjectIdOf(const uint8_t* entry);
uint8_t keyUsageOf(const uint8_t* entry);
std::string algorithmNameOf(const uint8_t* entry);

// Certificate entry fields.
const uint8_t* certificateIdOf(const uint8_t* entry);
uint16_t certificateLengthOf(const uint8_t* entry);
std::string certificateLabelOf(const uint8_t* entry);
Bytes certificateObjectIdOf(const uint8_t* entry);
// The file named by a certificate id: byte 1 x 256 + byte 0.
uint16_t certificateFileOf(const uint8_t* certificateId);

// A new key entry for `slot`: every byte zero, then in use, reference, id (its first byte the
// reference), at most 128 bytes of label and object id (none: the reference alone), the low byte
// of the usage and at most 17 bytes of the name.
KeyEntry makeKeyEntry(size_t slot, const uint8_t* credentialId, const std::string& label, const uint8_t* objectId,
                      int objectIdLength, int keyUsage, const std::string& algorithmName);
// A new certificate entry for `slot`: id (bytes 0-1 the slot and F0), length, at most 128 bytes of
// label and object id (none: slot, F0).
CertEntry makeCertEntry(size_t slot, const uint8_t* certificateId, uint16_t certificateLength,
                        const std::string& label, const uint8_t* objectId, int objectIdLength);
// Changes of an entry in place: the label field (cut to 128 bytes) and the object id.
void setKeyLabel(uint8_t* entry, const std::string& label);
void setKeyObjectId(uint8_t* entry, const uint8_t* objectId, int objectIdLength);
// A deleted certificate: in-use byte, id, length, label and object id zero; the object id length
// stays as it was.
void clearCertEntry(uint8_t* entry);

// The records the handler receives. The key pair's public key is not touched here; nor are the
// records' own ids and flags.
void fillKeyPair(const uint8_t* entry, VelqorKeyPair& record);
void fillCertificate(const uint8_t* entry, VelqorCertificate& record);

// The 530 bytes written to a public-key file; empty when the key is empty or over 528 bytes.
Bytes publicKeyFileImage(const Bytes& publicKey);
// The key a public-key file holds; false when its length field is outside 1-528 or runs past the
// bytes given.
bool parsePublicKeyFile(const uint8_t* image, size_t length, Bytes* publicKey);

}  // namespace cardobjects

/*
 * Builds the card files the provider reads. classifyFileName maps a requested name to its kind
 * and, for certificates, a container index. The other functions produce each file's bytes from the
 * serial, the per-token freshness, the container list or the core library's certificate list. Only
 * containersForMap and certificateOf call into the core library.
 */
#include "minidriver/CardFiles.h"
#include "minidriver/DebugLog.h"
#include "platform/core_call.h"

#include <algorithm>
#include <cctype>
#include <cstring>

using platform::inCore;

namespace minidriver {
namespace {

// The lengths must match before any character is compared, so "CardID" equals "cardid" but
// "cardid2" does not.
bool equalsIgnoringCase(const std::string& a, const char* b) {
  size_t length = std::strlen(b);
  if (a.size() != length) return false;
  for (size_t i = 0; i < length; ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

}  // namespace

CardFileName classifyFileName(const std::string& name) {
  CardFileName file;
  if (equalsIgnoringCase(name, "cardid")) {
    file.kind = CardFileKind::CardId;
  } else if (equalsIgnoringCase(name, "cardcf")) {
    file.kind = CardFileKind::CacheFile;
  } else if (equalsIgnoringCase(name, "cmapfile")) {
    file.kind = CardFileKind::ContainerMap;
  } else if (equalsIgnoringCase(name, "msroots")) {
    file.kind = CardFileKind::RootStore;
  } else if (name.rfind("ksc", 0) == 0 || name.rfind("kxc", 0) == 0) {
    file.kind = CardFileKind::Certificate;
    size_t index = 0;
    for (size_t i = 3; i < name.size() && std::isdigit(static_cast<unsigned char>(name[i])); ++i) {
      index = index * 10 + static_cast<size_t>(name[i] - '0');
      if (index > 0xFFFF) break;  // no container has such an index
    }
    file.containerIndex = index;
  }
  return file;
}

std::vector<uint8_t> cardIdOf(const std::string& serial) {
  // The id is the first 16 bytes of the serial, zero-padded: "ABC" gives its three bytes and 13
  // zeros, and longer serials are cut at 16 bytes.
  std::vector<uint8_t> id(16, 0);
  std::memcpy(id.data(), serial.data(), std::min<size_t>(serial.size(), id.size()));
  return id;
}

CARD_CACHE_FILE_FORMAT cacheFileOf(const std::string& serial) {
  Freshness freshness = freshnessOf(serial);
  CARD_CACHE_FILE_FORMAT file{};
  file.bVersion = freshness.cacheVersion;
  file.bPinsFreshness = freshness.pins;
  file.wContainersFreshness = freshness.containers;
  file.wFilesFreshness = freshness.files;
  return file;
}

std::vector<uint8_t> containerMapOf(const ContainerList& containers) {
  // Record i sits at offset i times the record size. A container without key pairs keeps an
  // all-zero record, so it is not marked valid.
  std::vector<uint8_t> map(containers.size() * sizeof(CONTAINER_MAP_RECORD), 0);
  for (size_t i = 0; i < containers.size(); ++i) {
    const ContainerRecord& container = containers[i];
    if (container.keyPairs.empty()) continue;
    CONTAINER_MAP_RECORD record{};
    size_t units = std::min(container.guid.size(), MAX_CONTAINER_NAME_LEN);
    std::copy_n(container.guid.begin(), units, record.wszGuid);
    // Only container 0 can be the default, and only when it holds a key pair.
    record.bFlags = CONTAINER_MAP_VALID_CONTAINER | (i == 0 ? CONTAINER_MAP_DEFAULT_CONTAINER : 0);
    const VelqorKeyPair& pair = container.keyPairs.front();
    // Only the first key pair sets the size: a 256-byte public key gives 2048 bits. A pair of
    // neither kind leaves both sizes zero.
    uint16_t bits = static_cast<uint16_t>(publicKeyLengthOf(pair) * 8);
    if (isSignatureKey(pair)) {
      record.wSigKeySizeBits = bits;
      debugLine("sign");
    } else if (isKeyExchangeKey(pair)) {
      record.wKeyExchangeKeySizeBits = bits;
      debugLine("decrypt");
    }
    debugLine("CMAP Output: [" + std::to_string(i) + "] GUID=" + narrowed(container.guid));
    std::memcpy(map.data() + i * sizeof record, &record, sizeof record);
  }
  return map;
}

ContainerList containersForMap(const std::string& serial) {
  if (std::optional<ContainerList> cached = cachedContainers(serial)) return *cached;
  debugLine("CMAP: Serial " + serial + " missing from cache. Re-populating now...");
  std::vector<VelqorKeyPair> pairs = inCore(velqor_getKeyPairList, serial.c_str(), nullptr);
  ContainerList containers = buildContainers(pairs);
  storeContainers(serial, containers);
  return containers;
}

std::optional<std::vector<uint8_t>> certificateOf(const std::string& serial, const ContainerRecord& container) {
  if (container.keyPairs.empty()) return std::nullopt;
  const VelqorKeyPair& pair = container.keyPairs.front();
  std::vector<VelqorCertificate> certificates = inCore(velqor_getCertificateList, serial.c_str(), nullptr);
  for (const VelqorCertificate& certificate : certificates) {
    // The stored length is capped at the record's array, so a larger stored length never reads
    // past it. Certificates whose details cannot be read are skipped.
    size_t length = std::min<size_t>(certificate.certificateLength, sizeof certificate.certificate);
    CertificateDetails details;
    const int described =
        inCore(velqor_getCertificateDetails, certificate.certificate, static_cast<int>(length), details, nullptr);
    if (described != 0) continue;
    // The first certificate whose public key equals the first key pair's, in length and byte for
    // byte, is returned.
    if (!details.publicKey.empty() && details.publicKey.size() == publicKeyLengthOf(pair) &&
        std::equal(details.publicKey.begin(), details.publicKey.end(), pair.publicKey)) {
      return std::vector<uint8_t>(certificate.certificate, certificate.certificate + length);
    }
  }
  return std::nullopt;
}

}  // namespace minidriver

// The card files the provider reads, built on demand from the token's key pairs and certificates
// and from the per-token state: "cardid", "cardcf", "cmapfile", "msroots" and the certificate of
// each container ("ksc<i>", "kxc<i>").
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "minidriver/Context.h"

namespace minidriver {

enum class CardFileKind { CardId, CacheFile, ContainerMap, RootStore, Certificate, Unknown };

struct CardFileName {
  CardFileKind kind = CardFileKind::Unknown;
  size_t containerIndex = 0;  // certificates only
};

CardFileName classifyFileName(const std::string& name);

std::vector<uint8_t> cardIdOf(const std::string& serial);
CARD_CACHE_FILE_FORMAT cacheFileOf(const std::string& serial);
std::vector<uint8_t> containerMapOf(const ContainerList& containers);
// The container list "cmapfile" describes: the cached one, rebuilt from the token's key pairs when
// missing. Empty when there is none.
ContainerList containersForMap(const std::string& serial);
// The DER certificate whose public key is the container's key, from the core library's cached list.
std::optional<std::vector<uint8_t>> certificateOf(const std::string& serial, const ContainerRecord& container);

}  // namespace minidriver

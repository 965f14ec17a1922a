/*
 * Writes and reads the JSON sidecar of a store entry with JsonCpp. sidecarText always writes all
 * four top-level keys, with keyProvider null when there is none, indented by two spaces and ending
 * in a newline. parseSidecar accepts looser text: missing text fields read as empty and a missing
 * keyProvider as none. It rejects wrong types, text that is not well-formed UTF-8, and a provider
 * record lacking any of its five fields.
 */
#include "platform/cert_store/Sidecar.h"

#include <json/json.h>

#include <exception>
#include <sstream>

namespace platform::cert_store {
namespace {

// Well-formed UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
bool isUtf8(const std::string& text) {
  static const uint32_t kLowest[] = {0, 0x80, 0x800, 0x10000};
  size_t i = 0;
  while (i < text.size()) {
    unsigned char lead = static_cast<unsigned char>(text[i]);
    // The lead byte gives the count of continuation bytes: 0xxxxxxx 0, 110xxxxx 1, 1110xxxx 2,
    // 11110xxx 3. Anything else, such as a stray continuation byte or 0xF8 and up, maps to 4 and
    // is refused.
    size_t extra = lead < 0x80 ? 0 : (lead >> 5) == 0x6 ? 1 : (lead >> 4) == 0xE ? 2 : (lead >> 3) == 0x1E ? 3 : 4;
    if (extra == 4 || extra > text.size() - 1 - i) return false;
    // For example, "é" is C3 A9: C3 & 0x1F gives 0x03, then (0x03 << 6) | 0x29 gives 0xE9, which
    // is at least 0x80 and so is accepted. C0 80 decodes to 0 and is refused as overlong.
    uint32_t code = extra == 0 ? lead : lead & (0x3F >> extra);
    for (size_t k = 1; k <= extra; ++k) {
      unsigned char next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      code = (code << 6) | (next & 0x3F);
    }
    if (code < kLowest[extra] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
    i += extra + 1;
  }
  return true;
}

// A text field: absent is empty; present, it must be a string of well-formed UTF-8.
bool readText(const Json::Value& root, const char* name, std::string& out) {
  if (!root.isMember(name)) return true;
  if (!root[name].isString()) return false;
  out = root[name].asString();
  return isUtf8(out);
}

bool readNumber(const Json::Value& record, const char* name, uint32_t& out) {
  // A field absent from the record reads as null and fails here, so all three numbers are
  // required.
  if (!record[name].isUInt()) return false;
  out = record[name].asUInt();
  return true;
}

}  // namespace

std::string sidecarText(const std::string& displayName, const std::optional<KeyProvider>& keyProvider,
                        const std::string& addedBy, const std::string& tokenSerial) {
  Json::Value root(Json::objectValue);
  root["displayName"] = displayName;
  root["addedBy"] = addedBy;
  root["tokenSerial"] = tokenSerial;
  if (keyProvider) {
    Json::Value record(Json::objectValue);
    record["containerName"] = keyProvider->containerName;
    record["providerName"] = keyProvider->providerName;
    record["providerType"] = keyProvider->providerType;
    record["flags"] = keyProvider->flags;
    record["keySpec"] = keyProvider->keySpec;
    root["keyProvider"] = record;
  } else {
    root["keyProvider"] = Json::Value(Json::nullValue);
  }
  Json::StreamWriterBuilder writer;
  writer["indentation"] = "  ";
  return Json::writeString(writer, root) + "\n";
}

bool parseSidecar(const std::string& text, Entry& entry) {
  Json::Value root;
  Json::CharReaderBuilder builder;
  std::string errors;
  std::istringstream in(text);
  // JsonCpp throws rather than fails on some inputs (nesting beyond its limit).
  try {
    if (!Json::parseFromStream(builder, in, &root, &errors) || !root.isObject()) return false;
  } catch (const std::exception&) {
    return false;
  }
  if (!readText(root, "displayName", entry.displayName) || !readText(root, "addedBy", entry.addedBy) ||
      !readText(root, "tokenSerial", entry.tokenSerial))
    return false;
  // root is not const, so an absent keyProvider reads as null and the entry simply has no
  // provider.
  const Json::Value& record = root["keyProvider"];
  if (record.isNull()) return true;
  // The two names must be present as strings here, because readText alone would accept them
  // absent.
  if (!record.isObject() || !record["containerName"].isString() || !record["providerName"].isString()) return false;
  KeyProvider provider;
  if (!readText(record, "containerName", provider.containerName) ||
      !readText(record, "providerName", provider.providerName))
    return false;
  if (!readNumber(record, "providerType", provider.providerType) || !readNumber(record, "flags", provider.flags) ||
      !readNumber(record, "keySpec", provider.keySpec))
    return false;
  entry.keyProvider = provider;
  return true;
}

}  // namespace platform::cert_store

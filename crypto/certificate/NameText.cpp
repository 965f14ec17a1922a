/*
 * Turns an X509_NAME into a list of key/value pairs and formats that list as text. nameComponents
 * is the only function here that reads OpenSSL data: it takes each entry once, naming its
 * attribute with attributeKey and rendering its value with attributeValue. The other public
 * functions only walk that list, so one list can feed several texts.
 */
#include "crypto/certificate/NameText.h"

#include <openssl/asn1.h>
#include <openssl/crypto.h>
#include <openssl/objects.h>

namespace {

// The seven usual attributes get short names; any other OID is written in dotted numeric form,
// e.g. serialNumber comes out as 2.5.4.5.
std::string attributeKey(const ASN1_OBJECT* object) {
  switch (OBJ_obj2nid(object)) {
    case NID_commonName: return "CN";
    case NID_countryName: return "C";
    case NID_localityName: return "L";
    case NID_stateOrProvinceName: return "ST";
    case NID_organizationName: return "O";
    case NID_organizationalUnitName: return "OU";
    case NID_pkcs9_emailAddress: return "emailAddress";
    default: break;
  }
  // With a null buffer OBJ_obj2txt only reports the text length; the second call writes into a
  // buffer one byte larger for its terminator, which the resize drops. A non-positive length gives
  // an empty key.
  int needed = OBJ_obj2txt(nullptr, 0, object, 1);
  if (needed <= 0) return std::string();
  std::string dotted(static_cast<size_t>(needed) + 1, '\0');
  OBJ_obj2txt(dotted.data(), needed + 1, object, 1);
  dotted.resize(static_cast<size_t>(needed));
  return dotted;
}

std::string hexText(const unsigned char* data, int length) {
  static const char digits[] = "0123456789ABCDEF";
  std::string text;
  for (int i = 0; i < length; ++i) {
    text += digits[data[i] >> 4];
    text += digits[data[i] & 15];
  }
  return text;
}

// String types as their characters (Unicode ones in UTF-8); values of other types, which have no
// character form, as hex of their content.
std::string attributeValue(const ASN1_STRING* data) {
  if (data == nullptr) return std::string();
  std::string value;
  unsigned char* utf8 = nullptr;
  // On success the library allocates the UTF-8 copy, which is freed once it is copied.
  int length = ASN1_STRING_to_UTF8(&utf8, data);
  if (length >= 0) {
    value.assign(reinterpret_cast<const char*>(utf8), static_cast<size_t>(length));
    OPENSSL_free(utf8);
  } else {
    // A negative length means the type has no character form, so its raw content is shown as hex,
    // e.g. byte 0x3C as "3C".
    value = hexText(ASN1_STRING_get0_data(data), ASN1_STRING_length(data));
  }
  while (!value.empty() && value.back() == '\0') value.pop_back();
  return value;
}

std::string joined(const NameComponent& component) { return component.key + "=" + component.value; }

std::string removeAll(std::string text, const std::string& piece) {
  std::string result;
  size_t from = 0;
  // Scans left to right without rescanning text already removed: "CN=xCN=y" becomes "xy".
  for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, from)) {
    result.append(text, from, at - from);
    from = at + piece.size();
  }
  result.append(text, from, std::string::npos);
  return result;
}

}  // namespace

std::vector<NameComponent> nameComponents(const X509_NAME* name) {
  std::vector<NameComponent> components;
  if (name == nullptr) return components;
  int count = X509_NAME_entry_count(name);
  for (int i = 0; i < count; ++i) {
    const X509_NAME_ENTRY* entry = X509_NAME_get_entry(name, i);
    components.push_back({attributeKey(X509_NAME_ENTRY_get_object(entry)),
                          attributeValue(X509_NAME_ENTRY_get_data(entry))});
  }
  return components;
}

std::string nameText(const std::vector<NameComponent>& components) {
  std::string text;
  // Components {CN, A} and {O, B} give "/CN=A/O=B"; an empty list gives an empty string.
  for (const NameComponent& component : components) text += "/" + joined(component);
  return text;
}

std::string commonNameOf(const std::vector<NameComponent>& components) {
  for (const NameComponent& component : components) {
    std::string piece = joined(component);
    // The test runs on the joined text, so the key itself matches: {CN, Alice} joins to "CN=Alice"
    // and returns "Alice".
    if (piece.find("CN=") != std::string::npos) return removeAll(piece, "CN=");
  }
  return std::string();
}

std::string subjectDnLines(const std::vector<NameComponent>& components) {
  std::string lines;
  for (const NameComponent& component : components) {
    if (!lines.empty()) lines += "\n";
    lines += joined(component);
  }
  return lines;
}

std::string issuerDnLines(const std::vector<NameComponent>& components) {
  std::string lines;
  for (const NameComponent& component : components) lines += component.key + " = " + component.value + "\n";
  return lines;
}

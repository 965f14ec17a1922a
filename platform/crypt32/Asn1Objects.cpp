/*
 * Reads and writes the few DER structures the code needs, and extracts the first base64 block from
 * PEM text. readTlv parses one element and Reader walks the children of a constructed one; both
 * point into the caller's buffer and copy nothing until bytesOf takes a field out. The decoders
 * return nullopt as soon as a tag or length does not fit. The encoders build from the inside out
 * with element(), which writes the tag, the DER length and the content, and they signal failure
 * with an empty vector.
 */
#include "platform/crypt32/Asn1Objects.h"

#include <cstring>

namespace platform::crypt32 {

namespace {

// content points into the parsed buffer; length is the content length, and total also counts the
// tag and length octets.
struct Tlv {
  uint8_t tag = 0;
  const uint8_t* content = nullptr;
  size_t length = 0;
  size_t total = 0;
};

// One DER element at the start of [data, data + available): definite lengths of at most four
// length octets only.
bool readTlv(const uint8_t* data, size_t available, Tlv& out) {
  if (data == nullptr || available < 2) return false;
  out.tag = data[0];
  size_t header = 2;
  size_t length = data[1];
  // Long form: the low seven bits count the length octets that follow, so 0x82 0x01 0x00 gives 256
  // with a four-byte header.
  if (length & 0x80) {
    size_t count = length & 0x7F;
    if (count == 0 || count > 4 || available < 2 + count) return false;
    length = 0;
    for (size_t i = 0; i < count; ++i) length = (length << 8) | data[2 + i];
    header += count;
  }
  // available is at least header here, so the subtraction cannot wrap; content that would run past
  // the buffer is refused.
  if (length > available - header) return false;
  out.content = data + header;
  out.length = length;
  out.total = header + length;
  return true;
}

// Reads the children of a constructed element one after the other.
class Reader {
 public:
  Reader(const uint8_t* data, size_t length) : at_(data), end_(data + length) {}
  bool next(Tlv& out) {
    if (!readTlv(at_, static_cast<size_t>(end_ - at_), out)) return false;
    at_ += out.total;
    return true;
  }
  bool peekTag(uint8_t& tag) const {
    if (at_ >= end_) return false;
    tag = *at_;
    return true;
  }
  bool atEnd() const { return at_ >= end_; }

 private:
  const uint8_t* at_;
  const uint8_t* end_;
};

std::vector<uint8_t> bytesOf(const Tlv& t) { return std::vector<uint8_t>(t.content, t.content + t.length); }

// BIT STRING content without its unused-bits octet; only whole-byte strings are keys.
bool bitStringBytes(const Tlv& t, std::vector<uint8_t>& out) {
  if (t.tag != 0x03 || t.length < 1 || t.content[0] != 0) return false;
  out.assign(t.content + 1, t.content + t.length);
  return true;
}

void appendLength(std::vector<uint8_t>& out, size_t length) {
  // Short form below 128; otherwise 0x80 plus the number of big-endian octets that follow, so 300
  // gives 0x82 0x01 0x2C.
  if (length < 0x80) {
    out.push_back(static_cast<uint8_t>(length));
    return;
  }
  uint8_t octets[4];
  int count = 0;
  for (size_t v = length; v != 0; v >>= 8) octets[count++] = static_cast<uint8_t>(v);
  out.push_back(static_cast<uint8_t>(0x80 | count));
  while (count > 0) out.push_back(octets[--count]);
}

std::vector<uint8_t> element(uint8_t tag, const std::vector<uint8_t>& content) {
  std::vector<uint8_t> out{tag};
  appendLength(out, content.size());
  out.insert(out.end(), content.begin(), content.end());
  return out;
}

int base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Each character adds six bits and a byte comes out whenever eight are waiting; bits left over at
// the end are dropped, so two characters and "==" give one byte. Whitespace is skipped anywhere,
// and any character after an '=' is refused.
std::optional<std::vector<uint8_t>> decodeBase64Body(const std::string& body) {
  std::vector<uint8_t> out;
  uint32_t accumulator = 0;
  int bits = 0;
  size_t padding = 0;
  for (char c : body) {
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
    if (c == '=') {
      ++padding;
      continue;
    }
    int v = base64Value(c);
    if (v < 0 || padding > 0) return std::nullopt;
    accumulator = (accumulator << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<uint8_t>(accumulator >> bits));
    }
  }
  // More than two '=' signs, or no bytes at all, count as failure.
  if (padding > 2 || out.empty()) return std::nullopt;
  return out;
}

}  // namespace

std::optional<std::vector<uint8_t>> decodePemFirstBlock(const char* text, size_t length) {
  if (text == nullptr) return std::nullopt;
  // strnlen stops at a NUL within length, so the text used may be shorter than length.
  std::string pem(text, strnlen(text, length));
  size_t begin = pem.find("-----BEGIN");
  if (begin == std::string::npos) return std::nullopt;
  // The search starts past the ten characters of "-----BEGIN" and finds the dashes that close the
  // header line; neither the BEGIN label nor the END label is compared.
  size_t headerEnd = pem.find("-----", begin + 10);
  if (headerEnd == std::string::npos) return std::nullopt;
  size_t bodyStart = headerEnd + 5;
  size_t footer = pem.find("-----END", bodyStart);
  if (footer == std::string::npos) return std::nullopt;
  return decodeBase64Body(pem.substr(bodyStart, footer - bodyStart));
}

std::optional<SubjectPublicKeyInfo> decodeSubjectPublicKeyInfo(const uint8_t* der, size_t length) {
  Tlv outer, algorithm, bits, oid;
  if (!readTlv(der, length, outer) || outer.tag != 0x30) return std::nullopt;
  Reader fields(outer.content, outer.length);
  if (!fields.next(algorithm) || algorithm.tag != 0x30 || !fields.next(bits)) return std::nullopt;
  Reader algorithmFields(algorithm.content, algorithm.length);
  if (!algorithmFields.next(oid) || oid.tag != 0x06) return std::nullopt;
  SubjectPublicKeyInfo info;
  info.algorithmOid = bytesOf(oid);
  Tlv parameters;
  // Parameters, when present, are kept whole with their tag and length octets, in the form
  // encodeSubjectPublicKeyInfo inserts as they are.
  if (algorithmFields.next(parameters))
    info.parameters.assign(parameters.content - (parameters.total - parameters.length),
                           parameters.content + parameters.length);
  if (!bitStringBytes(bits, info.publicKey)) return std::nullopt;
  return info;
}

std::vector<uint8_t> encodeObjectIdentifier(const std::string& dotted) {
  std::vector<uint64_t> arcs;
  uint64_t current = 0;
  bool digit = false;
  for (char c : dotted) {
    if (c >= '0' && c <= '9') {
      current = current * 10 + static_cast<uint64_t>(c - '0');
      digit = true;
    } else if (c == '.' && digit) {
      arcs.push_back(current);
      current = 0;
      digit = false;
    } else {
      return {};
    }
  }
  if (!digit) return {};
  arcs.push_back(current);
  // Only a first arc of 0, 1 or 2, with a second arc of at most 39 under 0 or 1, can share the
  // first octet as arc0 × 40 + arc1.
  if (arcs.size() < 2 || arcs[0] > 2 || (arcs[0] < 2 && arcs[1] > 39)) return {};
  std::vector<uint8_t> content;
  // Base 128, most significant group first, with the high bit set on every group but the last; for
  // example, "1.2.840" gives 06 03 2A 86 48.
  auto appendArc = [&content](uint64_t arc) {
    uint8_t groups[10];
    int count = 0;
    do {
      groups[count++] = static_cast<uint8_t>(arc & 0x7F);
      arc >>= 7;
    } while (arc != 0);
    while (count > 1) content.push_back(static_cast<uint8_t>(groups[--count] | 0x80));
    content.push_back(groups[0]);
  };
  appendArc(arcs[0] * 40 + arcs[1]);
  for (size_t i = 2; i < arcs.size(); ++i) appendArc(arcs[i]);
  return element(0x06, content);
}

std::vector<uint8_t> encodeSubjectPublicKeyInfo(const std::string& algorithmOid,
                                                const std::vector<uint8_t>& parameters,
                                                const std::vector<uint8_t>& publicKey) {
  std::vector<uint8_t> oid = encodeObjectIdentifier(algorithmOid);
  if (oid.empty()) return {};
  std::vector<uint8_t> algorithm = oid;
  algorithm.insert(algorithm.end(), parameters.begin(), parameters.end());
  std::vector<uint8_t> bits{0x00};
  bits.insert(bits.end(), publicKey.begin(), publicKey.end());
  std::vector<uint8_t> content = element(0x30, algorithm);
  std::vector<uint8_t> bitString = element(0x03, bits);
  content.insert(content.end(), bitString.begin(), bitString.end());
  return element(0x30, content);
}

std::optional<PrivateKeyInfo> decodePrivateKeyInfo(const uint8_t* der, size_t length) {
  Tlv outer, version, algorithm, oid, key;
  if (!readTlv(der, length, outer) || outer.tag != 0x30) return std::nullopt;
  Reader fields(outer.content, outer.length);
  // The version's value is not checked; the algorithm parameters and anything after the private
  // key are ignored.
  if (!fields.next(version) || version.tag != 0x02 || !fields.next(algorithm) || algorithm.tag != 0x30 ||
      !fields.next(key) || key.tag != 0x04)
    return std::nullopt;
  Reader algorithmFields(algorithm.content, algorithm.length);
  if (!algorithmFields.next(oid) || oid.tag != 0x06) return std::nullopt;
  return PrivateKeyInfo{bytesOf(oid), bytesOf(key)};
}

std::optional<EccPrivateKey> decodeEccPrivateKey(const uint8_t* der, size_t length) {
  Tlv outer, version, key;
  if (!readTlv(der, length, outer) || outer.tag != 0x30) return std::nullopt;
  Reader fields(outer.content, outer.length);
  if (!fields.next(version) || version.tag != 0x02 || version.length != 1 || version.content[0] != 1 ||
      !fields.next(key) || key.tag != 0x04)
    return std::nullopt;
  EccPrivateKey result;
  result.privateKey = bytesOf(key);
  Tlv optional;
  // Each optional field is an explicit [0] curve OID or [1] public-key BIT STRING; any other tag,
  // or a [0] that does not hold an OID, fails the whole decode. The loop ends at the end of the
  // sequence or at the first element that cannot be read.
  while (fields.next(optional)) {
    Tlv inner;
    if (!readTlv(optional.content, optional.length, inner)) return std::nullopt;
    if (optional.tag == 0xA0 && inner.tag == 0x06) {
      result.curveOid = bytesOf(inner);
    } else if (optional.tag == 0xA1) {
      if (!bitStringBytes(inner, result.publicKey)) return std::nullopt;
    } else {
      return std::nullopt;
    }
  }
  return result;
}

}  // namespace platform::crypt32

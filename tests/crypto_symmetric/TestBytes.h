#pragma once
// Hex conversions and the reader of the NIST/CAVS vector files that the tests of this folder share.
#include <cstdint>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace symtest {

using Bytes = std::vector<unsigned char>;

inline Bytes unhex(const std::string& text) {
  Bytes bytes;
  for (size_t i = 0; i + 1 < text.size(); i += 2) bytes.push_back(static_cast<unsigned char>(std::stoul(text.substr(i, 2), nullptr, 16)));
  return bytes;
}

inline std::string hex(const unsigned char* data, size_t length) {
  static const char* digits = "0123456789abcdef";
  std::string text;
  for (size_t i = 0; i < length; ++i) {
    text += digits[data[i] >> 4];
    text += digits[data[i] & 15];
  }
  return text;
}
inline std::string hex(const Bytes& bytes) { return hex(bytes.data(), bytes.size()); }

inline Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Where Debian's python3-cryptography-vectors package installs its files.
inline std::string vectorsFolder() { return "/usr/lib/python3/dist-packages/cryptography_vectors/"; }

// One record of a vector file: the "NAME = value" lines of one block, plus the "[Name = value]"
// section headers in force, and the bare "FAIL" marker of decryption files.
struct VectorRecord {
  std::map<std::string, std::string> fields;
  std::map<std::string, std::string> section;
  bool fail = false;
  std::string get(const std::string& name) const {
    auto found = fields.find(name);
    return found == fields.end() ? std::string() : found->second;
  }
};

inline std::string trim(const std::string& s) {
  const auto begin = s.find_first_not_of(" \t\r");
  if (begin == std::string::npos) return "";
  const auto end = s.find_last_not_of(" \t\r");
  return s.substr(begin, end - begin + 1);
}

// Records start at a COUNT/Count line. Empty result when the file is missing.
inline std::vector<VectorRecord> readVectorFile(const std::string& path) {
  std::vector<VectorRecord> records;
  std::ifstream in(path);
  std::map<std::string, std::string> section;
  std::string line;
  while (std::getline(in, line)) {
    line = trim(line);
    if (line.empty() || line[0] == '#') continue;
    if (line.front() == '[' && line.back() == ']') {
      const std::string inner = line.substr(1, line.size() - 2);
      const auto eq = inner.find('=');
      if (eq != std::string::npos) section[trim(inner.substr(0, eq))] = trim(inner.substr(eq + 1));
      continue;
    }
    if (line == "FAIL") {
      if (!records.empty()) records.back().fail = true;
      continue;
    }
    const auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string name = trim(line.substr(0, eq));
    const std::string value = trim(line.substr(eq + 1));
    if (name == "COUNT" || name == "Count") {
      records.emplace_back();
      records.back().section = section;
    }
    if (!records.empty()) records.back().fields[name] = value;
  }
  return records;
}

}  // namespace symtest

// The counter-mode derivation under SCP03's data derivation against NIST's CAVP vectors: the
// section with AES-128 CMAC as PRF and an 8-bit counter between two fixed parts.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "card/Scp03Crypto.h"

namespace {

using scp03::Bytes;

Bytes fromHex(const std::string& hex) {
  Bytes out;
  // Reads two characters per byte; an odd trailing character is dropped, and a non-hex pair makes
  // std::stoi throw.
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(uint8_t(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

struct Vector {
  // Stays at -1 until a COUNT line has been read.
  int count = -1;
  size_t lengthBits = 0;
  Bytes key, before, after, expected;
};

std::string valueOf(const std::string& line) {
  const size_t equals = line.find('=');
  // Takes what follows the first '=' and trims spaces and a trailing carriage return; a line
  // without '=' gives an empty value.
  std::string value = equals == std::string::npos ? "" : line.substr(equals + 1);
  while (!value.empty() && (value.front() == ' ')) value.erase(value.begin());
  while (!value.empty() && (value.back() == ' ' || value.back() == '\r')) value.pop_back();
  return value;
}

// The vectors of the section [PRF=CMAC_AES128] [CTRLOCATION=MIDDLE_FIXED] [RLEN=8_BITS].
std::vector<Vector> readSection(const std::string& path) {
  // Header lines set the current section. Field lines are read only while all three headers match,
  // and each KO line stores the vector built so far, so its fields must come before it. If the
  // file cannot be opened, the result is empty and the size assertion catches it.
  std::ifstream file(path);
  std::vector<Vector> vectors;
  std::string line, prf, location, counterLength;
  Vector current;
  while (std::getline(file, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // rfind with position 0 only matches at the start, so it works as a starts-with check.
    if (line.rfind("[PRF=", 0) == 0) prf = line;
    else if (line.rfind("[CTRLOCATION=", 0) == 0) location = line;
    else if (line.rfind("[RLEN=", 0) == 0) counterLength = line;
    const bool wanted = prf == "[PRF=CMAC_AES128]" && location == "[CTRLOCATION=MIDDLE_FIXED]" &&
                        counterLength == "[RLEN=8_BITS]";
    if (!wanted) continue;
    if (line.rfind("COUNT=", 0) == 0) {
      // A new COUNT line clears the fields left over from the previous vector.
      current = Vector{};
      current.count = std::stoi(valueOf(line));
    }
    else if (line.rfind("L = ", 0) == 0) current.lengthBits = std::stoul(valueOf(line));
    else if (line.rfind("KI = ", 0) == 0) current.key = fromHex(valueOf(line));
    else if (line.rfind("DataBeforeCtrData = ", 0) == 0) current.before = fromHex(valueOf(line));
    else if (line.rfind("DataAfterCtrData = ", 0) == 0) current.after = fromHex(valueOf(line));
    else if (line.rfind("KO = ", 0) == 0) {
      current.expected = fromHex(valueOf(line));
      vectors.push_back(current);
    }
  }
  return vectors;
}

TEST(Scp03Kdf, NistCavpCounterModeCmacAes128MiddleCounter) {
  // The vector file's path comes from the environment; the test is skipped when the variable is
  // unset or empty.
  const char* path = std::getenv("VELQOR_KBKDF_VECTORS");
  if (path == nullptr || *path == '\0') GTEST_SKIP() << "python3-cryptography-vectors is not installed";
  const std::vector<Vector> vectors = readSection(path);
  ASSERT_GE(vectors.size(), 10u) << path;
  size_t singleBlock = 0;
  for (const Vector& v : vectors) {
    // Output lengths must be whole bytes, and each expected output must be exactly L/8 bytes long.
    ASSERT_EQ(v.lengthBits % 8, 0u);
    ASSERT_EQ(v.expected.size(), v.lengthBits / 8);
    if (v.lengthBits == 128) ++singleBlock;
    // Derives exactly L/8 bytes, so lengths longer than one block exercise the counter past its
    // first value.
    EXPECT_EQ(scp03::kdfCounterCmac(v.key, v.before, v.after, v.lengthBits / 8), v.expected)
        << "L = " << v.lengthBits << ", COUNT = " << v.count;
  }
  EXPECT_EQ(singleBlock, 10u);  // the L = 128 vectors, the case of the data derivation
}

}  // namespace

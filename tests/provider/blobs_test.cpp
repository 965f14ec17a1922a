// Key blobs: round trips, and hostile blobs refused before any field past their end is read.
#include <gtest/gtest.h>

#include "platform/wintypes/Ncrypt.h"
#include "provider/KeyBlobs.h"

namespace {

using provider::Bytes;

// Appends value as four little-endian bytes, e.g. 0x01020304 becomes 04 03 02 01.
void putLe32(Bytes& out, uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// Writes a 24-byte header of six dwords (magic, bit length, exponent size, modulus size, two
// zeros) and then bodyBytes of 0x7B filler; the body length is independent of the sizes declared,
// so a blob can claim more than it holds.
Bytes cngBlob(uint32_t magic, uint32_t bits, uint32_t exponentSize, uint32_t modulusSize, size_t bodyBytes) {
  Bytes blob;
  for (uint32_t v : {magic, bits, exponentSize, modulusSize, 0u, 0u}) putLe32(blob, v);
  blob.resize(blob.size() + bodyBytes, 0x7B);
  return blob;
}

// The fixed 8-byte prefix, magic, bit length and exponent 65537 make a 20-byte header before the
// modulus bytes.
Bytes capiBlob(uint32_t magic, uint32_t bits, size_t modulusBytes) {
  Bytes blob{0x06, 0x02, 0x00, 0x00, 0x00, 0xA4, 0x00, 0x00};
  putLe32(blob, magic);
  putLe32(blob, bits);
  putLe32(blob, 65537);
  blob.resize(blob.size() + modulusBytes, 0x7B);
  return blob;
}

// Every case differs from a valid 2048-bit blob, which needs 3 + 256 = 259 body bytes after a
// 24-byte header, in one field.
TEST(KeyBlobs, HostileCngPublicBlobsAreRefused) {
  const struct {
    const char* what;
    Bytes blob;
  } cases[] = {
      {"cbModulus 0xFFFFFFF0", cngBlob(BCRYPT_RSAPUBLIC_MAGIC, 2048, 3, 0xFFFFFFF0u, 259)},
      {"exponent size wraps 32 bits", cngBlob(BCRYPT_RSAPUBLIC_MAGIC, 2048, 0xFFFFFF10u, 256, 259)},
      {"short body", cngBlob(BCRYPT_RSAPUBLIC_MAGIC, 2048, 3, 256, 200)},
      {"short header", Bytes(23, 0)},
      {"wrong magic", cngBlob(0x32415352u, 2048, 3, 256, 259)},
      {"modulus size not the bit length", cngBlob(BCRYPT_RSAPUBLIC_MAGIC, 2048, 3, 255, 258)},
      {"zero bits", cngBlob(BCRYPT_RSAPUBLIC_MAGIC, 0, 3, 0, 3)},
      {"no exponent", cngBlob(BCRYPT_RSAPUBLIC_MAGIC, 2048, 0, 256, 256)},
  };
  // For the wrapping case, 0xFFFFFF10 + 256 is 0x1_00000010, which in 32 bits is only 16, small
  // enough that a wrapped sum would fit in the 259 bytes given.
  for (const auto& c : cases) EXPECT_FALSE(provider::parseCngRsaPublicBlob(c.blob.data(), c.blob.size())) << c.what;
  // A null pointer is refused even with a nonzero length.
  EXPECT_FALSE(provider::parseCngRsaPublicBlob(nullptr, 100));
}

TEST(KeyBlobs, HostileLegacyAndKeyDataBlobsAreRefused) {
  // A bit length of 0xFFFFFFF8 asks for a modulus of 0x1FFFFFFF bytes, far past the 256 present.
  Bytes huge = capiBlob(BCRYPT_RSAPUBLIC_MAGIC, 0xFFFFFFF8u, 256);
  EXPECT_FALSE(provider::parseCapiRsaPublicBlob(huge.data(), huge.size()));
  Bytes shortOne = capiBlob(BCRYPT_RSAPUBLIC_MAGIC, 2048, 255);
  EXPECT_FALSE(provider::parseCapiRsaPublicBlob(shortOne.data(), shortOne.size()));
  Bytes wrongMagic = capiBlob(0x32415352u, 2048, 256);
  EXPECT_FALSE(provider::parseCapiRsaPublicBlob(wrongMagic.data(), wrongMagic.size()));
  // 19 bytes stops one byte short of the 20-byte legacy header.
  EXPECT_FALSE(provider::parseCapiRsaPublicBlob(huge.data(), 19));
  Bytes keyData;
  // The third dword declares 0xFFFFFFF0 key bytes against the 44 the blob holds; the 11-byte call
  // below cuts inside the 12-byte header.
  for (uint32_t v : {static_cast<uint32_t>(BCRYPT_KEY_DATA_BLOB_MAGIC), 1u, 0xFFFFFFF0u}) putLe32(keyData, v);
  keyData.resize(44, 1);
  EXPECT_FALSE(provider::parseKeyDataBlob(keyData.data(), keyData.size()));
  EXPECT_FALSE(provider::parseKeyDataBlob(keyData.data(), 11));
}

TEST(KeyBlobs, CngPublicBlobRoundTripKeepsTheExponent) {
  // With an empty body, the one exponent byte and 256 modulus bytes are appended by hand, so the
  // writer must reproduce every byte, the two zero dwords included.
  Bytes blob = cngBlob(BCRYPT_RSAPUBLIC_MAGIC, 2048, 1, 256, 0);
  blob.push_back(0x03);
  for (int i = 0; i < 256; ++i) blob.push_back(static_cast<uint8_t>(0x90 + i));
  auto parsed = provider::parseCngRsaPublicBlob(blob.data(), blob.size());
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->bits, 2048u);
  EXPECT_EQ(parsed->exponent, Bytes{0x03});
  EXPECT_EQ(provider::writeCngRsaPublicBlob(*parsed), blob);
}

TEST(KeyBlobs, LegacyBlobModulusIsReversed) {
  // The legacy modulus is little-endian: bytes 0..127 as stored come out big-endian as 127..0, and
  // the dword exponent 65537 comes out as its minimal big-endian form 01 00 01.
  Bytes blob = capiBlob(BCRYPT_RSAPUBLIC_MAGIC, 1024, 0);
  for (int i = 0; i < 128; ++i) blob.push_back(static_cast<uint8_t>(i));
  auto parsed = provider::parseCapiRsaPublicBlob(blob.data(), blob.size());
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->modulus.front(), 127);
  EXPECT_EQ(parsed->modulus.back(), 0);
  EXPECT_EQ(parsed->exponent, (Bytes{0x01, 0x00, 0x01}));
  Bytes written;
  ASSERT_TRUE(provider::writeCapiRsaPublicBlob(*parsed, written));
  EXPECT_EQ(written, blob);
}

}  // namespace

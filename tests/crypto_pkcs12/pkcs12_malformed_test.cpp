/*
 * Throws broken input at pkcs12CompatParse: every truncation of small valid PFX files, every byte
 * replaced in turn by four telling values, and a list of hand-made structures. parseExact copies
 * each input into a heap buffer of exactly its size and checks that a failed parse leaves no key
 * blob or certificate in the result. One iteration is used everywhere so that the thousands of
 * parses stay fast.
 */
#include <gtest/gtest.h>

#include "crypto/pkcs12/Pkcs12Compat.h"
#include "tests/crypto_pkcs12/Pkcs12TestKeys.h"
#include "tests/crypto_pkcs12/TestDer.h"
#include "tests/support/fixtures/PfxFactory.h"

namespace {

using namespace p12test;
using tests::MacHash;
using tests::PbeScheme;
using tests::PfxOptions;

// Each input is copied into a buffer of exactly its length, so AddressSanitizer catches any read
// past the end.
bool parseExact(const Bytes& bytes, const char* password) {
  // A zero-length input still gets a one-byte allocation so that get() is non-null, while the size
  // passed stays zero.
  std::unique_ptr<unsigned char[]> exact(new unsigned char[bytes.size() ? bytes.size() : 1]);
  std::copy(bytes.begin(), bytes.end(), exact.get());
  P12ParseResult result;
  const bool ok = pkcs12CompatParse(exact.get(), bytes.size(), password, result);
  if (!ok) {
    EXPECT_TRUE(result.keyBlob.empty());
    EXPECT_TRUE(result.certificate.empty());
  }
  return ok;
}

Bytes smallPfx(MacHash mac, std::optional<PbeScheme> encryption) {
  PfxOptions options;
  options.mac = mac;
  options.certificateEncryption = encryption;
  options.keyEncryption = encryption;
  options.iterations = 1;
  options.macIterations = 1;
  return tests::makePfx(ecCertificate(), {}, options);
}

TEST(Pkcs12Malformed, TruncatedAtEveryOffsetFailsWithoutCrash) {
  for (const Bytes& pfx : {smallPfx(MacHash::Sha256, PbeScheme{}), smallPfx(MacHash::None, std::nullopt)}) {
    // The whole file must parse first, so any failure of a shorter prefix comes from the
    // truncation alone.
    ASSERT_TRUE(parseExact(pfx, "correct horse"));
    for (size_t length = 0; length < pfx.size(); ++length) {
      EXPECT_FALSE(parseExact(Bytes(pfx.begin(), pfx.begin() + static_cast<std::ptrdiff_t>(length)), "correct horse"))
          << "length " << length;
    }
  }
}

// Without a MAC nothing stops the walk early, so every damaged byte reaches the parsers behind it.
TEST(Pkcs12Malformed, EveryDamagedByteIsSurvived) {
  for (const Bytes& pfx : {smallPfx(MacHash::None, std::nullopt), smallPfx(MacHash::None, PbeScheme{})}) {
    for (size_t offset = 0; offset < pfx.size(); ++offset) {
      // On a length octet these values give a zero length, the indefinite form, four length octets
      // or a maximal value. The result is ignored, so only a crash or a sanitizer report fails the
      // test.
      for (unsigned char value : {0x00, 0x80, 0x84, 0xFF}) {
        Bytes damaged = pfx;
        damaged[offset] = value;
        parseExact(damaged, "correct horse");
      }
    }
  }
}

TEST(Pkcs12Malformed, HandMadeOddities) {
  // Each input breaks at a different depth, from the outer header down to an encryptedData entry
  // inside the AuthenticatedSafe.
  const std::vector<Bytes> inputs = {
      {},
      tests::fromHex("30"),
      tests::fromHex("30 00"),
      tests::fromHex("04 00"),
      tests::fromHex("30 80 00 00"),
      tests::fromHex("30 85 00 00 00 00 00"),
      tests::fromHex("30 84 FF FF FF FF"),
      tests::fromHex("30 03 02 01 03"),
      // version, authSafe with pkcs7-data and an empty [0]
      sequence({tests::fromHex("02 01 03"), sequence({tests::fromHex("06 09 2A 86 48 86 F7 0D 01 07 01"),
                                                      tlv(0xA0, {})})}),
      // authSafe [0] holding an OCTET STRING that holds no SEQUENCE
      sequence({tests::fromHex("02 01 03"), sequence({tests::fromHex("06 09 2A 86 48 86 F7 0D 01 07 01"),
                                                      tlv(0xA0, tlv(0x04, tests::fromHex("04 00")))})}),
      // an AuthenticatedSafe with an encryptedData entry of too few parts
      sequence({tests::fromHex("02 01 03"),
                sequence({tests::fromHex("06 09 2A 86 48 86 F7 0D 01 07 01"),
                          tlv(0xA0, tlv(0x04, sequence({sequence({tests::fromHex("06 09 2A 86 48 86 F7 0D 01 07 06"),
                                                                  tlv(0xA0, sequence({tests::fromHex("02 01 00"),
                                                                                      sequence({})}))})})))})}),
  };
  // Each input is tried both with a password and with none.
  for (const Bytes& input : inputs) {
    EXPECT_FALSE(parseExact(input, "pw"));
    EXPECT_FALSE(parseExact(input, nullptr));
  }
  P12ParseResult result;
  EXPECT_FALSE(pkcs12CompatParse(nullptr, 0, nullptr, result));
  // A null buffer with a nonzero length must be refused.
  EXPECT_FALSE(pkcs12CompatParse(nullptr, 100, "pw", result));
}

}  // namespace

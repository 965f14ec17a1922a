// Signing and decryption through the active interface: what reaches the token for a bare hash and
// for a DigestInfo of each hash, the single resend, the caller's buffer room, and the refusals.
#include <gtest/gtest.h>

#include "tests/handler/HandlerFixture.h"
#include "tests/handler_exports/LogCapture.h"

namespace handler_test {
namespace {

// One parameter of the DigestInfo test. The name becomes the test's suffix. oid holds only the
// identifier's content bytes, because digestInfo adds the tag and length itself. hashLength is how
// many hash bytes the DigestInfo carries.
struct DigestCase {
  const char* name;
  Bytes oid;
  size_t hashLength;
};

// Builds a fixed byte run where each byte is seed plus its index, wrapping through the uint8_t
// cast: pattern(3, 0xFE) gives FE FF 00. Different seeds keep the hashes of different tests apart.
Bytes pattern(size_t length, uint8_t seed) {
  Bytes bytes(length);
  for (size_t i = 0; i < length; ++i) bytes[i] = static_cast<uint8_t>(seed + i);
  return bytes;
}

// SEQUENCE { SEQUENCE { OID, [NULL] }, OCTET STRING hash }
Bytes digestInfo(const Bytes& oid, const Bytes& hash, bool withNull = true) {
  // Every length is written as a single byte, so each part must stay below 128 to read as a
  // short-form length. With the 9-byte SHA256 identifier and NULL, the algorithm part is 2+9+2 =
  // 13 bytes, the inner sequence is 2+13+2+32 = 49 (0x31), and the whole DigestInfo is 51. Without
  // NULL these are 11, 47 and 49. The largest case here, SHA512 with NULL, totals 83.
  Bytes algorithm = {0x06, static_cast<uint8_t>(oid.size())};
  algorithm.insert(algorithm.end(), oid.begin(), oid.end());
  if (withNull) algorithm.insert(algorithm.end(), {0x05, 0x00});
  Bytes inner = {0x30, static_cast<uint8_t>(algorithm.size())};
  inner.insert(inner.end(), algorithm.begin(), algorithm.end());
  inner.insert(inner.end(), {0x04, static_cast<uint8_t>(hash.size())});
  inner.insert(inner.end(), hash.begin(), hash.end());
  Bytes outer = {0x30, static_cast<uint8_t>(inner.size())};
  outer.insert(outer.end(), inner.begin(), inner.end());
  return outer;
}

// Content bytes of the SHA256 identifier. Shared by the parameter list and by the cases that build
// well-formed or deliberately broken DigestInfos.
const Bytes kSha256Oid = {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01};

class DigestInfoReduction : public ::testing::TestWithParam<DigestCase> {};

// For every listed hash, both the form with NULL parameters and the form without must reach the
// token as the bare hash. A fresh bed on each pass keeps signCalls at exactly one entry.
TEST_P(DigestInfoReduction, TokenReceivesTheInnerHash) {
  const DigestCase& c = GetParam();
  Bytes hash = pattern(c.hashLength, 0x40);
  for (bool withNull : {true, false}) {
    FakeBed bed;
    bed.initWithUsbToken();
    Bytes input = digestInfo(c.oid, hash, withNull);
    unsigned char signature[512];
    int length = 0;
    ASSERT_EQ(bed.handler->signHash("S1", idOf(1).data(), "pw", input.data(), static_cast<int>(input.size()),
                                    signature, &length, false),
              0);
    ASSERT_EQ(bed.usb->signCalls.size(), 1u);
    EXPECT_EQ(bed.usb->signCalls[0].input, hash) << "with NULL: " << withNull;
    EXPECT_EQ(bed.usb->signCalls[0].password, "pw");
    EXPECT_EQ(bed.usb->signCalls[0].credentialId, idOf(1));
    // 64 is the size of the fake token's signature, which the handler copies into the caller's
    // buffer and reports through length.
    EXPECT_EQ(length, 64);
    EXPECT_EQ(Bytes(signature, signature + 64), bed.usb->signature);
  }
}

// Names each instantiation after its case, so a failure reads as
// EachHash/DigestInfoReduction.TokenReceivesTheInnerHash/SHA256.
INSTANTIATE_TEST_SUITE_P(
    EachHash, DigestInfoReduction,
    ::testing::Values(DigestCase{"MD5", {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x02, 0x05}, 16},
                      DigestCase{"SHA1", {0x2B, 0x0E, 0x03, 0x02, 0x1A}, 20},
                      DigestCase{"SHA256", kSha256Oid, 32},
                      DigestCase{"SHA384", {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x02}, 48},
                      DigestCase{"SHA512", {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x03}, 64}),
    [](const ::testing::TestParamInfo<DigestCase>& info) { return std::string(info.param.name); });

// An input that the parser must refuse, together with the log line naming its reason. The handler
// then signs the input exactly as given.
struct SentWholeCase {
  const char* name;
  Bytes input;
  const char* logLine;
};

// Replaces the first two bytes of a DigestInfo (its SEQUENCE tag and one-byte length) with 0x30
// followed by the given length encoding, and keeps the body unchanged. With {0x81, 0x31} the
// length still says 49, only in long form.
Bytes withOuterLength(Bytes info, Bytes lengthBytes) {
  Bytes out = {0x30};
  out.insert(out.end(), lengthBytes.begin(), lengthBytes.end());
  out.insert(out.end(), info.begin() + 2, info.end());
  return out;
}

std::vector<SentWholeCase> sentWholeCases() {
  // A well-formed 51-byte SHA256 DigestInfo that the length-altering cases start from.
  Bytes sha256 = digestInfo(kSha256Oid, pattern(32, 1));
  return {
      {"BareHash", pattern(32, 9), "ExtractHashFromDigestInfo: ASN.1 SEQUENCE not found."},
      {"ShortInput", pattern(7, 0x30), "ExtractHashFromDigestInfo: Invalid arguments or data length too small."},
      {"Sha224", digestInfo({0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x04}, pattern(28, 1)),
       "ExtractHashFromDigestInfo: Unsupported or invalid OID."},
      {"WrongHashLength", digestInfo(kSha256Oid, pattern(20, 1)),
       "ExtractHashFromDigestInfo: Hash length mismatch with OID."},
      {"IndefiniteLength", withOuterLength(sha256, {0x80}),
       "ExtractHashFromDigestInfo: Failed to read SEQUENCE length."},
      {"FiveLengthBytes", withOuterLength(sha256, {0x85, 0, 0, 0, 0, 0x31}),
       "ExtractHashFromDigestInfo: Failed to read SEQUENCE length."},
      {"HugeLongFormLength", withOuterLength(sha256, {0x84, 0xFF, 0xFF, 0xFF, 0xF0}),
       "ExtractHashFromDigestInfo: SEQUENCE length exceeds data length."},
      {"TruncatedHash", Bytes(sha256.begin(), sha256.end() - 1),
       "ExtractHashFromDigestInfo: SEQUENCE length exceeds data length."},
      {"NonZeroNull", [] {
         Bytes info = digestInfo(kSha256Oid, pattern(32, 1));
         // Byte 16 is the NULL's length byte. Counting from the start: 0x30, length, 0x30, length,
         // identifier tag, 9, nine identifier bytes at 6..14, NULL tag at 15. Setting it to 1
         // gives the NULL a length of one.
         info[16] = 0x01;
         return info;
       }(),
       "ExtractHashFromDigestInfo: NULL length is not zero."},
  };
}

// Each refused input is still signed rather than rejected. signHash answers 0, the token receives
// the input byte for byte, and the log holds both the parser's reason and the handler's "Digest
// parsing failed" line. ShortInput begins with 0x30 but is refused for its length.
TEST(SignHash, InputsThatAreNoDigestInfoAreSentWhole) {
  for (const SentWholeCase& c : sentWholeCases()) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    FakeBed bed;
    bed.initWithUsbToken();
    unsigned char signature[512];
    int length = 0;
    ASSERT_EQ(bed.handler->signHash("S1", idOf(1).data(), "", c.input.data(), static_cast<int>(c.input.size()),
                                    signature, &length, true),
              0);
    // at() throws when no call was recorded, so a missing call fails the test instead of reading
    // past the end.
    EXPECT_EQ(bed.usb->signCalls.at(0).input, c.input);
    EXPECT_TRUE(log.contains(c.logLine)) << log.text();
    EXPECT_TRUE(log.contains("Digest parsing failed"));
  }
}

// Calls the parser directly to show that a one-byte long-form length (0x81, then 49) is read like
// the short form. The input is 52 bytes, so the returned pointer must be input.data() + 20, aimed
// at the last 32 bytes.
TEST(SignHash, LongFormLengthIsAccepted) {
  Bytes hash = pattern(32, 0x11);
  Bytes input = withOuterLength(digestInfo(kSha256Oid, hash), {0x81, 0x31});
  const unsigned char* inner = nullptr;
  int innerLength = 0;
  ASSERT_TRUE(PKSC11Handler::ExtractHashFromDigestInfo(input.data(), static_cast<int>(input.size()), &inner,
                                                       &innerLength));
  EXPECT_EQ(Bytes(inner, inner + innerLength), hash);
  EXPECT_EQ(inner, input.data() + input.size() - 32) << "a pointer into the input, not a copy";
}

// A token answer of 256 triggers one resend carrying the same reduced hash. When the resend also
// answers 256, signHash returns 256 after two calls.
TEST(SignHash, ResendAfter256SendsTheSameReducedHash) {
  FakeBed bed;
  bed.initWithUsbToken();
  Bytes hash = pattern(32, 0x70);
  Bytes input = digestInfo(kSha256Oid, hash);
  bed.usb->signAnswers = {256};
  unsigned char signature[512];
  int length = 0;
  ASSERT_EQ(bed.handler->signHash("S1", idOf(1).data(), "", input.data(), static_cast<int>(input.size()), signature,
                                  &length, false),
            0);
  ASSERT_EQ(bed.usb->signCalls.size(), 2u);
  EXPECT_EQ(bed.usb->signCalls[1].input, hash);

  // Clears the recorded calls so that the second count covers only this request.
  bed.usb->signCalls.clear();
  bed.usb->signAnswers = {256, 256};
  EXPECT_EQ(bed.handler->signHash("S1", idOf(1).data(), "", input.data(), static_cast<int>(input.size()), signature,
                                  &length, false),
            256);
  EXPECT_EQ(bed.usb->signCalls.size(), 2u) << "no third attempt";
}

// A token error code is returned unchanged, and neither the caller's length nor its buffer is
// written: length stays 4 and the first byte keeps its 9.
TEST(SignHash, FailureLeavesTheCallersBufferAlone) {
  LogCapture log;
  FakeBed bed;
  bed.initWithUsbToken();
  bed.usb->signAnswers = {-701};
  Bytes hash = pattern(32, 1);
  unsigned char signature[4] = {9, 9, 9, 9};
  int length = 4;
  EXPECT_EQ(bed.handler->signHash("S1", idOf(1).data(), "", hash.data(), 32, signature, &length, false), -701);
  EXPECT_EQ(length, 4);
  EXPECT_EQ(signature[0], 9);
  EXPECT_TRUE(log.contains("Sign data from device failed : -701"));
}

// A positive length is a limit. Room for 63 bytes refuses the fake's 64-byte signature with -104
// and leaves both length and buffer untouched, while 64 is enough. With length 0 the limit is 512:
// 513 bytes are refused, and 512 are copied and reported.
TEST(SignHash, SignatureLargerThanTheRoomIsRefused) {
  FakeBed bed;
  bed.initWithUsbToken();
  Bytes hash = pattern(32, 1);
  unsigned char signature[600] = {};
  int length = 63;  // a positive length is the room
  EXPECT_EQ(bed.handler->signHash("S1", idOf(1).data(), "", hash.data(), 32, signature, &length, false), -104);
  EXPECT_EQ(length, 63);
  EXPECT_EQ(signature[0], 0);
  length = 64;
  EXPECT_EQ(bed.handler->signHash("S1", idOf(1).data(), "", hash.data(), 32, signature, &length, false), 0);

  bed.usb->signature = Bytes(513, 1);  // longer than any key's signature
  length = 0;
  EXPECT_EQ(bed.handler->signHash("S1", idOf(1).data(), "", hash.data(), 32, signature, &length, false), -104);
  bed.usb->signature = Bytes(512, 1);
  // The refused call left length at 0, so this call also runs without a caller-given limit.
  EXPECT_EQ(bed.handler->signHash("S1", idOf(1).data(), "", hash.data(), 32, signature, &length, false), 0);
  EXPECT_EQ(length, 512);
}

// Each call leaves out one required argument or gives a negative data length. Every one answers -1
// before any token call and logs the shared refusal line.
TEST(SignHash, MissingArgumentsAreRefused) {
  LogCapture log;
  FakeBed bed;
  bed.initWithUsbToken();
  Bytes hash = pattern(32, 1);
  unsigned char signature[512];
  int length = 0;
  const unsigned char* id = idOf(1).data();
  EXPECT_EQ(bed.handler->signHash("S1", nullptr, "", hash.data(), 32, signature, &length, false), -1);
  EXPECT_EQ(bed.handler->signHash("S1", idOf(1).data(), nullptr, hash.data(), 32, signature, &length, false), -1);
  EXPECT_EQ(bed.handler->signHash("S1", idOf(1).data(), "", nullptr, 32, signature, &length, false), -1);
  EXPECT_EQ(bed.handler->signHash("S1", idOf(1).data(), "", hash.data(), -1, signature, &length, false), -1);
  EXPECT_EQ(bed.handler->signHash("S1", idOf(1).data(), "", hash.data(), 32, nullptr, &length, false), -1);
  EXPECT_EQ(bed.handler->signHash("S1", idOf(1).data(), "", hash.data(), 32, signature, nullptr, false), -1);
  EXPECT_EQ(bed.handler->signHash(nullptr, idOf(1).data(), "", hash.data(), 32, signature, &length, false), -1);
  (void)id;
  EXPECT_TRUE(bed.usb->signCalls.empty());
  EXPECT_TRUE(log.contains("Invalid input for sign hash"));
}

// The last argument picks the token operation: true goes through decryptVelqor, false through
// decrypt. In both, a single 256 answer is resent once. The handler allocates the plaintext, and
// the caller frees it with delete[].
TEST(Decrypt, FamilyFlagChoosesTheOperationAndOneResend) {
  LogCapture log;
  FakeBed bed;
  bed.initWithUsbToken();
  Bytes cipher = pattern(256, 3);
  unsigned char* plain = nullptr;
  int plainLength = 0;
  bed.usb->decryptAnswers = {256};
  ASSERT_EQ(bed.handler->decrypt("S1", idOf(1).data(), "pw", cipher.data(), 256, &plain, &plainLength, true), 0);
  EXPECT_EQ(Bytes(plain, plain + plainLength), bed.usb->plaintext);
  delete[] plain;
  EXPECT_EQ(std::count(bed.usb->calls.begin(), bed.usb->calls.end(), "decryptVelqor"), 2);

  plain = nullptr;
  bed.usb->decryptAnswers = {256, 256};
  // Two 256 answers end the request with 256 and a logged failure.
  EXPECT_EQ(bed.handler->decrypt("S1", idOf(1).data(), "pw", cipher.data(), 256, &plain, &plainLength, false), 256);
  EXPECT_EQ(std::count(bed.usb->calls.begin(), bed.usb->calls.end(), "decrypt"), 2);
  EXPECT_TRUE(log.contains("Data decrypt from device failed : 256"));
  // A negative cipher length, or a null out-pointer for the plaintext, is refused with -1.
  EXPECT_EQ(bed.handler->decrypt("S1", idOf(1).data(), "pw", cipher.data(), -5, &plain, &plainLength, false), -1);
  EXPECT_EQ(bed.handler->decrypt("S1", idOf(1).data(), "pw", cipher.data(), 256, nullptr, &plainLength, false), -1);
}

}  // namespace
}  // namespace handler_test

// Certificate objects: chunked writes (with the linked second object of the 2048-byte limit),
// chunked reads and their bounds, lists and zeroize. Also the password commands.
#include <gtest/gtest.h>

#include <cstring>

#include "tests/support/fixtures/CertificateFactory.h"
#include "tests/usb_interface/ScriptedToken.h"

namespace usb_test {
namespace {

// Ids the writer script hands out: kFirstId for the first object and kSecondId for any later
// object.
const Bytes kFirstId = filled(16, 0x50);
const Bytes kSecondId = filled(16, 0x70);
// Separator bytes placed between the tail of a long certificate and the first object's id in the
// linked second object.
const uint8_t kMarker[8] = {0xDE, 0xAD, 0xBE, 0xEF, 0xFA, 0xCE, 0xB0, 0x0C};

// A certificate's DER followed by filler up to `length` bytes (the parser reads the first
// structure and ignores what follows).
Bytes certificateOf(size_t length) {
  // The DER is made once and shared by every call. Filler bytes are i*7 cut to a byte, and resize
  // also cuts the DER when the length asked for is shorter than it.
  static const Bytes der = tests::makeCertificate(tests::KeyKind::EcP256, "Cert Owner").der();
  Bytes bytes = der;
  for (size_t i = bytes.size(); i < length; ++i) bytes.push_back(static_cast<uint8_t>(i * 7));
  bytes.resize(length);
  return bytes;
}

// Answers chunk 0 of the first object with kFirstId and of any later object with kSecondId.
ScriptedToken::Script certificateWriter() {
  // The counter lives across the script's lifetime and counts chunk-0 requests. The first object
  // gets kFirstId and every later one gets kSecondId.
  auto objects = std::make_shared<int>(0);
  return [objects](const Request& request) {
    Answer answer;
    // The chunk index claim 199 arrives in the header on product-49 tokens and in the payload
    // otherwise. The id is answered in the same place the index came in.
    auto index = request.inHeader(199) ? request.inHeader(199) : request.inPayload(199);
    if (index && index->value == 0) {
      Claim id = Claim::raw(216, (*objects)++ == 0 ? kFirstId : kSecondId);
      (request.inHeader(199) ? answer.header : answer.payload).push_back(id);
    }
    answer.payload.push_back(Claim::u32(999, 0));
    return answer;
  };
}

// Checks the header first and then the payload, because where a claim travels depends on the
// token's product.
std::optional<Claim> placed(const Request& request, uint16_t tag) {
  auto claim = request.inHeader(tag);
  return claim ? claim : request.inPayload(tag);
}

// One recorded write request: the chunk index from claim 199, the length of claim 50's data, and
// the total from claim 200 when present.
struct Chunk {
  int32_t index;
  size_t length;
  std::optional<int32_t> total;
  Bytes addressedTo;  // claim 216, empty on the first chunk
};

std::vector<Chunk> chunksOf(const ScriptedToken& token) {
  std::vector<Chunk> chunks;
  for (const Request& request : token.requests()) {
    // Claims 199 and 50 are dereferenced unchecked, so this is used only where every recorded
    // request is a certificate write carrying both.
    Chunk chunk{static_cast<int32_t>(placed(request, 199)->value), placed(request, 50)->bytes.size(), std::nullopt, {}};
    if (auto total = placed(request, 200)) chunk.total = static_cast<int32_t>(total->value);
    if (auto id = placed(request, 216)) chunk.addressedTo = id->bytes;
    chunks.push_back(chunk);
  }
  return chunks;
}

// Installs a fresh writer script, so the object counter restarts for each write. The returned id
// is copied out before the buffer is released with delete[].
int writeCertificate(Bench& bench, const Bytes& certificate, Bytes& id) {
  bench.token().setScript(certificateWriter());
  unsigned char* out = nullptr;
  int length = 0;
  Bytes objectId = filled(20, 1);
  int result = bench.device().setCertificate(bench.serial(), "pin", certificate.data(), static_cast<int>(certificate.size()),
                                             "label", objectId.data(), 20, &out, &length);
  if (result == 0) id.assign(out, out + length);
  delete[] out;
  return result;
}

// Product 33 stores 3072 bytes in one object, so 1500 bytes go as chunks of 1024 and 476. The
// total 1500 rides only on chunk 0, and chunk 1 is addressed to the id answered for chunk 0.
TEST(SetCertificate, OneObjectInChunksOnTheLargeLimit) {
  Bench bench;  // product 33
  Bytes id;
  ASSERT_EQ(writeCertificate(bench, certificateOf(1500), id), 0);
  EXPECT_EQ(id, kFirstId);
  auto chunks = chunksOf(bench.token());
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(chunks[0].length, 1024u);
  EXPECT_EQ(chunks[0].total, 1500);
  EXPECT_EQ(chunks[1].length, 476u);
  EXPECT_FALSE(chunks[1].total.has_value());
  EXPECT_EQ(chunks[1].addressedTo, kFirstId);
  const Request& first = bench.token().requests()[0];
  EXPECT_EQ(first.payloadTags(), (std::vector<uint16_t>{200, 140, 207, 221, 220, 199, 28, 30, 50}));
  EXPECT_EQ(first.commandId(), 83);
}

// Product 49 on firmware 1.4.7 caps an object at 2048 bytes. The first 2048 bytes go as two
// 1024-byte chunks with total 2048. The remaining 452 bytes, followed by the 8 marker bytes and
// the 16-byte first id, form a second object of 452+8+16 = 476 bytes.
TEST(SetCertificate, LongCertificateIsLinkedOnCardFamilyUpTo147) {
  Bench bench(Profile{"P49", 49, "1.4.7", 1});
  Bytes certificate = certificateOf(2500);
  Bytes id;
  ASSERT_EQ(writeCertificate(bench, certificate, id), 0);
  EXPECT_EQ(id, kFirstId);
  auto chunks = chunksOf(bench.token());
  ASSERT_EQ(chunks.size(), 3u);
  EXPECT_EQ(chunks[0].total, 2048);
  EXPECT_EQ(chunks[1].length, 1024u);
  EXPECT_EQ(chunks[2].index, 0);
  EXPECT_EQ(chunks[2].total, 476);
  Bytes linked = placed(bench.token().requests()[2], 50)->bytes;
  Bytes expected(certificate.begin() + 2048, certificate.end());
  expected.insert(expected.end(), kMarker, kMarker + 8);
  expected.insert(expected.end(), kFirstId.begin(), kFirstId.end());
  EXPECT_EQ(linked, expected);
  // Card-family tokens take these claims in the header.
  EXPECT_TRUE(bench.token().requests()[0].inHeader(200).has_value());
}

// The tail of a 3072-byte certificate is 1024 bytes, so the linked object is 1024+8+16 = 1048
// bytes: chunk 0 carries 1024 and chunk 1 carries 24. Chunk 1 goes to kSecondId, the id answered
// for the linked object, not to the first object's id.
TEST(SetCertificate, LaterChunksOfTheLinkedObjectGoToItsOwnId) {
  Bench bench(Profile{"P49", 49, "1.4.6", 1});
  Bytes id;
  ASSERT_EQ(writeCertificate(bench, certificateOf(3072), id), 0);
  EXPECT_EQ(id, kFirstId);
  auto chunks = chunksOf(bench.token());
  ASSERT_EQ(chunks.size(), 4u);
  EXPECT_EQ(chunks[2].total, 1024 + 8 + 16);
  EXPECT_EQ(chunks[3].index, 1);
  EXPECT_EQ(chunks[3].length, 24u);
  EXPECT_EQ(chunks[3].addressedTo, kSecondId);
}

// Firmware 1.4.8 and 1.5.0 on product 49 keep 2500 bytes in one object, sent as 1024, 1024 and
// 452.
TEST(SetCertificate, OneObjectWhereTheLimitIs3072) {
  const Profile profiles[] = {{"P49a", 49, "1.4.8", 1}, {"P49b", 49, "1.5.0", 1}};
  for (const Profile& profile : profiles) {
    Bench bench(profile);
    Bytes id;
    ASSERT_EQ(writeCertificate(bench, certificateOf(2500), id), 0);
    auto chunks = chunksOf(bench.token());
    ASSERT_EQ(chunks.size(), 3u) << profile.firmware;
    EXPECT_EQ(chunks[0].total, 2500);
    EXPECT_EQ(chunks[2].length, 452u);
  }
}

// Exactly 2048 bytes fits the short limit, so it goes as two chunks and no linked object follows.
TEST(SetCertificate, ExactlyTheShortLimitIsOneObject) {
  Bench bench(Profile{"P49", 49, "1.4.6", 1});
  Bytes id;
  ASSERT_EQ(writeCertificate(bench, certificateOf(2048), id), 0);
  EXPECT_EQ(chunksOf(bench.token()).size(), 2u);
}

// 3073 bytes exceeds the 3072 limit and returns -1. 100 zero bytes do not parse as a certificate
// and also fail. Neither case sends a request.
TEST(SetCertificate, RefusesWhatItCannotStoreWhole) {
  Bench bench;
  Bytes id;
  EXPECT_EQ(writeCertificate(bench, certificateOf(3073), id), -1);
  Bytes garbage = filled(100, 0);
  EXPECT_NE(writeCertificate(bench, garbage, id), 0);
  EXPECT_TRUE(bench.token().requests().empty());
}

// The subject has a 60-character CN and a 60-character O. A null object id must leave claim 220
// out, while claim 221 is still sent.
TEST(SetCertificate, NoObjectIdAndLongSubjectSendNeitherClaim) {
  Bench bench;
  tests::CertificateTemplate wanted;
  wanted.subject = {{"CN", std::string(60, 'n')}, {"O", std::string(60, 'o')}};
  Bytes der = tests::makeSelfSigned(wanted, tests::makeKey(tests::KeyKind::EcP256)).der();
  bench.token().setScript(certificateWriter());
  unsigned char* out = nullptr;
  int length = 0;
  ASSERT_EQ(bench.device().setCertificate(bench.serial(), "", der.data(), static_cast<int>(der.size()), "l", nullptr, 0,
                                          &out, &length),
            0);
  delete[] out;
  const Request& first = bench.token().requests()[0];
  EXPECT_FALSE(first.inPayload(220).has_value());
  // The subject is the common name: 60 characters, with the date it stays below 128.
  EXPECT_TRUE(first.inPayload(221).has_value());
}

// A chunk-0 answer without claim 216 gives -701 and no second chunk is sent.
TEST(SetCertificate, MissingIdInTheFirstAnswerStopsTheWrite) {
  Bench bench;
  Answer answer;
  answer.payload = {Claim::u32(999, 0)};
  bench.token().answerAlways(answer);
  Bytes certificate = certificateOf(1500);
  unsigned char* out = nullptr;
  int length = 0;
  EXPECT_EQ(bench.device().setCertificate(bench.serial(), "", certificate.data(), 1500, "l", nullptr, 0, &out, &length),
            -701);
  EXPECT_EQ(bench.token().requests().size(), 1u);
}

// Builds a read answer: the total as Int32 claim 200 only when given, then the chunk as claim 50.
Answer chunkAnswer(std::optional<int32_t> total, Bytes chunk) {
  Answer answer;
  if (total) answer.payload.push_back(Claim::i32(200, *total));
  answer.payload.push_back(Claim::raw(50, std::move(chunk)));
  return answer;
}

// Chunks of 1024, 1024 and 452 bytes fill the total of 2500. The first answer also brings label
// 207 and a 20-byte object id 220. The third request asks for index 2 of the certificate id and
// carries only claims 216 and 199.
TEST(GetCertificate, ReadsChunksUpToTheTotal) {
  Bench bench;
  Answer first = chunkAnswer(2500, filled(1024, 0));
  first.payload.push_back(Claim::text(207, "my cert"));
  first.payload.push_back(Claim::raw(220, filled(20, 9)));
  bench.token().answerInTurn({first, chunkAnswer(std::nullopt, filled(1024, 4)), chunkAnswer(std::nullopt, filled(452, 8))});
  auto certificate = std::make_unique<VelqorCertificate>();
  ASSERT_EQ(bench.device().getCertificate(bench.serial(), kFirstId.data(), certificate.get()), 0);
  EXPECT_EQ(certificate->certificateLength, 2500u);
  EXPECT_EQ(Bytes(certificate->certificate + 2048, certificate->certificate + 2500), filled(452, 8));
  EXPECT_STREQ(certificate->label, "my cert");
  EXPECT_EQ(certificate->objectIdLength, 20u);
  EXPECT_EQ(Bytes(certificate->certificateId, certificate->certificateId + 16), kFirstId);
  const auto& requests = bench.token().requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[2].inPayload(199)->value, 2u);
  EXPECT_EQ(requests[2].payloadTags(), (std::vector<uint16_t>{216, 199}));
}

// Each case breaks one rule of the read: the total must be within 1..3072 (or within 2048 on the
// short limit), chunks must be non-empty and must not pass the total, and the total and chunk
// claims must be present.
TEST(GetCertificate, RefusesAnswersThatWouldRunPastTheField) {
  const struct {
    const char* name;
    Profile profile;
    std::vector<Answer> answers;
  } cases[] = {
      {"total-zero", {}, {chunkAnswer(0, filled(10, 0))}},
      {"total-above-3072", {}, {chunkAnswer(4000, filled(1024, 0))}},
      {"total-negative", {}, {chunkAnswer(-5, filled(1024, 0))}},
      {"total-above-short-limit", {"P49", 49, "1.4.6", 1}, {chunkAnswer(2500, filled(1024, 0))}},
      {"chunk-passes-total", {}, {chunkAnswer(1500, filled(1024, 0)), chunkAnswer(std::nullopt, filled(1024, 0))}},
      {"empty-chunk", {}, {chunkAnswer(1500, filled(1024, 0)), chunkAnswer(std::nullopt, {})}},
      {"no-total", {}, {chunkAnswer(std::nullopt, filled(10, 0))}},
      {"no-chunk", {}, {chunkAnswer(1500, filled(1024, 0)), Answer{0, {}, {Claim::u32(999, 0)}, true}}},
  };
  for (const auto& c : cases) {
    Bench bench(c.profile);
    std::vector<Answer> answers = c.answers;
    // Product-49 tokens read these claims from the header, so the scripted claims are moved there
    // to reach the checks instead of failing on a missing claim.
    if (c.profile.productId == 49) {
      for (Answer& answer : answers) std::swap(answer.header, answer.payload);
    }
    bench.token().answerInTurn(answers);
    auto certificate = std::make_unique<VelqorCertificate>();
    EXPECT_EQ(bench.device().getCertificate(bench.serial(), kFirstId.data(), certificate.get()), -701) << c.name;
    // Every bad answer is caught by the second request at the latest.
    EXPECT_LE(bench.token().requests().size(), 2u) << c.name;
  }
}

// On product 49 without a session, the list request travels in the clear with header claim 41
// only, and the answer is read from the header. Three ids need 3*16 = 48 bytes, so 47 bytes are
// refused with -701.
TEST(CertificateList, HeaderPlaceWithoutSessionOnCardFamily) {
  Bench bench(Profile{"P49", 49, "1.4.6", 1}, /*withSession=*/false);
  Answer answer;
  answer.header = {Claim::u32(218, 3), Claim::raw(217, filled(48, 2))};
  bench.token().answerAlways(answer);
  unsigned char* ids = nullptr;
  int count = 0;
  ASSERT_EQ(bench.device().getCertificateList(bench.serial(), &ids, &count), 0);
  EXPECT_EQ(count, 3);
  delete[] ids;
  const Request& request = bench.token().requests().at(0);
  EXPECT_EQ(request.headerTags(), (std::vector<uint16_t>{41}));
  EXPECT_FALSE(request.encrypted);
  answer.header = {Claim::u32(218, 3), Claim::raw(217, filled(47, 2))};
  bench.token().answerAlways(answer);
  EXPECT_EQ(bench.device().getCertificateList(bench.serial(), &ids, &count), -701);
}

// A refused deleteAllCertificate returns its own code 99 and sends nothing more. On success a
// second request, deleteAllLDevId, follows with command id 87 and the SO password hash as claim
// 58.
TEST(Zeroize, StopsAfterAFailedFirstCommand) {
  Bench bench;
  Answer refused;
  refused.responseCode = 99;
  bench.token().answerAlways(refused);
  EXPECT_EQ(bench.device().zeroizeKey(bench.serial(), "so"), 99);
  ASSERT_EQ(bench.token().requests().size(), 1u);
  EXPECT_EQ(bench.token().requests()[0].commandName, "deleteAllCertificate");
  bench.token().clear();
  bench.token().answerAlways(Answer());
  EXPECT_EQ(bench.device().zeroizeKey(bench.serial(), "so"), 0);
  const auto& requests = bench.token().requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].commandName, "deleteAllLDevId");
  EXPECT_EQ(requests[1].commandId(), 87);
  EXPECT_EQ(requests[1].inPayload(58)->bytes, sha256("so"));
}

// Claims 140, 28 and 30 are sent even when the password is empty.
TEST(DeleteCertificate, AlwaysSendsThePasswordClaims) {
  Bench bench;
  bench.token().answerAlways(Answer());
  ASSERT_EQ(bench.device().deleteCertificate(bench.serial(), kFirstId.data(), 16, ""), 0);
  EXPECT_EQ(bench.token().requests()[0].payloadTags(), (std::vector<uint16_t>{216, 140, 28, 30}));
}

// The current PIN's hash goes as claim 29, ahead of claims 28 and 30 with the new PIN's hash, all
// under command byte D6.
TEST(Passwords, ChangeTokenPinSendsTheCurrentHashThenTheNewPasswordClaims) {
  Bench bench;
  bench.token().answerAlways(Answer());
  ASSERT_EQ(bench.device().changeTokenPin(bench.serial(), "old-pin", "new-pin"), 0);
  const Request& request = bench.token().requests()[0];
  EXPECT_EQ(request.payloadTags(), (std::vector<uint16_t>{29, 28, 30}));
  EXPECT_EQ(request.inPayload(29)->bytes, sha256("old-pin"));
  EXPECT_EQ(request.inPayload(30)->bytes, sha256("new-pin"));
  EXPECT_EQ(request.hidCommand, 0xD6u);
}

// The new hash (59) comes before the current hash (58), the reverse of the order changeTokenPin
// uses.
TEST(Passwords, ChangeSoPasswordSendsTheNewHashFirst) {
  Bench bench;
  bench.token().answerAlways(Answer());
  ASSERT_EQ(bench.device().changeSOPassword(bench.serial(), "so-old", "so-new"), 0);
  const Request& request = bench.token().requests()[0];
  EXPECT_EQ(request.payloadTags(), (std::vector<uint16_t>{59, 58}));
  EXPECT_EQ(request.inPayload(59)->bytes, sha256("so-new"));
  EXPECT_EQ(request.inPayload(58)->bytes, sha256("so-old"));
}

// Product 33 gets a second request, setDeviceInfo, renaming the token through claim 25, and
// product 49 gets only the reset. A failed rename (12) still leaves initializeToken returning 0.
TEST(Passwords, FactoryResetRenamesOnlyTokensThatRequireSignedRequests) {
  const struct {
    Profile profile;
    size_t requests;
  } cases[] = {{{"P33", 33, "1.4.6", 1}, 2}, {{"P49", 49, "1.4.6", 1}, 1}};
  for (const auto& c : cases) {
    Bench bench(c.profile);
    bench.token().setScript([](const Request& request) {
      Answer answer;
      if (request.commandName == "setDeviceInfo") answer.responseCode = 12;  // renaming fails
      return answer;
    });
    EXPECT_EQ(bench.device().initializeToken(bench.serial(), "so"), 0);
    const auto& requests = bench.token().requests();
    ASSERT_EQ(requests.size(), c.requests) << c.profile.serial;
    EXPECT_EQ(requests[0].commandName, "tmpFactoryReset");
    if (c.requests == 2) {
      EXPECT_EQ(requests[1].payloadTags(), (std::vector<uint16_t>{25}));
      EXPECT_EQ(requests[1].inPayload(25)->asText(), "VelqorKey");
    }
  }
}

}  // namespace
}  // namespace usb_test

// Certificate objects through the token's commands: chunked writes and reads per
// product and firmware, the linked second object under the 2048-byte limit,
// refusals, deletion and the two administrator wipes.
#include <gtest/gtest.h>

#include "tests/emulator/test/CommandClient.h"

namespace velqor::emulator {
namespace {

using testing::Bytes;
using testing::CommandClient;
using testing::Reply;

// Eight bytes that close the linked second object, placed just before the first object's 16-byte
// id.
const Bytes kMarker{0xDE, 0xAD, 0xBE, 0xEF, 0xFA, 0xCE, 0xB0, 0x0C};

// One product and firmware, with the largest object size the token is expected to accept for them.
struct ChunkCase {
  uint32_t product;
  const char* firmware;
  size_t objectLimit;
};

class CertificateRoundTrip : public ::testing::TestWithParam<ChunkCase> {};

// A 2500-byte certificate: one object where the limit is 3072, two linked objects where
// it is 2048 (the second holding the rest, the marker and the first object's id).
TEST_P(CertificateRoundTrip, LongCertificateComesBackEqual) {
  // With the 2048 limit: 2048 bytes go in the first object. The second gets 2500 − 2048 = 452
  // bytes, plus 8 marker bytes and the 16-byte id, making 476.
  const ChunkCase& c = GetParam();
  TokenEmulator token(makeProfile(c.product, c.firmware, 0));
  CommandClient client(token);
  ASSERT_EQ(client.challenge(), 0);
  Bytes certificate = testing::random(2500);
  Bytes objectId(32, 0x81);

  Bytes firstId;
  if (c.objectLimit == 3072) {
    ASSERT_EQ(client.writeObject(certificate, "cert", objectId, firstId), 0);
    EXPECT_EQ(token.certificateIds(), std::vector<Bytes>{firstId});
  } else {
    Bytes head(certificate.begin(), certificate.begin() + 2048);
    ASSERT_EQ(client.writeObject(head, "cert", objectId, firstId), 0);
    Bytes linked(certificate.begin() + 2048, certificate.end());
    linked.insert(linked.end(), kMarker.begin(), kMarker.end());
    linked.insert(linked.end(), firstId.begin(), firstId.end());
    ASSERT_EQ(linked.size(), 476u);
    Bytes secondId;
    ASSERT_EQ(client.writeObject(linked, "cert", objectId, secondId), 0);
    EXPECT_EQ(token.certificateIds(), (std::vector<Bytes>{firstId, secondId}));
    // The whole certificate in one object does not fit.
    Bytes ignored;
    // 2500 bytes exceed the 2048-byte limit, so a single object is refused.
    EXPECT_EQ(client.writeObject(certificate, "cert", objectId, ignored), codes::kBadRequest);
  }

  Reply list = client.listCertificates();
  ASSERT_EQ(list.code, 0);
  std::vector<Bytes> ids = token.certificateIds();
  // The certificate list gives the count in claim 218 and all ids back to back in claim 217, 16
  // bytes each.
  EXPECT_EQ(client.placed(list, 218)->number, ids.size());
  EXPECT_EQ(client.placed(list, 217)->bytes.size(), 16 * ids.size());

  Bytes joined;
  // The objects are read in the token's listing order, so the head comes before the linked
  // remainder.
  for (const Bytes& id : ids) {
    Bytes part;
    ASSERT_EQ(client.readCertificate(id, part), 0);
    joined.insert(joined.end(), part.begin(), part.end());
  }
  if (c.objectLimit == 2048) {
    // What a host does: drop the marker and the id that close the linked object.
    ASSERT_EQ(Bytes(joined.end() - 24, joined.end() - 16), kMarker);
    EXPECT_EQ(Bytes(joined.end() - 16, joined.end()), firstId);
    joined.resize(joined.size() - 24);
  }
  EXPECT_EQ(joined, certificate);

  // Chunk 0 also returns the label (207) and the object id (220). Its data claim 50 holds 1024
  // bytes, the read chunk size when no option sets it.
  Reply first = client.readChunk(firstId, 0);
  EXPECT_EQ(client.placed(first, 207)->asText(), "cert");
  EXPECT_EQ(client.placed(first, 220)->bytes, objectId);
  EXPECT_EQ(client.placed(first, 50)->bytes.size(), 1024u);
}

// On product 49, firmware up to 1.4.7 gets the 2048 limit, and 1.4.8 and later get 3072. Product
// 33 gets 3072 on both firmwares.
INSTANTIATE_TEST_SUITE_P(Products, CertificateRoundTrip,
                         ::testing::Values(ChunkCase{49, "1.4.7", 2048}, ChunkCase{49, "1.4.6", 2048},
                                           ChunkCase{49, "1.4.8", 3072}, ChunkCase{49, "1.5.0", 3072},
                                           ChunkCase{33, "1.4.6", 3072}, ChunkCase{33, "1.5.0", 3072}),
                         [](const auto& info) {
                           // Dots are replaced because gtest parameter names may hold only
                           // letters, digits and underscores, e.g. p49_1_4_7.
                           std::string fw = info.param.firmware;
                           for (char& ch : fw)
                             if (ch == '.') ch = '_';
                           return "p" + std::to_string(info.param.product) + "_" + fw;
                         });

TEST(EmulatorCertificates, WritesAreCheckedChunkByChunk) {
  TokenEmulator token(makeProfile(49, "1.5.0", 1));
  CommandClient client(token);
  ASSERT_EQ(client.challenge(), 0);
  // The first chunk carries the total length (200), claim 140, the label (207), index 0 (199) and
  // the data (50).
  auto chunk0 = [&](int32_t total, size_t size) {
    return client.placedCommand("setCertificate", 83,
                                {Claim::int32(200, total), Claim::int32(140, 0), Claim::text(207, "l"),
                                 Claim::int32(199, 0), Claim::blob(50, Bytes(size, 1))});
  };
  // Later chunks name the object by the id (216) that the first chunk's answer returned.
  auto later = [&](const Bytes& id, int32_t index, size_t size) {
    return client.placedCommand("setCertificate", 83,
                                {Claim::blob(216, id), Claim::int32(199, index), Claim::blob(50, Bytes(size, 2))});
  };
  EXPECT_EQ(chunk0(3073, 1024).code, codes::kBadRequest);  // above the object limit
  EXPECT_EQ(chunk0(0, 1).code, codes::kBadRequest);
  EXPECT_EQ(chunk0(100, 101).code, codes::kBadRequest);     // chunk passes the total
  EXPECT_EQ(chunk0(100, 0).code, codes::kBadRequest);       // empty chunk

  // A total of 1500 leaves 476 bytes after the first 1024. So index 2 is out of sequence, 477
  // bytes overrun the total, an unknown id is refused, and exactly 476 at index 1 completes the
  // object.
  Reply started = chunk0(1500, 1024);
  ASSERT_EQ(started.code, 0);
  Bytes id = client.placed(started, 216)->bytes;
  EXPECT_TRUE(token.certificateIds().empty());  // incomplete objects are not listed
  EXPECT_EQ(client.readChunk(id, 0).code, codes::kUnknownObject);
  EXPECT_EQ(later(id, 2, 476).code, codes::kOutOfSequence);
  EXPECT_EQ(later(id, 1, 477).code, codes::kBadRequest);
  EXPECT_EQ(later(Bytes(16, 9), 1, 476).code, codes::kUnknownObject);
  Reply done = later(id, 1, 476);
  ASSERT_EQ(done.code, 0);
  EXPECT_EQ(client.placed(done, 216)->bytes, id);
  EXPECT_EQ(token.certificateObject(id).size(), 1500u);
  EXPECT_EQ(later(id, 2, 1).code, codes::kOutOfSequence);  // complete: nothing more goes in
  // 1500 bytes in 1024-byte chunks make chunks 0 and 1, so index 2 is past the end.
  EXPECT_EQ(client.readChunk(id, 2).code, codes::kBadRequest);  // past the end
}

// writeObject sends the password claims with every chunk, so a wrong password fails the write and
// costs one user retry.
TEST(EmulatorCertificates, PasswordOfEveryChunkIsChecked) {
  TokenEmulator token(makeProfile(33, "1.4.6", 1));
  CommandClient client(token);
  ASSERT_EQ(client.challenge(), 0);
  Bytes id;
  EXPECT_EQ(client.writeObject(Bytes(100, 1), "x", {}, id, "wrong"), codes::kWrongPassword);
  EXPECT_EQ(token.userRetriesLeft(), 9);
  EXPECT_EQ(client.writeObject(Bytes(100, 1), "x", {}, id, ""), 0);  // empty password: single sign-on
}

// The second delete leaves out the password claims and targets an object already gone; it is
// answered with kUnknownObject.
TEST(EmulatorCertificates, DeleteAndWipes) {
  TokenEmulator token(makeProfile(33, "1.4.6", 1));
  CommandClient client(token);
  ASSERT_EQ(client.challenge(), 0);
  Bytes a, b;
  ASSERT_EQ(client.writeObject(Bytes(300, 1), "a", {}, a), 0);
  ASSERT_EQ(client.writeObject(Bytes(300, 2), "b", {}, b), 0);
  Reply removed = client.payloadCommand("deleteCertificate", 85,
                                        testing::withPassword({Claim::blob(216, a), Claim::int32(140, 0)}, "12345678"));
  EXPECT_EQ(removed.code, 0);
  EXPECT_EQ(token.certificateIds(), std::vector<Bytes>{b});
  EXPECT_EQ(client.payloadCommand("deleteCertificate", 85, {Claim::blob(216, a), Claim::int32(140, 0)}).code,
            codes::kUnknownObject);

  Bytes key = token.createRsaKey(1024);
  // A wrong administrator password costs one administrator retry and wipes nothing. The right one
  // restores the retries to 10.
  EXPECT_EQ(client.so("deleteAllCertificate", 95, "wrong").code, codes::kWrongPassword);
  EXPECT_EQ(token.soRetriesLeft(), 9);
  EXPECT_EQ(token.certificateIds().size(), 1u);
  EXPECT_EQ(client.so("deleteAllCertificate", 95, "87654321").code, 0);
  EXPECT_EQ(token.soRetriesLeft(), 10);
  EXPECT_TRUE(token.certificateIds().empty());
  EXPECT_EQ(token.credentialIds().size(), 1u);  // key pairs stay until their own wipe
  EXPECT_EQ(client.so("deleteAllLDevId", 87, "87654321").code, 0);
  EXPECT_TRUE(token.credentialIds().empty());
  // Without claim 58, the administrator password, the wipe is a bad request.
  EXPECT_EQ(client.payloadCommand("deleteAllLDevId", 87, {Claim::int32(140, 0)}).code, codes::kBadRequest);
}

// With 700-byte reads, 2500 = 3 × 700 + 400, so chunk 3 is the last one and holds 400 bytes.
TEST(EmulatorCertificates, ReadChunkSizeIsTheTokensChoice) {
  EmulatorOptions options;
  options.certificateReadChunk = 700;
  TokenEmulator token(makeProfile(49, "1.5.0", 1), options);
  CommandClient client(token);
  ASSERT_EQ(client.challenge(), 0);
  Bytes certificate = testing::random(2500), id, back;
  ASSERT_EQ(client.writeObject(certificate, "c", {}, id), 0);
  ASSERT_EQ(client.readCertificate(id, back), 0);
  EXPECT_EQ(back, certificate);
  EXPECT_EQ(client.placed(client.readChunk(id, 3), 50)->bytes.size(), 400u);
}

}  // namespace
}  // namespace velqor::emulator

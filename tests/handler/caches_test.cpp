// The key-pair and certificate caches: both credential families merged, the token's own key left
// out, objects already cached not read again, objects gone dropped, ids renumbered, a certificate
// kept in two objects joined into one record, and lists read whole or not at all.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <string>
#include <thread>

#include "tests/handler/HandlerFixture.h"
#include "tests/handler_exports/LogCapture.h"

namespace handler_test {
namespace {

// Copies the first 16 bytes of each record's credentialId, the length idOf makes, so a cached list
// can be compared with expected ids in the order the cache holds them.
std::vector<Bytes> idsOf(const std::vector<VelqorKeyPair>& list) {
  std::vector<Bytes> ids;
  for (const VelqorKeyPair& record : list) ids.emplace_back(record.credentialId, record.credentialId + 16);
  return ids;
}

// Collects the numbers the handler gives each record. The tests expect them to run 1, 2, 3 and so
// on in list order, also after records have been dropped.
std::vector<uint32_t> numbersOf(const std::vector<VelqorKeyPair>& list) {
  std::vector<uint32_t> numbers;
  for (const VelqorKeyPair& record : list) numbers.push_back(record.id);
  return numbers;
}

// Builds the content of the second object of a certificate kept in two objects: the DER that did
// not fit, then a fixed 8-byte marker, then the 16-byte id of the object holding the first part.
// For a 2500-byte DER cut at 2048, the rest is 452 bytes, so the part is 452 + 8 + 16 = 476 bytes.
Bytes secondPart(const Bytes& rest, const Bytes& firstId) {
  Bytes part = rest;
  const uint8_t marker[8] = {0xDE, 0xAD, 0xBE, 0xEF, 0xFA, 0xCE, 0xB0, 0x0C};
  part.insert(part.end(), marker, marker + 8);
  part.insert(part.end(), firstId.begin(), firstId.end());
  return part;
}

// Byte i is seed + 7·i, kept modulo 256 by the cast, so seed 3 gives 3, 10, 17 and so on. A joined
// certificate is then checked byte for byte, and a piece put in the wrong place or cut short shows
// up.
Bytes patterned(size_t length, uint8_t seed) {
  Bytes bytes(length);
  for (size_t i = 0; i < length; ++i) bytes[i] = static_cast<uint8_t>(seed + i * 7);
  return bytes;
}

// Two ordinary keys and two own keys are on the token. The own key 0xAB matches the token's
// identityKeyId, so the expected list has three records: the ordinary ones first, then the other
// own key, numbered 1 to 3.
TEST(KeyPairCache, BothFamiliesMergedWithoutTheTokensOwnKey) {
  FakeBed bed;
  bed.initWithUsbToken();
  addKeyPair(*bed.usb, idOf(1), false);
  addKeyPair(*bed.usb, idOf(2), false);
  addKeyPair(*bed.usb, idOf(3), true);
  addKeyPair(*bed.usb, idOf(0xAB), true);  // the token's identity key
  bed.usb->deviceInfo["S1"].identityKeyId = "ABABABABABABABABABABABABABABABAB";
  ASSERT_EQ(bed.handler->initDevice("S1", false), 0);
  EXPECT_EQ(bed.handler->getDeviceInitStatus(), 1);
  const std::vector<VelqorKeyPair> list = bed.handler->getKeyPairList("S1");
  EXPECT_EQ(idsOf(list), (std::vector<Bytes>{idOf(1), idOf(2), idOf(3)}));
  EXPECT_EQ(numbersOf(list), (std::vector<uint32_t>{1, 2, 3}));
  EXPECT_FALSE(list[0].ownCredential);
  EXPECT_TRUE(list[2].ownCredential);
}

// getTokenInfo("S1") leaves S1's information cached. initDevice("S2") must still filter with S2's
// identity key, so key 2 is dropped and key 1 is kept, although key 1 matches S1's identity key.
TEST(KeyPairCache, IdentityKeyFilterUsesThisTokensInformation) {
  FakeBed bed;
  bed.prepareUsb = [](FakeDeviceInterface& device) {
    device.connected = {"S1", "S2"};
    device.deviceInfo["S1"].identityKeyId = "01010101010101010101010101010101";
    device.deviceInfo["S2"].identityKeyId = "02020202020202020202020202020202";
  };
  bed.handler->init(0, nullptr, 2);
  bed.handler->getTokenInfo("S1");  // the cached information is now S1's
  addKeyPair(*bed.usb, idOf(1), true);
  addKeyPair(*bed.usb, idOf(2), true);
  ASSERT_EQ(bed.handler->initDevice("S2", false), 0);
  EXPECT_EQ(idsOf(bed.handler->getKeyPairList("S2")), (std::vector<Bytes>{idOf(1)}));
}

// keyDetailReads counts every key-detail read in the fake. The second init may read only id 4, and
// after key 1 is dropped the remaining records are renumbered from 1.
TEST(KeyPairCache, CachedObjectsAreNotReadAgainAndLostOnesAreDropped) {
  FakeBed bed;
  bed.initWithUsbToken();
  for (uint8_t i = 1; i <= 3; ++i) addKeyPair(*bed.usb, idOf(i), false);
  bed.handler->initDevice("S1", false);
  EXPECT_EQ(bed.usb->keyDetailReads, 3);
  // Only the list loses the id; keyPairs still holds the record. So the drop must come from the
  // list no longer naming it.
  bed.usb->ordinaryIds.erase(bed.usb->ordinaryIds.begin());  // the token lost key 1
  addKeyPair(*bed.usb, idOf(4), false);
  bed.handler->initDevice("S1", false);
  EXPECT_EQ(bed.usb->keyDetailReads, 4) << "only the new key is read";
  const std::vector<VelqorKeyPair> list = bed.handler->getKeyPairList("S1");
  EXPECT_EQ(idsOf(list), (std::vector<Bytes>{idOf(2), idOf(3), idOf(4)}));
  EXPECT_EQ(numbersOf(list), (std::vector<uint32_t>{1, 2, 3}));
}

// One 256 is answered by sending the list again, and that second call finds the queue empty and so
// gets 0. Two 256 in a row make initDevice return 256 and log the failure with the code.
TEST(KeyPairCache, ListResentOnceAfter256) {
  LogCapture log;
  FakeBed bed;
  bed.initWithUsbToken();
  addKeyPair(*bed.usb, idOf(1), false);
  bed.usb->credentialListAnswers = {256};
  bed.handler->initDevice("S1", false);
  EXPECT_EQ(bed.handler->getKeyPairList("S1").size(), 1u);

  bed.usb->credentialListAnswers = {256, 256};
  EXPECT_EQ(bed.handler->initDevice("S1", false), 256) << "a second 256 is a failed list";
  EXPECT_TRUE(log.contains("Get credential list from device failed : 256"));
}

// -700 and 69 come back as they are; two 256 give 256; a 256 followed by 40 gives the resend's 40.
// In every case the status becomes -1, and both caches keep what the first init read.
TEST(KeyPairCache, AListTheTokenCouldNotGiveFailsInitDeviceAndKeepsTheCache) {
  struct Case {
    std::vector<int> answers;
    int expected;
  } cases[] = {{{-700}, -700}, {{69}, 69}, {{256, 256}, 256}, {{256, 40}, 40}};
  for (const Case& c : cases) {
    FakeBed bed;
    bed.initWithUsbToken();
    addKeyPair(*bed.usb, idOf(1), false);
    addCertificate(*bed.usb, idOf(0x30), Bytes(50, 5));
    ASSERT_EQ(bed.handler->initDevice("S1", true), 0);
    // The answers are queued only after the first init, so that init saw empty queues and got 0
    // for each list.
    bed.usb->credentialListAnswers.assign(c.answers.begin(), c.answers.end());
    EXPECT_EQ(bed.handler->initDevice("S1", true), c.expected);
    EXPECT_EQ(bed.handler->getDeviceInitStatus(), -1);
    EXPECT_EQ(idsOf(bed.handler->getKeyPairList("S1")), (std::vector<Bytes>{idOf(1)})) << "never an empty list";
    EXPECT_EQ(bed.handler->getCertificateList("S1").size(), 1u);
  }
}

TEST(KeyPairCache, TheCardsNoEntriesAnswersAreEmptyListsNotFailures) {
  // The card interface answers a list with nothing in it with -204 (keys) or -205 (certificates).
  FakeBed bed;
  bed.initWithUsbToken();
  addKeyPair(*bed.usb, idOf(1), false);
  addCertificate(*bed.usb, idOf(0x30), Bytes(50, 5));
  ASSERT_EQ(bed.handler->initDevice("S1", true), 0);
  // After a full init these answers replace both lists with empty ones, and initDevice still
  // returns 0 with status 1.
  bed.usb->credentialListAnswers = {-204};
  bed.usb->certificateListAnswers = {-205};
  EXPECT_EQ(bed.handler->initDevice("S1", true), 0);
  EXPECT_EQ(bed.handler->getDeviceInitStatus(), 1);
  EXPECT_TRUE(bed.handler->getKeyPairList("S1").empty());
  EXPECT_TRUE(bed.handler->getCertificateList("S1").empty());
}

// Every read of a list and of each object it names: a renewed session is resent once, and any
// read the token does not give whole fails initDevice with its code and leaves both caches as
// they were.
enum class Read { OrdinaryList, KeyDetails, OwnList, OwnKeyDetails, CertificateList, Certificate, SecondPart };

struct FailedReadCase {
  const char* name;
  Read read;
  std::vector<int> answers;
  int expected;
};

// Points the scripted answers at the read under test. Lists have their own queues; object reads
// are keyed by the id of an object added after the first init: 2 ordinary, 4 own, 0x13 a
// certificate. SecondPart falls through to 0x11, the object holding the second part. References
// into a std::map stay valid when later entries are inserted.
std::deque<int>& answersFor(FakeDeviceInterface& token, Read read) {
  switch (read) {
    case Read::OrdinaryList: return token.credentialListAnswers;
    case Read::KeyDetails: return token.objectAnswers[idOf(2)];
    case Read::OwnList: return token.ownListAnswers;
    case Read::OwnKeyDetails: return token.objectAnswers[idOf(4)];
    case Read::CertificateList: return token.certificateListAnswers;
    case Read::Certificate: return token.objectAnswers[idOf(0x13)];
    case Read::SecondPart: break;
  }
  return token.objectAnswers[idOf(0x11)];
}

// rotateLists changes the order of each list call, so the ids are sorted before they are compared.
std::vector<Bytes> sortedIdsOf(const std::vector<VelqorKeyPair>& list) {
  std::vector<Bytes> ids = idsOf(list);
  std::sort(ids.begin(), ids.end());
  return ids;
}

// Each of seven reads meets five outcomes. A single 256 is resent and succeeds. 256, 256 gives
// 256. 256 then -700 gives the resend's -700. 69 and -701 fail at once.
TEST(ListReads, EachReadIsResentOnceAfterARenewalAndAnyOtherFailureFailsInitDeviceKeepingTheCaches) {
  const Read reads[] = {Read::OrdinaryList, Read::KeyDetails, Read::OwnList, Read::OwnKeyDetails,
                        Read::CertificateList, Read::Certificate, Read::SecondPart};
  const struct {
    std::vector<int> answers;
    int expected;
  } outcomes[] = {{{256}, 0}, {{256, 256}, 256}, {{256, -700}, -700}, {{69}, 69}, {{-701}, -701}};
  // Objects 0x12 and 0x11 hold the first 2048 bytes and the remaining 452 of this DER. The second
  // part names 0x12, and it is added first.
  const Bytes der = patterned(2500, 3);
  for (Read read : reads) {
    for (const auto& outcome : outcomes) {
      SCOPED_TRACE("read " + std::to_string(static_cast<int>(read)) + ", first answer " +
                   std::to_string(outcome.answers.front()) + ", answers " + std::to_string(outcome.answers.size()));
      LogCapture log;
      FakeBed bed;
      bed.initWithUsbToken();
      bed.usb->rotateLists = true;
      addKeyPair(*bed.usb, idOf(1), false);
      addKeyPair(*bed.usb, idOf(3), true);
      addCertificate(*bed.usb, idOf(0x10), Bytes(100, 1));
      // This init fills the caches the failing cases must leave as they were: keys 1 and 3 and one
      // 100-byte certificate.
      ASSERT_EQ(bed.handler->initDevice("S1", true), 0);
      // New on the token since: a key of each family, a certificate and one kept in two objects.
      addKeyPair(*bed.usb, idOf(2), false);
      addKeyPair(*bed.usb, idOf(4), true);
      addCertificate(*bed.usb, idOf(0x13), Bytes(300, 4));
      addCertificate(*bed.usb, idOf(0x11), secondPart(Bytes(der.begin() + 2048, der.end()), idOf(0x12)));
      addCertificate(*bed.usb, idOf(0x12), Bytes(der.begin(), der.begin() + 2048));
      std::deque<int>& answers = answersFor(*bed.usb, read);
      answers.assign(outcome.answers.begin(), outcome.answers.end());

      EXPECT_EQ(bed.handler->initDevice("S1", true), outcome.expected);
      // A leftover answer would mean the handler stopped before this read or did not resend it.
      EXPECT_TRUE(answers.empty()) << "every scripted answer was asked for";
      const std::vector<VelqorKeyPair> keys = bed.handler->getKeyPairList("S1");
      const std::vector<VelqorCertificate> certificates = bed.handler->getCertificateList("S1");
      if (outcome.expected == 0) {
        EXPECT_EQ(bed.handler->getDeviceInitStatus(), 1);
        EXPECT_EQ(sortedIdsOf(keys), (std::vector<Bytes>{idOf(1), idOf(2), idOf(3), idOf(4)}));
        // The numbers must run 1 to 4 whatever order the rotated lists gave.
        EXPECT_EQ(numbersOf(keys), (std::vector<uint32_t>{1, 2, 3, 4}));
        EXPECT_EQ(certificates.size(), 3u);
        // Counts records as long as the whole DER. Exactly one is expected among three
        // certificates (0x10, 0x13 and the joined pair), so the parts are neither left apart nor
        // joined twice.
        uint32_t joined = 0;
        for (const VelqorCertificate& certificate : certificates) {
          if (certificate.certificateLength == der.size()) {
            EXPECT_EQ(Bytes(certificate.certificate, certificate.certificate + der.size()), der);
            ++joined;
          }
        }
        EXPECT_EQ(joined, 1u) << "the split certificate is one whole record";
      } else {
        EXPECT_EQ(bed.handler->getDeviceInitStatus(), -1);
        EXPECT_EQ(sortedIdsOf(keys), (std::vector<Bytes>{idOf(1), idOf(3)})) << "the caches are as they were";
        EXPECT_EQ(certificates.size(), 1u);
        if (!certificates.empty()) {
          EXPECT_EQ(certificates[0].certificateLength, 100u);
        }
        // The failure log lines end in " : " and the code, as the list messages checked elsewhere
        // do.
        EXPECT_TRUE(log.contains(" : " + std::to_string(outcome.expected)));
      }
    }
  }
}

// The card path has no own family: its interface answers that list with -1 without asking the
// chip, which is no failed read.
TEST(ListReads, TheCardPathHasNoOwnFamilyToRead) {
  FakeBed bed;
  bed.prepareCard = [](FakeDeviceInterface& device) {
    device.connected = {"C1"};
    device.ownListAnswers = {-1, -1};
  };
  ASSERT_EQ(bed.handler->init(0, nullptr, 2), 0);
  addKeyPair(*bed.card, idOf(1), false);
  EXPECT_EQ(bed.handler->initDevice("C1", true), 0);
  EXPECT_EQ(idsOf(bed.handler->getKeyPairList("C1")), (std::vector<Bytes>{idOf(1)}));
}

// addKeypairToMap appends a key the token holds with the next number and takes the own flag into
// ownCredential. Removing key 5 leaves key 6 with number 2, with no renumbering. After
// deInitDevice the list is empty, and the call with a null output and an id the token lacks is
// expected to answer 3.
TEST(KeyPairCache, EmptyTokenKeepsAnEntryAndDeInitDropsIt) {
  FakeBed bed;
  bed.initWithUsbToken();
  bed.handler->initDevice("S1", true);
  EXPECT_TRUE(bed.handler->getKeyPairList("S1").empty());
  addKeyPair(*bed.usb, idOf(5), false);
  VelqorKeyPair added;
  ASSERT_EQ(bed.handler->addKeypairToMap("S1", idOf(5).data(), &added, false), 0);
  EXPECT_EQ(added.id, 1u);
  addKeyPair(*bed.usb, idOf(6), true);
  ASSERT_EQ(bed.handler->addKeypairToMap("S1", idOf(6).data(), &added, true), 0);
  EXPECT_EQ(added.id, 2u);
  EXPECT_TRUE(added.ownCredential);
  bed.handler->removeKeyPairFromMap("S1", idOf(5).data());
  EXPECT_EQ(numbersOf(bed.handler->getKeyPairList("S1")), (std::vector<uint32_t>{2}));
  bed.handler->deInitDevice("S1");
  EXPECT_TRUE(bed.handler->getKeyPairList("S1").empty());
  EXPECT_EQ(bed.handler->addKeypairToMap("S1", idOf(7).data(), nullptr, false), 3);
}

// getKeyPairList hands back a reference to a copy belonging to the calling thread. Clearing it
// leaves the cache alone, and the next call fills the copy again.
TEST(KeyPairCache, GettersHandOutASnapshotThatNoOneElseChanges) {
  FakeBed bed;
  bed.initWithUsbToken();
  addKeyPair(*bed.usb, idOf(1), false);
  bed.handler->initDevice("S1", false);
  std::vector<VelqorKeyPair>& mine = bed.handler->getKeyPairList("S1");
  ASSERT_EQ(mine.size(), 1u);
  mine.clear();  // writing through the reference leaves the cache alone
  EXPECT_EQ(bed.handler->getKeyPairList("S1").size(), 1u);

  // The held reference is taken before the other thread re-reads the token with a second key. That
  // re-read must not reach this thread's copy.
  std::vector<VelqorKeyPair>& held = bed.handler->getKeyPairList("S1");
  std::thread other([&] {
    addKeyPair(*bed.usb, idOf(2), false);
    bed.handler->initDevice("S1", false);
    EXPECT_EQ(bed.handler->getKeyPairList("S1").size(), 2u);
  });
  other.join();
  EXPECT_EQ(held.size(), 1u) << "another thread's re-read does not change this thread's list";
}

// A host's thread pool asks from ever new threads: the copies of the threads that have ended are
// let go.
TEST(KeyPairCache, SnapshotsOfEndedThreadsAreLetGo) {
  // A hundred short-lived threads each take copies of both lists. snapshotThreadCount must stay at
  // 17 or below, so the copies of ended threads cannot pile up to 100.
  FakeBed bed;
  bed.initWithUsbToken();
  addKeyPair(*bed.usb, idOf(1), false);
  bed.handler->initDevice("S1", false);
  for (int i = 0; i < 100; ++i) {
    std::thread pooled([&] {
      EXPECT_EQ(bed.handler->getKeyPairList("S1").size(), 1u);
      EXPECT_TRUE(bed.handler->getAesKeyList("S1").empty());
    });
    pooled.join();
  }
  EXPECT_EQ(bed.handler->getKeyPairList("S1").size(), 1u);
  EXPECT_LE(bed.handler->snapshotThreadCount(), 17u);
}

// The second part is listed before its first part. The second round checks that the cached joined
// record keeps its 2500 bytes, its number 2 and the second part's id 0x11 instead of being split
// again.
TEST(CertificateCache, SplitCertificateIsJoinedOnceAndStaysJoined) {
  FakeBed bed;
  bed.initWithUsbToken();
  Bytes der = patterned(2500, 3);
  Bytes first(der.begin(), der.begin() + 2048);
  Bytes rest(der.begin() + 2048, der.end());
  addCertificate(*bed.usb, idOf(0x10), Bytes(100, 1));
  addCertificate(*bed.usb, idOf(0x11), secondPart(rest, idOf(0x12)));  // listed before its first part
  addCertificate(*bed.usb, idOf(0x12), first);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    ASSERT_EQ(bed.handler->initDevice("S1", true), 0);
    const std::vector<VelqorCertificate> list = bed.handler->getCertificateList("S1");
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].certificateLength, 100u);
    EXPECT_EQ(list[1].certificateLength, 2500u);
    EXPECT_EQ(Bytes(list[1].certificate, list[1].certificate + 2500), der);
    EXPECT_EQ(list[1].secondPartIdLength, 16u);
    EXPECT_EQ(Bytes(list[1].secondPartId, list[1].secondPartId + 16), idOf(0x11));
    EXPECT_EQ(list[1].id, 2u);
  }
}

// 0x20 has no second part. The second part naming 0x21 carries a 1025-byte remainder, which the
// test expects to be refused. So all three objects stay separate records, and 0x21's record has no
// second-part id.
TEST(CertificateCache, FirstPartWithoutItsSecondOrWithTooLongASecondStaysAsItIs) {
  FakeBed bed;
  bed.initWithUsbToken();
  addCertificate(*bed.usb, idOf(0x20), patterned(2048, 1));
  addCertificate(*bed.usb, idOf(0x21), patterned(2048, 2));
  addCertificate(*bed.usb, idOf(0x22), secondPart(patterned(1025, 9), idOf(0x21)));
  bed.handler->initDevice("S1", true);
  const std::vector<VelqorCertificate> list = bed.handler->getCertificateList("S1");
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].certificateLength, 2048u);
  EXPECT_EQ(list[1].certificateLength, 2048u);
  EXPECT_EQ(list[1].secondPartIdLength, 0u);
}

// Without the certificate flag, initDevice empties the certificate list, and the flag reads it
// again. A list answered 256 then -700 fails with -700 and keeps the list already cached.
TEST(CertificateCache, WithoutTheFlagTheListIsEmptiedAndAFailedListFailsInitDevice) {
  LogCapture log;
  FakeBed bed;
  bed.initWithUsbToken();
  addCertificate(*bed.usb, idOf(0x30), Bytes(50, 5));
  bed.handler->initDevice("S1", true);
  EXPECT_EQ(bed.handler->getCertificateList("S1").size(), 1u);
  bed.handler->initDevice("S1", false);
  EXPECT_TRUE(bed.handler->getCertificateList("S1").empty());
  bed.handler->initDevice("S1", true);
  bed.usb->certificateListAnswers = {256, -700};
  EXPECT_EQ(bed.handler->initDevice("S1", true), -700);
  EXPECT_EQ(bed.handler->getCertificateList("S1").size(), 1u) << "the unread list is no empty list";
  EXPECT_TRUE(log.contains("Get certificate list from device failed : -700"));
}

}  // namespace
}  // namespace handler_test

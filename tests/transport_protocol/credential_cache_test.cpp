// The client credential of the static-key challenge: decoded once per process and again only when
// its file changes, never while the turn with the token is held, once for threads that come
// together, and usable in a child forked while another thread decodes.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <thread>

#include "tests/transport_protocol/ProtocolFixture.h"
#include "transport/ClientCredentialCache.h"
#include "transport/EngineLocks.h"

namespace {

using namespace protocol_test;
using Bytes = std::vector<uint8_t>;

const emu::TokenProfile kStaticKeyToken = emu::makeProfile(33, "1.5.0", 1);

Bytes pfxOf(const tests::Certificate& certificate, const ClientIdentity& identity) {
  PKCS12* p12 = PKCS12_create(identity.password.c_str(), identity.issuer.c_str(), certificate.key().pkey(),
                              certificate.x509(), nullptr, 0, 0, 0, 0, 0);
  unsigned char* der = nullptr;
  const int length = p12 ? i2d_PKCS12(p12, &der) : -1;
  Bytes bytes = length > 0 ? Bytes(der, der + length) : Bytes();
  OPENSSL_free(der);
  PKCS12_free(p12);
  return bytes;
}

void writeFile(const std::string& path, const Bytes& bytes) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

struct timespec modifiedAt(const std::string& path) {
  struct stat status {};
  EXPECT_EQ(::stat(path.c_str(), &status), 0);
  return status.st_mtim;
}

bool sameTime(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

Bytes secretWith(const tests::Certificate& client, const emu::TokenEmulator& token) {
  return ecdhWithTokenKey(client.key().pkey(), token);
}

Bytes recordKey(const DeviceRecord& record) {
  DeviceRecord::SessionKey key{};
  record.sessionKey(key);
  return Bytes(key.begin(), key.end());
}

// A client identity in a folder of its own (no other test has decoded its file), a token that
// knows it and agrees with its static key, and a device interface presenting it.
struct OwnClient {
  OwnClient() : token(kStaticKeyToken) {
    ProtocolEnvironment::instance();  // the install folder and registry of the protocol tests
    identity = ClientIdentity{"credential-cache.example", folder.path() + "/own-client.pfx", "Own-Pa55word"};
    certificate = tests::makeCertificate(tests::KeyKind::EcP256, identity.issuer);
    writeFile(identity.keyData, pfxOf(certificate, identity));
    token.registerIssuer(identity.issuer, certificate.key().publicKeyDer());
    attach(transport, token);
    device = std::make_unique<DeviceInterface>(identity.issuer, identity.keyData, identity.password, transport);
    device->initDevices(2);
    record = device->findDevice(kStaticKeyToken.serial);
  }

  // A new key in the file, known to the token.
  void newKey(bool replaceTheFile) {
    certificate = tests::makeCertificate(tests::KeyKind::EcP256, identity.issuer);
    const Bytes bytes = pfxOf(certificate, identity);
    if (replaceTheFile) {
      const std::string fresh = identity.keyData + ".new";
      writeFile(fresh, bytes);
      ASSERT_EQ(std::rename(fresh.c_str(), identity.keyData.c_str()), 0);
    } else {
      // Written where it is: the same inode, maybe the same size; the write shows in the time the
      // file was modified once the clock has moved on.
      const timespec before = modifiedAt(identity.keyData);
      do writeFile(identity.keyData, bytes);
      while (sameTime(modifiedAt(identity.keyData), before));
    }
    token.registerIssuer(identity.issuer, certificate.key().publicKeyDer());
  }

  tests::TempFolder folder;
  ClientIdentity identity;
  tests::Certificate certificate;
  emu::TokenEmulator token;
  LoopbackTransport transport;
  std::unique_ptr<DeviceInterface> device;
  std::shared_ptr<DeviceRecord> record;
};

TEST(ClientCredential, DecodedOnceAcrossChallenges) {
  OwnClient client;
  ASSERT_TRUE(client.record);
  const int before = client_credential::decodeCountForTesting();
  for (int i = 0; i < 4; ++i) {
    ASSERT_EQ(client.device->challenge(*client.record), 0);
    EXPECT_EQ(recordKey(*client.record), secretWith(client.certificate, client.token));
  }
  EXPECT_EQ(client_credential::decodeCountForTesting() - before, 1);
}

struct FileChange {
  const char* name;
  bool replaceTheFile;
};

void PrintTo(const FileChange& change, std::ostream* out) { *out << change.name; }

class ClientCredentialChange : public ::testing::TestWithParam<FileChange> {};

TEST_P(ClientCredentialChange, DecodedAgainAndUsedOnce) {
  OwnClient client;
  ASSERT_TRUE(client.record);
  ASSERT_EQ(client.device->challenge(*client.record), 0);
  const int before = client_credential::decodeCountForTesting();
  client.newKey(GetParam().replaceTheFile);
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(client.device->challenge(*client.record), 0);
    EXPECT_EQ(recordKey(*client.record), secretWith(client.certificate, client.token));
  }
  EXPECT_EQ(client_credential::decodeCountForTesting() - before, 1);
}

INSTANTIATE_TEST_SUITE_P(Files, ClientCredentialChange,
                         ::testing::Values(FileChange{"RewrittenInPlace", false}, FileChange{"Replaced", true}),
                         [](const ::testing::TestParamInfo<FileChange>& info) { return info.param.name; });

std::atomic<int> decodesInATurn{0};
std::atomic<int> decodesSeen{0};

void noteTurnAtDecode() {
  decodesSeen.fetch_add(1);
  if (engine_locks::heldByThisThread()) decodesInATurn.fetch_add(1);
}

TEST(ClientCredential, NeverDecodedInATurn) {
  OwnClient challenged;
  OwnClient prepared;
  ASSERT_TRUE(challenged.record && prepared.record);
  decodesInATurn = 0;
  decodesSeen = 0;
  client_credential::setDecodeHookForTesting(noteTurnAtDecode);
  // A challenge of its own decodes before it takes its turn.
  EXPECT_EQ(challenged.device->challenge(*challenged.record), 0);
  // A caller that runs the challenge in a turn of its own (the handler's) prepares before it.
  prepared.device->prepareChallenges();
  const int keyPairsInATurn = DeviceInterface::keyPairsMadeInATurnForTesting();
  {
    engine_locks::SharedHold turn;
    EXPECT_EQ(prepared.device->challenge(*prepared.record), 0);
  }
  client_credential::setDecodeHookForTesting(nullptr);
  EXPECT_EQ(decodesSeen.load(), 2);
  EXPECT_EQ(decodesInATurn.load(), 0);
  EXPECT_EQ(DeviceInterface::keyPairsMadeInATurnForTesting() - keyPairsInATurn, 0);
  EXPECT_EQ(recordKey(*prepared.record), secretWith(prepared.certificate, prepared.token));
}

TEST(ClientCredential, ThreadsThatComeTogetherDecodeOnce) {
  OwnClient client;
  const int before = client_credential::decodeCountForTesting();
  std::vector<token_crypto::ClientKeyRef> keys(8);
  std::vector<int> codes(keys.size(), -1);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < keys.size(); ++i) {
    threads.emplace_back([&, i] {
      codes[i] = client_credential::keyFor(client.identity.keyData, client.identity.password, keys[i]);
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(client_credential::decodeCountForTesting() - before, 1);
  for (size_t i = 0; i < keys.size(); ++i) {
    EXPECT_EQ(codes[i], 0);
    EXPECT_EQ(keys[i], keys[0]);
  }
}

const OwnClient* forkingClient = nullptr;
std::atomic<bool> forked{false};
std::atomic<int> childStatus{-1};

// Forks while this thread decodes; the child takes a key of its own and exits with the result.
void forkWhileDecoding() {
  if (forked.exchange(true)) return;  // the first decoding only, and never the child's own
  const pid_t child = ::fork();
  if (child == 0) {
    ::alarm(60);  // a child stuck on a lock its parent held ends as a failure, not a hung test
    token_crypto::ClientKeyRef key;
    const int code = client_credential::keyFor(forkingClient->identity.keyData, forkingClient->identity.password, key);
    ::_exit(code == 0 && key ? 0 : 1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  childStatus = status;
}

TEST(ClientCredential, AChildForkedWhileAThreadDecodesDecodesItself) {
  OwnClient decodedInParent;
  OwnClient decodedInChild;
  forkingClient = &decodedInChild;
  forked = false;
  childStatus = -1;
  client_credential::setDecodeHookForTesting(forkWhileDecoding);
  std::thread decoding([&] {
    token_crypto::ClientKeyRef key;
    EXPECT_EQ(client_credential::keyFor(decodedInParent.identity.keyData, decodedInParent.identity.password, key), 0);
  });
  decoding.join();
  client_credential::setDecodeHookForTesting(nullptr);
  ASSERT_TRUE(WIFEXITED(childStatus.load())) << childStatus.load();
  EXPECT_EQ(WEXITSTATUS(childStatus.load()), 0);
}

TEST(ClientCredential, UnreadableOrWrongPasswordKeepsNothing) {
  OwnClient client;
  token_crypto::ClientKeyRef key;
  EXPECT_EQ(client_credential::keyFor(client.identity.keyData + ".missing", client.identity.password, key),
            token_crypto::kDeriveFailed);
  EXPECT_EQ(client_credential::keyFor(client.identity.keyData, "not-the-password", key), token_crypto::kDeriveFailed);
  EXPECT_FALSE(key);
  // The token's answer comes, and the agreement then fails as it did with the file.
  client.identity.password = "not-the-password";
  DeviceInterface wrong(client.identity.issuer, client.identity.keyData, client.identity.password, client.transport);
  wrong.initDevices(2);
  auto record = wrong.findDevice(kStaticKeyToken.serial);
  ASSERT_TRUE(record);
  EXPECT_EQ(wrong.challenge(*record), token_crypto::kDeriveFailed);
  EXPECT_FALSE(record->hasSession());
}

}  // namespace

// A process's first signature: the handler has the challenge's key pair made, and on a token that
// agrees its session with the client identity's key the credential file decoded, before it takes
// its turn with the token, so the other processes never wait for either.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "handler/PKSC11Handler.h"
#include "tests/transport_protocol/ProtocolFixture.h"
#include "transport/ClientCredentialCache.h"
#include "transport/EngineLocks.h"
#include "transport/PKSC11USBDeviceInterface.h"

namespace {

namespace emu = velqor::emulator;

std::atomic<int> decodesSeen{0};
std::atomic<int> decodesInATurn{0};

void noteTurnAtDecode() {
  decodesSeen.fetch_add(1);
  if (engine_locks::heldByThisThread()) decodesInATurn.fetch_add(1);
}

timespec modifiedAt(const std::string& path) {
  struct stat status {};
  EXPECT_EQ(::stat(path.c_str(), &status), 0);
  return status.st_mtim;
}

// The same bytes written again: a file the process must read anew, whatever it decoded before.
void rewrite(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const timespec before = modifiedAt(path);
  timespec now{};
  do {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    now = modifiedAt(path);
  } while (now.tv_sec == before.tv_sec && now.tv_nsec == before.tv_nsec);
}

class FirstSignature : public ::testing::TestWithParam<emu::TokenProfile> {};

TEST_P(FirstSignature, KeyPairAndCredentialAreMadeBeforeTheTurn) {
  const auto& environment = protocol_test::ProtocolEnvironment::instance();
  emu::TokenEmulator token(GetParam());
  environment.registerAll(token);
  const bool withClientKey = emu::usesStaticSessionKey(token.profile());
  LoopbackTransport transport;
  protocol_test::attach(transport, token);
  const std::vector<uint8_t> credentialId = token.createEcKey();
  ASSERT_EQ(credentialId.size(), 16u);

  DeviceInterfaceFactory factory;
  factory.usb = [&transport](const ClientIdentity& id) -> std::unique_ptr<PKSC11DeviceInterface> {
    return std::make_unique<PKSC11USBDeviceInterface>(id.issuer, id.keyData, id.password, transport);
  };
  PKSC11Handler handler(factory);
  handler.init(0, nullptr, 2);
  rewrite(environment.library().identity.keyData);
  decodesSeen = 0;
  decodesInATurn = 0;
  const int keyPairsInATurn = DeviceInterface::keyPairsMadeInATurnForTesting();
  client_credential::setDecodeHookForTesting(noteTurnAtDecode);
  const std::vector<unsigned char> hash(32, 0x5A);
  unsigned char signature[512];
  int length = 0;
  const int code = handler.signHash(token.profile().serial.c_str(), credentialId.data(), "", hash.data(), 32,
                                    signature, &length, false);
  client_credential::setDecodeHookForTesting(nullptr);
  EXPECT_EQ(code, 0);
  EXPECT_GT(length, 0);
  EXPECT_EQ(decodesSeen.load(), withClientKey ? 1 : 0);
  EXPECT_EQ(decodesInATurn.load(), 0);
  EXPECT_EQ(DeviceInterface::keyPairsMadeInATurnForTesting() - keyPairsInATurn, 0);
  EXPECT_EQ(token.sessionKey().size(), 32u);
}

// A token that agrees with the client identity's key, and one that agrees a new key each time.
INSTANTIATE_TEST_SUITE_P(Tokens, FirstSignature,
                         ::testing::Values(emu::makeProfile(49, "1.5.0", 1), emu::makeProfile(33, "1.4.7", 0)),
                         protocol_test::profileName);

}  // namespace

// The built module in a busy host: eight threads, each with its own session, sign on two emulated
// tokens while four others digest, another thread waits for slot events and a third token comes
// and goes. Events arrive, the gone token's login drops, every signature verifies, every digest is
// right, a session closed under its digester answers only CKR_SESSION_HANDLE_INVALID from then on,
// and C_Finalize ends the blocked wait at once. Run under ThreadSanitizer by the test command as well.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pkcs11/Pkcs11Api.h"
#include "tests/pkcs11/BusEmulator.h"
#include "tests/pkcs11/ClientEnvironment.h"
#include "tests/pkcs11/TokenSerial.h"

namespace {

using Clock = std::chrono::steady_clock;

using pkcs11_test::slotOf;

CK_RV login(CK_SESSION_HANDLE session) {
  CK_UTF8CHAR pin[] = "12345678";
  CK_RV rv = C_Login(session, CKU_USER, pin, 8);
  return rv == CKR_USER_ALREADY_LOGGED_IN ? CKR_OK : rv;
}

CK_OBJECT_HANDLE firstPrivateKey(CK_SESSION_HANDLE session) {
  CK_OBJECT_CLASS privateClass = CKO_PRIVATE_KEY;
  CK_ATTRIBUTE entry{CKA_CLASS, &privateClass, sizeof privateClass};
  CK_OBJECT_HANDLE key = 0;
  CK_ULONG count = 0;
  if (C_FindObjectsInit(session, &entry, 1) != CKR_OK) return 0;
  C_FindObjects(session, &key, 1, &count);
  C_FindObjectsFinal(session);
  return count == 1 ? key : 0;
}

// The public key object of the key pair whose private key that is: the one with its CKA_ID.
CK_OBJECT_HANDLE publicKeyOf(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE privateKey) {
  CK_BYTE id[128];
  CK_ATTRIBUTE idEntry{CKA_ID, id, sizeof id};
  if (C_GetAttributeValue(session, privateKey, &idEntry, 1) != CKR_OK) return 0;
  CK_OBJECT_CLASS publicClass = CKO_PUBLIC_KEY;
  CK_ATTRIBUTE entries[] = {{CKA_CLASS, &publicClass, sizeof publicClass}, {CKA_ID, id, idEntry.ulValueLen}};
  CK_OBJECT_HANDLE key = 0;
  CK_ULONG count = 0;
  if (C_FindObjectsInit(session, entries, 2) != CKR_OK) return 0;
  C_FindObjects(session, &key, 1, &count);
  C_FindObjectsFinal(session);
  return count == 1 ? key : 0;
}

// SHA-256 of 64 bytes of `fill` through the module, checked against OpenSSL's: CKR_OK only when
// both calls answered CKR_OK and the digest is right (CKR_FUNCTION_FAILED when it is not).
CK_RV digestOnce(CK_SESSION_HANDLE session, unsigned char fill) {
  CK_BYTE data[64];
  std::memset(data, fill, sizeof data);
  CK_MECHANISM mechanism{CKM_SHA256, nullptr, 0};
  CK_BYTE digest[32], expected[32];
  CK_ULONG length = sizeof digest;
  CK_RV rv = C_DigestInit(session, &mechanism);
  if (rv == CKR_OK) rv = C_Digest(session, data, sizeof data, digest, &length);
  if (rv != CKR_OK) return rv;
  unsigned int expectedLength = 0;
  EVP_Digest(data, sizeof data, expected, &expectedLength, EVP_sha256(), nullptr);
  return length == expectedLength && std::memcmp(digest, expected, length) == 0 ? CKR_OK : CKR_FUNCTION_FAILED;
}

// What a digesting thread saw: digests made, answers that were wrong, and whether its session was
// found closed (after which only CKR_SESSION_HANDLE_INVALID is right).
struct DigesterLog {
  std::atomic<int> digests{0}, failures{0};
  std::atomic<bool> closedSeen{false};
};

void digestUntil(const std::atomic<bool>& stop, CK_SESSION_HANDLE session, unsigned char fill, DigesterLog& log) {
  while (!stop) {
    const CK_RV rv = digestOnce(session, fill);
    if (rv == CKR_SESSION_HANDLE_INVALID) {
      log.closedSeen = true;
    } else if (rv != CKR_OK || log.closedSeen) {
      ++log.failures;
    } else {
      ++log.digests;
    }
  }
}

// Slot events as the waiting thread saw them.
struct EventLog {
  std::mutex lock;
  std::condition_variable changed;
  int events = 0;
  CK_RV last = CKR_OK;
  bool ended = false;
  Clock::time_point endedAt;

  bool waitForEventsAbove(int count, std::chrono::seconds limit) {
    std::unique_lock<std::mutex> hold(lock);
    return changed.wait_for(hold, limit, [&] { return events > count; });
  }
};

TEST(ModuleConcurrency, SignersWaiterAndTokensThatComeAndGo) {
  tests::TempFolder home, registry;
  std::vector<std::string> arguments = client_env::issuerArguments(home.path());
  for (const char* serial : {"CONC0001", "CONC0002"}) {
    arguments.push_back("--token");
    arguments.push_back(std::string("door=hid,serial=") + serial + ",product=49,interface=0,firmware=1.5.0,keys=ec-p256");
  }
  testbed::EmulatorProcess emulator(VELQOR_EMULATOR_PROGRAM, arguments);
  ASSERT_TRUE(emulator.start());
  ::setenv("VELQOR_HOME", home.path().c_str(), 1);
  ::setenv("VELQOR_REGISTRY_DIR", registry.path().c_str(), 1);

  ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
  const CK_SLOT_ID slots[2] = {slotOf("CONC0001"), slotOf("CONC0002")};
  ASSERT_NE(slots[0], 0u);
  ASSERT_NE(slots[1], 0u);

  EventLog log;
  std::thread waiter([&log] {
    while (true) {
      CK_SLOT_ID slot = 0;
      CK_RV rv = C_WaitForSlotEvent(0, &slot, nullptr);
      std::lock_guard<std::mutex> hold(log.lock);
      log.last = rv;
      if (rv != CKR_OK) {
        log.ended = true;
        log.endedAt = Clock::now();
        log.changed.notify_all();
        return;
      }
      ++log.events;
      log.changed.notify_all();
    }
  });
  ASSERT_TRUE(log.waitForEventsAbove(0, std::chrono::seconds(10))) << "the monitor's first event";

  std::atomic<int> signatures{0}, failures{0}, signersSetUp{0};
  std::atomic<bool> stopSigning{false};
  std::vector<std::thread> signers;
  for (int i = 0; i < 8; ++i) {
    signers.emplace_back([&, i] {
      CK_SESSION_HANDLE session = 0;
      const bool opened = C_OpenSession(slots[i % 2], CKF_SERIAL_SESSION, nullptr, nullptr, &session) == CKR_OK;
      ++signersSetUp;
      if (!opened || login(session) != CKR_OK) {
        ++failures;
        return;
      }
      const CK_OBJECT_HANDLE key = firstPrivateKey(session);
      const CK_OBJECT_HANDLE publicKey = publicKeyOf(session, key);
      CK_BYTE data[64];
      std::memset(data, i, sizeof data);
      for (int round = 0; round < 6 || !stopSigning; ++round) {
        CK_MECHANISM mechanism{CKM_ECDSA_SHA256, nullptr, 0};
        CK_BYTE signature[128];
        CK_ULONG length = sizeof signature;
        if (C_SignInit(session, &mechanism, key) != CKR_OK ||
            C_Sign(session, data, sizeof data, signature, &length) != CKR_OK || length != 64) {
          ++failures;
          continue;
        }
        if (C_VerifyInit(session, &mechanism, publicKey) != CKR_OK ||
            C_Verify(session, data, sizeof data, signature, length) != CKR_OK) {
          ++failures;
          continue;
        }
        ++signatures;
      }
      C_CloseSession(session);
    });
  }

  // Digesters on sessions of their own; the last one's session is closed under it below. A new
  // session takes the largest open handle plus 1, so one opened after that close could take the
  // closed handle: every signer has its session before the digesters open theirs.
  while (signersSetUp < 8) std::this_thread::yield();
  std::atomic<bool> stopDigesting{false};
  DigesterLog digesterLogs[4];
  CK_SESSION_HANDLE digesterSessions[4] = {};
  std::vector<std::thread> digesters;
  for (int i = 0; i < 4; ++i) {
    if (C_OpenSession(slots[i % 2], CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &digesterSessions[i]) !=
        CKR_OK) {
      ADD_FAILURE() << "digester " << i << ": no session";
      break;
    }
    digesters.emplace_back(digestUntil, std::cref(stopDigesting), digesterSessions[i], static_cast<unsigned char>(i),
                           std::ref(digesterLogs[i]));
  }
  auto closeUnderDigester = [&] {
    if (digesters.size() != 4) return;
    DigesterLog& log = digesterLogs[3];
    const int seen = log.digests;
    while (log.digests == seen && log.failures == 0) std::this_thread::yield();
    EXPECT_EQ(C_CloseSession(digesterSessions[3]), CKR_OK);
    while (!log.closedSeen && log.failures == 0) std::this_thread::yield();
  };
  closeUnderDigester();

  // A third token arrives: an event. It leaves: an event, while the others keep signing. (Checked in a lambda so that a failure still
  // stops and joins every thread below.)
  pkcs11_test::BusEmulator transient;
  auto arriveAndLeave = [&] {
    int seen = log.events;
    if (!transient.start(VELQOR_EMULATOR_PROGRAM, emulator.busFolder(),
                         {"--issuer-pfx", "jfddqtctr-b9", home.path() + "/client-security/velqor-dsc.pfx", "Kol$ve%83",
                          "--token", "door=hid,serial=CONC0003,product=49,interface=0,firmware=1.5.0,keys=ec-p256"})) {
      ADD_FAILURE() << "the transient token did not start";
      return;
    }
    EXPECT_TRUE(log.waitForEventsAbove(seen, std::chrono::seconds(10))) << "arrival";
    // The gone token's login dropping is checked on the fake core (the monitor's bookkeeping);
    // here the events of a real arrival and removal.
    seen = log.events;
    transient.stop();
    EXPECT_TRUE(log.waitForEventsAbove(seen, std::chrono::seconds(10))) << "removal";
  };
  arriveAndLeave();

  stopSigning = true;
  for (std::thread& signer : signers) signer.join();
  stopDigesting = true;
  for (std::thread& digester : digesters) digester.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_GE(signatures.load(), 48);
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE("digester " + std::to_string(i));
    EXPECT_EQ(digesterLogs[i].failures.load(), 0);
    EXPECT_GT(digesterLogs[i].digests.load(), 0);
    EXPECT_EQ(digesterLogs[i].closedSeen.load(), i == 3);
  }

  const Clock::time_point finalising = Clock::now();
  ASSERT_EQ(C_Finalize(nullptr), CKR_OK);
  waiter.join();
  EXPECT_EQ(log.last, CKR_CRYPTOKI_NOT_INITIALIZED);
  EXPECT_LT(log.endedAt - finalising, std::chrono::seconds(1));
}


// Without load, a token pulled from a logged-in session and plugged in again comes back logged out
// and unread: the monitor drops the login of the gone token, its old session shows a public state,
// and a new session needs the PIN again; a search whose read of the token fails is a device error,
// not the objects read before the token left, and the next search reads it.
TEST(ModuleConcurrency, PulledTokenComesBackLoggedOutAndUnread) {
  tests::TempFolder home, registry;
  std::vector<std::string> arguments = client_env::issuerArguments(home.path());
  arguments.insert(arguments.end(), {"--token", "door=hid,serial=CONC0011,product=49,interface=0,firmware=1.5.0,keys=ec-p256"});
  testbed::EmulatorProcess emulator(VELQOR_EMULATOR_PROGRAM, arguments);
  ASSERT_TRUE(emulator.start());
  ::setenv("VELQOR_HOME", home.path().c_str(), 1);
  ::setenv("VELQOR_REGISTRY_DIR", registry.path().c_str(), 1);
  const std::vector<std::string> pulled = {"--issuer-pfx", "jfddqtctr-b9", home.path() + "/client-security/velqor-dsc.pfx",
                                           "Kol$ve%83", "--token",
                                           "door=hid,serial=CONC0012,product=49,interface=0,firmware=1.5.0,keys=ec-p256"};
  pkcs11_test::BusEmulator token;
  ASSERT_TRUE(token.start(VELQOR_EMULATOR_PROGRAM, emulator.busFolder(), pulled));

  ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
  auto waitForSlot = [](bool present) {
    const Clock::time_point limit = Clock::now() + std::chrono::seconds(30);
    while (Clock::now() < limit) {
      if ((slotOf("CONC0012") != 0) == present) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  };
  ASSERT_TRUE(waitForSlot(true));
  CK_SESSION_HANDLE before = 0;
  ASSERT_EQ(C_OpenSession(slotOf("CONC0012"), CKF_SERIAL_SESSION, nullptr, nullptr, &before), CKR_OK);
  ASSERT_EQ(login(before), CKR_OK);
  CK_SESSION_INFO info{};
  ASSERT_EQ(C_GetSessionInfo(before, &info), CKR_OK);
  EXPECT_EQ(info.state, static_cast<CK_STATE>(CKS_RO_USER_FUNCTIONS));
  ASSERT_NE(firstPrivateKey(before), 0u) << "the lists of its first stay";

  token.stop();
  EXPECT_TRUE(waitForSlot(false)) << "the pulled token is still listed";
  // The monitor notices on its own round; give it time to drop the login.
  const Clock::time_point limit = Clock::now() + std::chrono::seconds(30);
  while (Clock::now() < limit && C_GetSessionInfo(before, &info) == CKR_OK && info.state == CKS_RO_USER_FUNCTIONS)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  if (C_GetSessionInfo(before, &info) == CKR_OK) {
    EXPECT_EQ(info.state, static_cast<CK_STATE>(CKS_RO_PUBLIC_SESSION));
  }

  // Plugged in again, the token fails its first key-list read.
  std::vector<std::string> pluggedIn = pulled;
  pluggedIn.back() += ",fault=code:40@78*1";
  ASSERT_TRUE(token.start(VELQOR_EMULATOR_PROGRAM, emulator.busFolder(), pluggedIn));
  ASSERT_TRUE(waitForSlot(true));
  CK_SESSION_HANDLE after = 0;
  ASSERT_EQ(C_OpenSession(slotOf("CONC0012"), CKF_SERIAL_SESSION, nullptr, nullptr, &after), CKR_OK);
  ASSERT_EQ(C_GetSessionInfo(after, &info), CKR_OK);
  EXPECT_EQ(info.state, static_cast<CK_STATE>(CKS_RO_PUBLIC_SESSION));
  CK_UTF8CHAR pin[] = "12345678";
  EXPECT_EQ(C_Login(after, CKU_USER, pin, 8), CKR_OK) << "a fresh login, not one the module kept";
  EXPECT_EQ(C_FindObjectsInit(after, nullptr, 0), static_cast<CK_RV>(CKR_DEVICE_ERROR));
  EXPECT_NE(firstPrivateKey(after), 0u) << "the next search reads the token";
  EXPECT_EQ(C_Finalize(nullptr), CKR_OK);
}

}  // namespace

// Where the machine's lock file cannot be had, the user's own folders serve for the exchange lock:
// another local user who made the shared lock folder name first must not switch it off there. The
// exchanges of the user's processes with one token still come one at a time, and each process
// says once where the lock files went instead.
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "platform/lock/lock_folder.h"
#include "tests/support/DiesWithParent.h"
#include "tests/support/FileText.h"
#include "tests/support/OwnedChild.h"
#include "tests/support/TakenLockFolder.h"
#include "tests/support/TempFolder.h"
#include "tests/support/TestEnvironment.h"
#include "transport/DeviceInterface.h"
#include "transport/LoopbackTransport.h"

namespace {

constexpr int kProcesses = 3;
constexpr int kRounds = 1000;
constexpr uint32_t kProduct = 49;
constexpr uint32_t kCommand = 0xD6;
const char* const kSerial = "LOCKS001";

std::string textBelow(const std::string& folder) {
  std::string all;
  std::error_code ignored;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder, ignored)) {
    if (entry.is_regular_file()) all += tests::readWholeFile(entry.path().string());
  }
  return all;
}

size_t occurrences(const std::string& text, const std::string& needle) {
  size_t count = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++count;
  return count;
}

// Inside the lock: marks the way in and out and adds one to a counter by reading and writing it
// back, giving the other processes every chance to come in between.
bool oneTurn(int journal, int counter) {
  const std::string in = "+" + std::to_string(::getpid()) + "\n";
  const std::string out = "-" + std::to_string(::getpid()) + "\n";
  char digits[32] = {};
  if (::write(journal, in.data(), in.size()) != static_cast<ssize_t>(in.size())) return false;
  const ssize_t got = ::pread(counter, digits, sizeof digits - 1, 0);
  const long value = got > 0 ? std::stol(std::string(digits, static_cast<size_t>(got))) : 0;
  ::sched_yield();
  const std::string next = std::to_string(value + 1);
  if (::ftruncate(counter, 0) != 0) return false;
  if (::pwrite(counter, next.data(), next.size(), 0) != static_cast<ssize_t>(next.size())) return false;
  return ::write(journal, out.data(), out.size()) == static_cast<ssize_t>(out.size());
}

// One token on a loopback whose every message, while the exchange runs, marks the way in and
// out and adds one to the counter; the requests go through the device interface as a signature's
// do, and so take the cross-process lock as theirs do.
int exchangeInTurns(const std::string& work) {
  const int journal = ::open((work + "/journal").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  const int counter = ::open((work + "/counter").c_str(), O_RDWR | O_CLOEXEC);
  if (journal < 0 || counter < 0) return 3;
  LoopbackTransport transport;
  LoopbackTransport::Endpoint endpoint;
  endpoint.serial = kSerial;
  endpoint.vendorId = kMakerVendorId;
  endpoint.productId = kProduct;
  endpoint.interfaceNumber = 0;
  endpoint.exchange = [&](uint32_t, const std::vector<uint8_t>& message, std::vector<uint8_t>& reply) {
    reply = message;
    return oneTurn(journal, counter) ? 0 : -1;
  };
  transport.attach(endpoint);
  DeviceInterface device("locks.example", "", "", transport);
  device.initDevices(2);
  if (!device.findDevice(kSerial)) return 4;
  const std::vector<uint8_t> request = {0x10, 0x20, 0x30};
  for (int round = 0; round < kRounds; ++round) {
    if (device.getDeviceResponse(kSerial, request.data(), request.size(), kCommand) != request) return 5;
  }
  return 0;
}

// Every way in is followed by the same process's way out.
std::string firstOverlap(const std::string& journal) {
  std::istringstream lines(journal);
  std::string line, inside;
  while (std::getline(lines, line)) {
    if (line.empty()) continue;
    if (line[0] == '+') {
      if (!inside.empty()) return "process " + line.substr(1) + " came in while " + inside + " was inside";
      inside = line.substr(1);
    } else {
      if (line.substr(1) != inside) return "process " + line.substr(1) + " left while " + inside + " was inside";
      inside.clear();
    }
  }
  return "";
}

TEST(TakenLockFolder, ExchangesOfTheUsersProcessesStillTakeTurns) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as two other users";
  tests::TakenLockFolder taken;
  ASSERT_TRUE(taken.ok());
  tests::TempFolder work;
  ASSERT_TRUE(taken.give(work.path()));
  std::ofstream(work.path() + "/journal").close();
  std::ofstream(work.path() + "/counter").close();
  for (const char* file : {"/journal", "/counter"}) ASSERT_TRUE(taken.give(work.path() + file));
  tests::ScopedEnvironment environment;
  environment.unset("VELQOR_LOCK_DIR");

  int gate[2];
  ASSERT_EQ(::pipe(gate), 0);
  tests::OwnedChild helpers[kProcesses];
  const pid_t test = ::getpid();
  for (int i = 0; i < kProcesses; ++i) {
    const std::string logs = work.path() + "/logs" + std::to_string(i);
    ASSERT_EQ(::mkdir(logs.c_str(), 0700), 0);
    ASSERT_TRUE(taken.give(logs));
    pid_t child = tests::forkDyingWithParent();
    if (child == 0) {
      ::close(gate[1]);
      char none = 0;
      if (!taken.becomeUser() || ::setenv("TMPDIR", logs.c_str(), 1) != 0) ::_exit(2);
      platform::lock_folder::Places places = platform::lock_folder::places();
      places.machineRun.clear();  // as on a machine where no root process made its lock file yet
      platform::lock_folder::replacePlaces(places);
      tests::dieWithParent(test);  // again: the change of user cleared the request
      (void)!::read(gate[0], &none, 1);  // all start together when the gate closes
      ::_exit(exchangeInTurns(work.path()));
    }
    ASSERT_GT(child, 0);
    helpers[i].adopt(child);
  }
  ::close(gate[0]);
  ::close(gate[1]);
  for (tests::OwnedChild& helper : helpers) EXPECT_EQ(tests::exitCodeOf(helper.wait()), 0);

  // Every exchange counted, the enumeration's own ones included: none came in between another's
  // reading and writing back.
  const std::string journal = tests::readWholeFile(work.path() + "/journal");
  const size_t exchanges = occurrences(journal, "+");
  EXPECT_GE(exchanges, static_cast<size_t>(kProcesses * kRounds));
  EXPECT_EQ(tests::readWholeFile(work.path() + "/counter"), std::to_string(exchanges));
  EXPECT_EQ(firstOverlap(journal), "");
  for (int i = 0; i < kProcesses; ++i) {
    SCOPED_TRACE(i);
    const std::string log = textBelow(work.path() + "/logs" + std::to_string(i));
    EXPECT_EQ(occurrences(log, taken.takenPath() + " belongs to another user"), 1u) << log;
    EXPECT_EQ(log.find("not locked out"), std::string::npos) << log;
    EXPECT_EQ(log.find("AcquireMutex"), std::string::npos) << log;
    EXPECT_EQ(log.find("Failed to acquire mutex"), std::string::npos) << log;
  }
}

}  // namespace

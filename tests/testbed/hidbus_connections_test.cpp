// The emulator program serves any number of host connections to one HID token: the host opens the
// device for each exchange, so a long soak or benchmark makes tens of thousands of them. The
// thread of each finished connection is joined, so the program's threads and mapped memory stay
// those of the connections still open.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>

#include "tests/support/TempFolder.h"
#include "tests/testbed/EmulatorProcess.h"

namespace {

constexpr size_t kReportSize = 64;
constexpr int kConnections = 4000;

// What /proc says of a process's memory: its mappings and its threads.
struct ProcessFootprint {
  long mappings = 0;
  long threads = 0;
};

ProcessFootprint footprintOf(pid_t pid) {
  ProcessFootprint footprint;
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  for (std::string line; std::getline(maps, line);) ++footprint.mappings;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("Threads:", 0) == 0) footprint.threads = std::stol(line.substr(8));
  }
  return footprint;
}

std::string socketOf(const std::string& busFolder, const std::string& name) {
  std::ifstream description(busFolder + "/" + name + ".token");
  for (std::string line; std::getline(description, line);) {
    if (line.rfind("socket=", 0) == 0) return line.substr(7);
  }
  return {};
}

// One host connection: a report that the token answers (an INIT on channel 0, refused with an
// error report, which leaves no channel behind), its answer, and the close.
bool oneExchange(const std::string& socketPath) {
  int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
  bool answered = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    unsigned char report[kReportSize] = {0, 0, 0, 0, 0x86, 0, 8};
    unsigned char reply[kReportSize];
    answered = ::send(fd, report, sizeof report, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof report) &&
               ::recv(fd, reply, sizeof reply, 0) > 0;
  }
  ::close(fd);
  return answered;
}

TEST(HidBusConnections, ThousandsOfConnectionsKeepTheEmulatorsThreadsAndMappingsBounded) {
  tests::TempFolder home;
  testbed::EmulatorProcess emulator(VELQOR_EMULATOR_PROGRAM,
                                    {"--token", "door=hid,serial=CONNS001,product=33,firmware=1.4.7"});
  ASSERT_TRUE(emulator.start());
  const std::string socketPath = socketOf(emulator.busFolder(), "CONNS001");
  ASSERT_FALSE(socketPath.empty());

  // A first batch lets the program's allocators and thread caches reach their working size.
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(oneExchange(socketPath)) << "connection " << i;
  const ProcessFootprint before = footprintOf(emulator.pid());
  for (int i = 0; i < kConnections; ++i) ASSERT_TRUE(oneExchange(socketPath)) << "connection " << i;
  const ProcessFootprint after = footprintOf(emulator.pid());

  // An unjoined thread keeps its stack and guard page mapped: two mappings per connection. The
  // few connections whose threads were still ending when the last one came are allowed for.
  EXPECT_LT(after.mappings - before.mappings, 400) << "mappings " << before.mappings << " -> " << after.mappings;
  EXPECT_LT(after.threads - before.threads, 50) << "threads " << before.threads << " -> " << after.threads;
  EXPECT_EQ(emulator.stop(), 0);
}

}  // namespace

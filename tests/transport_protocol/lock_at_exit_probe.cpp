// A host whose device-monitor thread is still at work when the host leaves main() (or calls
// exit()): the thread takes named locks, logs and exchanges with a token while every exit handler
// and static destructor runs. Nothing it reaches may have been destroyed; under AddressSanitizer
// a read of freed memory ends the program with a report.
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "common/Logging.h"
#include "platform/lock/named_lock.h"
#include "transport/DeviceInterface.h"
#include "transport/LoopbackTransport.h"

namespace {

constexpr const char* kSerial = "EXIT0001";

[[noreturn]] void monitorDevices(std::atomic<int>& rounds) {
  LoopbackTransport transport;
  LoopbackTransport::Endpoint endpoint;
  endpoint.serial = kSerial;
  endpoint.vendorId = kMakerVendorId;
  endpoint.productId = 49;
  endpoint.interfaceNumber = 0;
  endpoint.exchange = [](uint32_t, const std::vector<uint8_t>& message, std::vector<uint8_t>& reply) {
    reply = message;
    return 0;
  };
  transport.attach(endpoint);
  DeviceInterface device("exit.example", "", "", transport);
  device.initDevices(2);
  const std::vector<uint8_t> request = {0x10, 0x20, 0x30};
  for (int round = 0;; ++round) {
    device.getDeviceResponse(kSerial, request.data(), request.size(), 0xD6);
    // A new name now and then: the table of names grows while the process goes down.
    platform::NamedLock lock("Global\\Exit_Probe_" + std::to_string(round % 50));
    if (lock.acquire(std::chrono::milliseconds(1000))) lock.release();
    platform::NamedLock::lockFolder();
    logError("device monitor round " + std::to_string(round));
    rounds.fetch_add(1);
  }
}

// Outlives main: the thread counts into it while the process exits.
std::atomic<int>& rounds = *new std::atomic<int>(0);

// A host's short exit handler. Registered before anything it could outlive was made, it runs
// after every static destructor: the thread goes on meanwhile for some more rounds.
void lastExitHandler() {
  const int seen = rounds.load();
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (rounds.load() < seen + 20 && std::chrono::steady_clock::now() < giveUp) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::atexit(lastExitHandler);
  std::thread(monitorDevices, std::ref(rounds)).detach();
  while (rounds.load() < 5) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (argc > 1 && std::strcmp(argv[1], "exit") == 0) std::exit(0);
  return 0;
}

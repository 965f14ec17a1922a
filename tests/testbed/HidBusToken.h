#pragma once
// A token on the virtual HID bus: a description file and a UNIX socket in the bus folder
// (VELQOR_HIDBUS_DIR), through which every 64-byte report written by the host reaches a handler,
// and through which the handler sends reports back (replies, keep-alives, error reports).
#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testbed {

using Report = std::vector<uint8_t>;

class HidBusToken {
 public:
  struct Description {
    std::string name;  // file names in the bus folder and the HID path "vhid:<name>"
    std::string serial;
    std::string product = "VelqorKey";
    std::string manufacturer = "Brelvane Scanworks";
    uint16_t vendorId = 0xF055;
    uint16_t productId = 33;
    int interfaceNumber = 0;
  };
  using Send = std::function<void(const Report&)>;
  // Called for every report the host writes, on the thread of that host connection.
  using ReportHandler = std::function<void(const Report& report, const Send& send)>;

  HidBusToken(std::string busFolder, Description description, ReportHandler handler);
  ~HidBusToken();
  HidBusToken(const HidBusToken&) = delete;
  HidBusToken& operator=(const HidBusToken&) = delete;

  // Appears on the bus; false when the socket cannot be made.
  bool plugIn();
  // Disappears from the bus, also in the middle of an exchange: open connections are cut.
  void unplug();
  std::string path() const { return "vhid:" + description_.name; }

 private:
  // One host connection and the thread that serves it; `finished` is set as the thread's last act.
  struct Connection {
    int socket = -1;
    std::thread server;
    std::atomic<bool> finished{false};
  };

  void acceptLoop();
  void serve(Connection& connection);
  // Joins the threads of connections that ended, so that a long run keeps only the live ones.
  void joinFinishedConnections();

  std::string folder_;
  Description description_;
  ReportHandler handler_;
  int listener_ = -1;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  std::mutex connectionsGuard_;
  std::list<Connection> connections_;  // list nodes never move: a server keeps its own
};

}  // namespace testbed

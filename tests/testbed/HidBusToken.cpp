/*
 * plugIn() binds a SOCK_SEQPACKET listener at <folder>/<name>.sock, publishes <name>.token, and
 * starts an acceptor thread. Each accepted connection gets its own server thread, which passes
 * every received report to the handler along with a Send that writes back on that socket. unplug()
 * reverses this in order: token file, then listener and acceptor, then shutdown and join of every
 * open connection. connectionsGuard_ is held whenever the list changes and while a server closes
 * its socket and marks itself finished.
 */
#include "tests/testbed/HidBusToken.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

namespace testbed {

namespace {
constexpr size_t kReportSize = 64;
}

HidBusToken::HidBusToken(std::string busFolder, Description description, ReportHandler handler)
    : folder_(std::move(busFolder)), description_(std::move(description)), handler_(std::move(handler)) {}

HidBusToken::~HidBusToken() { unplug(); }

bool HidBusToken::plugIn() {
  if (listener_ >= 0) return true;
  std::string socketPath = folder_ + "/" + description_.name + ".sock";
  sockaddr_un address{};
  // sun_path must hold the path plus its NUL, so any path of sizeof sun_path bytes or more is
  // refused; this also keeps the strcpy below in bounds.
  if (socketPath.size() >= sizeof address.sun_path) return false;
  ::unlink(socketPath.c_str());
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, socketPath.c_str());
  listener_ = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener_, 8) != 0) {
    if (listener_ >= 0) ::close(listener_);
    listener_ = -1;
    return false;
  }
  // The description appears last, so the bus never lists a token that cannot be opened yet.
  std::ostringstream text;
  text << "path=" << path() << "\nvendor_id=" << description_.vendorId << "\nproduct_id=" << description_.productId
       << "\nserial=" << description_.serial << "\nproduct=" << description_.product
       << "\nmanufacturer=" << description_.manufacturer << "\ninterface=" << description_.interfaceNumber
       << "\nsocket=" << socketPath << "\n";
  std::string file = folder_ + "/" + description_.name + ".token";
  // The file is written under .tmp and then renamed, and rename() replaces it atomically, so a
  // reader of the folder sees either no description or a complete one.
  std::ofstream(file + ".tmp") << text.str();
  std::rename((file + ".tmp").c_str(), file.c_str());
  stopping_ = false;
  acceptor_ = std::thread([this] { acceptLoop(); });
  return true;
}

void HidBusToken::unplug() {
  if (listener_ < 0) return;
  // Set before the shutdown, so acceptLoop leaves its loop at its next check, at most after its
  // 100 ms poll.
  stopping_ = true;
  std::remove((folder_ + "/" + description_.name + ".token").c_str());
  ::shutdown(listener_, SHUT_RDWR);
  if (acceptor_.joinable()) acceptor_.join();
  ::close(listener_);
  std::remove((folder_ + "/" + description_.name + ".sock").c_str());
  listener_ = -1;
  {
    std::lock_guard<std::mutex> hold(connectionsGuard_);
    for (Connection& connection : connections_) {
      // A finished server has already closed its socket, and that descriptor number may have been
      // reused since. Holding the guard stops a server from closing its socket between this check
      // and the shutdown.
      if (!connection.finished) ::shutdown(connection.socket, SHUT_RDWR);
    }
  }
  // The acceptor is gone: nothing adds to the list any more, and each server only reads its entry.
  for (Connection& connection : connections_) connection.server.join();
  connections_.clear();
}

void HidBusToken::acceptLoop() {
  while (!stopping_) {
    joinFinishedConnections();
    pollfd waiting{listener_, POLLIN, 0};
    // The 100 ms limit lets the loop notice stopping_ and join finished connections even when no
    // host connects.
    if (::poll(&waiting, 1, 100) <= 0) continue;
    int socket = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (socket < 0) continue;
    std::lock_guard<std::mutex> hold(connectionsGuard_);
    Connection& connection = connections_.emplace_back();
    connection.socket = socket;
    // The reference stays valid because list nodes never move. Holding the lock keeps
    // joinFinishedConnections away from the entry until `server` is assigned.
    connection.server = std::thread([this, &connection] { serve(connection); });
  }
}

void HidBusToken::joinFinishedConnections() {
  std::list<Connection> finished;
  {
    std::lock_guard<std::mutex> hold(connectionsGuard_);
    for (auto entry = connections_.begin(); entry != connections_.end();) {
      auto next = std::next(entry);
      // splice() moves nodes without copying, so each server's reference to its Connection stays
      // valid while it is joined outside the lock.
      if (entry->finished) finished.splice(finished.end(), connections_, entry);
      entry = next;
    }
  }
  // Their last act was to say so: each join returns at once.
  for (Connection& connection : finished) connection.server.join();
}

void HidBusToken::serve(Connection& connection) {
  const int socket = connection.socket;
  Send send = [socket](const Report& report) {
    Report padded = report;
    // A short reply is padded with zeros to 64 bytes; a longer one is cut to 64.
    padded.resize(kReportSize, 0);
    ::send(socket, padded.data(), padded.size(), MSG_NOSIGNAL);
  };
  Report report(kReportSize);
  while (!stopping_) {
    // SOCK_SEQPACKET keeps packet boundaries, so each recv() yields one written report; bytes of a
    // packet beyond 64 are discarded.
    ssize_t got = ::recv(socket, report.data(), report.size(), 0);
    if (got <= 0) break;
    handler_(Report(report.begin(), report.begin() + got), send);
  }
  std::lock_guard<std::mutex> hold(connectionsGuard_);
  ::close(socket);
  connection.finished = true;
}

}  // namespace testbed

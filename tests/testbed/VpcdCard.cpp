/*
 * Plays a card to a vpcd slot over the UNIX socket beside pcscd's socket. insert() connects,
 * retrying until its time-out, and starts a worker thread running serve(), which reads
 * length-prefixed messages, answers the ATR query itself, passes power controls to the control
 * handler and other messages to the APDU handler. The atomic socket_ is shared by both threads:
 * remove() swaps it to -1 and shuts the socket down, which ends the worker's blocking recv, joins
 * the worker and only then closes the descriptor.
 */
#include "tests/testbed/VpcdCard.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>

namespace testbed {

const Bytes VpcdCard::kDefaultAtr = {0x3B, 0x80, 0x01, 0x81};

std::string cardSocketPath(uint16_t port) {
  const char* named = std::getenv("PCSCLITE_CSOCK_NAME");
  const std::string pcscd = named && *named ? named : "/run/pcscd/pcscd.comm";
  // With no '/' in the name, rfind gives npos and npos + 1 is 0, so the path is just "vpcd-<port>"
  // relative to the working folder; "/run/pcscd/pcscd.comm" gives "/run/pcscd/vpcd-<port>".
  return pcscd.substr(0, pcscd.rfind('/') + 1) + "vpcd-" + std::to_string(port);
}

namespace {

constexpr uint8_t kPowerOff = 0;
constexpr uint8_t kPowerOn = 1;
constexpr uint8_t kReset = 2;
constexpr uint8_t kGetAtr = 4;

int connectCardSocket(uint16_t port) {
  const std::string path = cardSocketPath(port);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The path and its terminating NUL must fit in sun_path.
  if (path.size() >= sizeof address.sun_path) return -1;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

VpcdCard::VpcdCard(uint16_t port, ApduHandler handler, Bytes atr)
    : port_(port), handler_(std::move(handler)), atr_(std::move(atr)) {}

VpcdCard::~VpcdCard() { remove(); }

bool VpcdCard::insert(int timeoutMs) {
  if (inserted()) return true;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  int fd = -1;
  // The socket may not exist yet, for example while pcscd is still starting, so connecting is
  // retried every 50 ms until the deadline.
  while ((fd = connectCardSocket(port_)) < 0) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  socket_ = fd;
  stopping_ = false;
  worker_ = std::thread([this] { serve(); });
  return true;
}

void VpcdCard::remove() {
  stopping_ = true;
  // Closing only after the join means the worker never reads from a descriptor number that has
  // already been reused. A second remove() finds -1 and does nothing.
  int fd = socket_.exchange(-1);
  if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
  if (worker_.joinable()) worker_.join();
  if (fd >= 0) ::close(fd);
}

bool VpcdCard::readExactly(uint8_t* data, size_t length) {
  size_t done = 0;
  while (done < length) {
    int fd = socket_;
    if (fd < 0) return false;
    ssize_t got = ::recv(fd, data + done, length - done, 0);
    if (got <= 0) return false;
    done += static_cast<size_t>(got);
  }
  return true;
}

bool VpcdCard::sendMessage(const Bytes& message) {
  // Two-byte big-endian length first: a 2046-byte answer is sent as 0x07 0xFE and then its bytes.
  Bytes framed = {static_cast<uint8_t>(message.size() >> 8), static_cast<uint8_t>(message.size())};
  framed.insert(framed.end(), message.begin(), message.end());
  int fd = socket_;
  // MSG_NOSIGNAL turns a closed peer into a failed send instead of a SIGPIPE that would end the
  // test process; a short send also counts as a failure.
  return fd >= 0 && ::send(fd, framed.data(), framed.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(framed.size());
}

void VpcdCard::serve() {
  while (!stopping_) {
    uint8_t header[2];
    if (!readExactly(header, sizeof header)) return;
    Bytes message(static_cast<size_t>(header[0]) << 8 | header[1]);
    if (!message.empty() && !readExactly(message.data(), message.size())) return;
    if (message.size() == 1) {
      switch (message[0]) {
        case kGetAtr: sendMessage(atr_); break;
        case kPowerOn: case kPowerOff: case kReset:
          if (control_) control_(message[0]);
          break;
        default: break;
      }
      continue;
    }
    Bytes answer = handler_(message);
    // exchange clears the flag for the next command. Only a shutdown here: socket_ stays set, so
    // remove() still closes the descriptor.
    if (hangUp_.exchange(false)) {
      int fd = socket_;
      if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
      return;
    }
    if (!sendMessage(answer)) return;
  }
}

}  // namespace testbed

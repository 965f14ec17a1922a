#pragma once
// A virtual card in a vsmartcard vpcd reader of the test bed's pcscd. It connects to the slot's card
// socket, "vpcd-<port>" beside the pcscd socket PCSCLITE_CSOCK_NAME names (the test bed's readers
// take cards there, from its starter and root only; the port is the slot's number in the reader
// configuration), and hands every command APDU to a handler.
//
// vpcd speaks length-prefixed messages (two bytes, big-endian): a one-byte message is a control
// (0 power off, 1 power on, 2 reset, 4 ask for the ATR); anything longer is an APDU whose
// response goes back the same way.
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testbed {

using Bytes = std::vector<uint8_t>;

// The card socket of the slot numbered `port`: "vpcd-<port>" in the folder of the pcscd socket
// PCSCLITE_CSOCK_NAME names (else /run/pcscd/pcscd.comm).
std::string cardSocketPath(uint16_t port);

class VpcdCard {
 public:
  using ApduHandler = std::function<Bytes(const Bytes& apdu)>;
  // Power off (0), power on (1) and reset (2) from the reader; set before insert().
  using ControlHandler = std::function<void(uint8_t control)>;

  // A T=1 card without historical bytes.
  static const Bytes kDefaultAtr;

  VpcdCard(uint16_t port, ApduHandler handler, Bytes atr = kDefaultAtr);
  ~VpcdCard();
  VpcdCard(const VpcdCard&) = delete;
  VpcdCard& operator=(const VpcdCard&) = delete;

  // Inserts the card: connects and serves until remove(). False when the slot's card socket does
  // not answer within the time-out (is the test bed's pcscd running?).
  bool insert(int timeoutMs = 5000);
  // Pulls the card out of the reader.
  void remove();
  bool inserted() const { return socket_ >= 0; }

  void setControlHandler(ControlHandler handler) { control_ = std::move(handler); }
  // Called from inside the APDU handler: the card leaves the line instead of answering this
  // command, as a card pulled out mid-command does. remove() then finishes the removal.
  void hangUpAfterAnswer() { hangUp_ = true; }

 private:
  void serve();
  bool readExactly(uint8_t* data, size_t length);
  bool sendMessage(const Bytes& message);

  uint16_t port_;
  ApduHandler handler_;
  ControlHandler control_;
  std::atomic<bool> hangUp_{false};
  Bytes atr_;
  std::atomic<int> socket_{-1};
  std::atomic<bool> stopping_{false};
  std::thread worker_;
};

}  // namespace testbed

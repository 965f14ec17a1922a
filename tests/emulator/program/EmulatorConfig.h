// What the emulator program serves, read from its command line and an optional configuration file.
//
//   velqor-emulator [--bus DIR] [--config FILE] [--issuer NAME KEYFILE] [--issuer-pfx NAME PFX PASSWORD]
//                   [--make-issuer NAME PFX PASSWORD] [--control FIFO] --token OPTIONS [--token OPTIONS ...]
//                   [--chip OPTIONS ...]
//
// --control FIFO: lines "unplug SERIAL" and "plug SERIAL" written to that FIFO (made by the program)
// take a token off its door and put it back while the program runs; the token keeps its state.
// --chip serves a virtual chip in a vpcd slot; its OPTIONS is in program/ChipOptions.h.
//
// OPTIONS is a comma-separated list of key=value pairs:
//   door=hid|vpcd   name=<bus name> (hid)   port=<vpcd port> (vpcd)   serial=   product=   firmware=
//   order=<byte-order flag>   vendor=<USB vendor id> (hid)   interface=<interface number> (hid)
//   keys=<kind>+<kind>... (ec-p256, ec-p384, ec-p521, rsa-1024, rsa-2048, ...)   import=<private key file>
//   password=<user password>   skew=<seconds, 0 = no clock check>   product-name=<HID product text>
//   model=<model text>   cert=<certificate file, DER or PEM; repeatable>
//   fresh   (as delivered: user password "794013", device-information claim 215 at 0 until the user
//            password is changed)
//   hidfault=<kind>[:value][@command][*times]   (keepalives, endless, error, wrongchannel, foreign,
//                                                oversized, silence, disappear; times: a number or "always")
//   sw=<status word in hex>[@command][*times]
//   atr=<hex> (vpcd: the card's answer to reset)   pull=<trigger file> (vpcd: see CardPull.h)
//   fault=<kind>[:value][@command id][*times]   (the token's own faults: code, badtag, nocommandid,
//                                               wrongcommandid, statusbyte, key45, noanswer)
// A configuration file holds the same options one per line without the dashes ("token OPTIONS",
// "issuer NAME FILE", ...); '#' starts a comment.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tests/emulator/ApduFront.h"
#include "tests/emulator/CtapHidFront.h"
#include "tests/emulator/TokenEmulator.h"
#include "tests/emulator/program/ChipOptions.h"

namespace velqor::emulator::program {

enum class Door { Hid, Vpcd };

struct TokenConfig {
  Door door = Door::Hid;
  std::string busName;  // hid: file names on the bus; the serial when not given
  uint16_t port = 0;    // vpcd
  TokenProfile profile;
  EmulatorOptions options;
  uint16_t vendorId = 0xF055;
  std::optional<int> interfaceNumber;  // default: 0 for products of 49 and more, else 1
  std::string productText = "VelqorKey";
  std::vector<std::string> keyKinds;
  std::vector<std::string> importFiles;
  std::optional<std::string> userPassword;
  std::vector<std::string> certificateFiles;
  bool fresh = false;
  std::vector<Fault> tokenFaults;
  std::vector<HidFault> hidFaults;
  int answerDelayMs = 0;        // each message answered this long after it came: a slow token
  std::vector<StatusWordFault> statusWords;
  std::vector<uint8_t> atr;     // vpcd; empty: the test bed's default
  std::string pullTrigger;      // vpcd; empty: never pulled

  int hidInterface() const { return interfaceNumber ? *interfaceNumber : (profile.productId >= 49 ? 0 : 1); }
};

struct IssuerConfig {
  enum class Kind { KeyFile, Pfx, Make } kind = Kind::KeyFile;
  std::string name;
  std::string file;
  std::string password;
};

struct EmulatorConfig {
  std::string busFolder;  // default: VELQOR_HIDBUS_DIR
  std::vector<IssuerConfig> issuers;
  std::vector<TokenConfig> tokens;
  std::string controlPath;  // FIFO for plug and unplug commands; empty: none
  std::vector<ChipOptions> chips;
};

// Parses the arguments (without the program name). On failure `error` says why.
std::optional<EmulatorConfig> parseArguments(const std::vector<std::string>& arguments, std::string& error);
// One token OPTIONS.
std::optional<TokenConfig> parseTokenOptions(const std::string& options, std::string& error);
// One token fault as the option "fault=" writes it ("code:40@1*always").
bool parseFaultOption(const std::string& text, Fault& fault, std::string& error);

}  // namespace velqor::emulator::program

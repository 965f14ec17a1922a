// Which token a provider's card handle stands for: the reader the handle is connected to names it
// (the third word of a "Brelvane Scanwork <serial> 00 00" reader), or the token answers its serial
// query, or the reader's slot number picks it from the listed tokens.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/pcsc.h"

namespace minidriver {

struct ReaderOfHandle {
  bool known = false;
  std::string name;
  uint32_t protocol = 0;
  int32_t code = 0;  // the PC/SC result when not known
};

ReaderOfHandle readerOfHandle(platform::pcsc::Api& api, platform::pcsc::CardHandle handle);

// The number after the name's last blank when it is made only of digits and fits a 32-bit int.
int readerIndexOf(const std::string& readerName);

// The serial the handle is bound to, from the listed tokens (not empty).
std::string resolveSerial(platform::pcsc::Api& api, platform::pcsc::CardHandle handle, const ReaderOfHandle& reader,
                          const std::vector<std::string>& listed);

// The serial query's answer as a serial: status 90 00 and at least one printable character before it.
bool serialFromAnswer(const uint8_t* answer, size_t length, std::string& serial);

}  // namespace minidriver

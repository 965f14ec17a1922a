#pragma once
// What the client tools list, read field by field. A value is compared whole: an object id or a
// serial that only begins with the one looked for (ids are random) never counts as it.
#include <sstream>
#include <string>
#include <vector>

namespace tool_listing {

inline std::string trimmed(const std::string& text) {
  const size_t first = text.find_first_not_of(" \t\r");
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
}

// The value of every line "<field>: <value>" (pkcs11-tool pads both sides with blanks), in order.
inline std::vector<std::string> fieldValues(const std::string& listing, const std::string& field) {
  std::vector<std::string> values;
  std::istringstream lines(listing);
  for (std::string line; std::getline(lines, line);) {
    const size_t colon = line.find(':');
    if (colon != std::string::npos && trimmed(line.substr(0, colon)) == field)
      values.push_back(trimmed(line.substr(colon + 1)));
  }
  return values;
}

inline bool listsValue(const std::string& listing, const std::string& field, const std::string& value) {
  for (const std::string& listed : fieldValues(listing, field))
    if (listed == value) return true;
  return false;
}

// pkcs11-tool's slot list: the "0x..." id of the slot whose token has that serial; "" when none.
inline std::string slotWithSerial(const std::string& listing, const std::string& serial) {
  std::string slot;
  std::istringstream lines(listing);
  for (std::string line; std::getline(lines, line);) {
    const size_t open = line.find("(0x");
    if (line.rfind("Slot ", 0) == 0 && open != std::string::npos)
      slot = line.substr(open + 1, line.find(')', open) - open - 1);
    const size_t colon = line.find(':');
    if (!slot.empty() && colon != std::string::npos && trimmed(line.substr(0, colon)) == "serial num" &&
        trimmed(line.substr(colon + 1)) == serial)
      return slot;
  }
  return "";
}

// A pkcs11: URI in a p11tool or p11-kit listing names that attribute with exactly that value.
inline bool uriNames(const std::string& listing, const std::string& attribute, const std::string& value) {
  const std::string wanted = attribute + "=" + value;
  for (size_t at = listing.find(wanted); at != std::string::npos; at = listing.find(wanted, at + 1)) {
    const char before = at == 0 ? ' ' : listing[at - 1];
    const size_t end = at + wanted.size();
    const char after = end < listing.size() ? listing[end] : '\n';
    if ((before == ':' || before == ';') && (after == ';' || after == '?' || after == '\n' || after == ' '))
      return true;
  }
  return false;
}

}  // namespace tool_listing

#pragma once
// Read-only registry values, kept in plain text files in the format of exported ".reg" files:
//
//   Windows Registry Editor Version 5.00
//
//   [HKEY_LOCAL_MACHINE\Software\Brelvane Scanworks\Velqor]
//   "logLevel"=dword:00000003
//   "Crypto Provider"="Velqor Cryptographic Provider CSP"
//   "blob"=hex:01,02,03
//   "list"=hex(7):41,00,00,00,00,00          (a list of texts: UTF-16LE, each ended by 0, then 0)
//   "path"=hex(2):25,00,41,00,25,00,00,00    (an expandable text, UTF-16LE ended by 0)
//   "big"=hex(b):01,00,00,00,00,00,00,00     (hex(N): a value of type N, here a 64-bit number)
//
// A key is named with its hive, as a registry editor exports it (HKEY_LOCAL_MACHINE\ in the
// machine's file, HKEY_CURRENT_USER\ in the user's), or without one ([Software\...]). The files are
// read as a registry editor writes them (registry_entries.h): a UTF-8 byte order mark, the header
// line, CR LF line ends, ';' comments, and values wrapped over several lines with '\'. They are
// UTF-8 text: a UTF-16 file is not read, and a quoted text is held as the UTF-16 the registry
// keeps. What cannot be read (a key of another hive, a UTF-16 file, a line that is neither key,
// value nor comment, a key without its ']', a value without '=' or with data that cannot be read, a
// wrapped value cut short) is told (setNoticeSink). An empty file is a file without settings.
// HKEY_LOCAL_MACHINE comes from /etc/velqor/HKLM.reg, HKEY_CURRENT_USER from
// $XDG_CONFIG_HOME/velqor/HKCU.reg (~/.config by default). When VELQOR_REGISTRY_DIR is set, both
// files are read from that folder instead (tests point it at a fixture folder). Key paths and value
// names compare without regard to case, as the Windows registry does. Files are read on every call,
// so a changed setting takes effect at once.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace platform::registry {

enum class Hive { LocalMachine, CurrentUser };
// A value's type as the registry numbers it; a file's hex(N) is type N, any N.
enum class ValueType : uint32_t {
  None = 0,
  String = 1,        // "text"
  ExpandString = 2,  // hex(2)
  Binary = 3,        // hex:
  Dword = 4,         // dword:
  MultiString = 7,   // hex(7)
  Qword = 11,        // hex(b)
};

struct Value {
  ValueType type = ValueType::Binary;
  // The bytes as the registry stores them: a dword is 4 bytes, little-endian; a text UTF-16LE
  // ended by a zero unit.
  std::vector<uint8_t> data;
};

// The file that holds a hive: HKLM in $VELQOR_REGISTRY_DIR, else /etc/velqor; HKCU in
// $VELQOR_REGISTRY_DIR, else <config home>/velqor ($XDG_CONFIG_HOME, <home>/.config, else the private
// temporary folder; empty when none is known). The environment is read with secure_getenv.
std::string hiveFile(Hive hive);

// Parses the text of the hive's file; returns the value, or nothing when the key or the value is
// absent.
std::optional<Value> findValue(const std::string& regText, Hive hive, const std::string& keyPath,
                               const std::string& valueName);

// Where the reader tells what it leaves unread in a hive file: one line that names the file, the
// first line not read and how many keys and lines were left out, once per process each time the
// file's content is new to it, however many copies of this code the process holds. The logging
// facility makes it its error log; without a sink nothing is told.
using NoticeSink = void (*)(const std::string& line);
void setNoticeSink(NoticeSink sink);

std::optional<Value> read(Hive hive, const std::string& keyPath, const std::string& valueName);
// A String value's text in UTF-8.
std::optional<std::string> readString(Hive hive, const std::string& keyPath, const std::string& valueName);
std::optional<uint32_t> readDword(Hive hive, const std::string& keyPath, const std::string& valueName);

// A setting with a default: the value when present and of string type, else the default.
std::string stringSetting(Hive hive, const std::string& keyPath, const std::string& valueName,
                          const std::string& defaultValue);

// Texts as the registry stores them. A text value (String or ExpandString) from its text, and the
// text of one: its units up to the first zero unit; nothing for another type or an odd size.
Value textValue(const std::u16string& text, ValueType type = ValueType::String);
std::optional<std::u16string> textOf(const Value& value);
// A list of texts (MultiString): each text ended by a zero unit, then one more. Every text is kept
// as it is, an empty one too; a last text or list without its zero unit is read all the same.
// Nothing for data that is no list of texts (an odd size).
Value multiStringValue(const std::vector<std::u16string>& texts);
std::optional<std::vector<std::u16string>> multiStrings(const Value& value);

// The key under which the system keeps its own settings.
inline const char* const kVelqorKey = "Software\\Brelvane Scanworks\\Velqor";

}  // namespace platform::registry

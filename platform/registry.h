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
//
// A key is named with its hive, as a registry editor exports it (HKEY_LOCAL_MACHINE\ in the
// machine's file, HKEY_CURRENT_USER\ in the user's), or without one ([Software\...]). The files are
// read as a registry editor writes them (registry_entries.h): a UTF-8 byte order mark, the header
// line, CR LF line ends, ';' comments, and values wrapped over several lines with '\'. They are
// 8-bit text: a UTF-16 file is not read. What cannot be read (a key of another hive, a UTF-16 file,
// a line that is neither key, value nor comment, a key without its ']', a value without '=' or
// with data that cannot be read, a wrapped value cut short) is told (setNoticeSink). An empty file
// is a file without settings. HKEY_LOCAL_MACHINE comes from /etc/velqor/HKLM.reg,
// HKEY_CURRENT_USER from $XDG_CONFIG_HOME/velqor/HKCU.reg (~/.config by default). When
// VELQOR_REGISTRY_DIR is set, both files are read from that folder instead (tests point it at a
// fixture folder). Key paths and value names compare without regard to case, as the Windows
// registry does. Files are read on every call, so a changed setting takes effect at once.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace platform::registry {

enum class Hive { LocalMachine, CurrentUser };
enum class ValueType { String, Dword, Binary, MultiString };

struct Value {
  ValueType type = ValueType::Binary;
  std::vector<uint8_t> data;  // the bytes as the registry stores them (a dword is 4 bytes, little-endian)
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
std::optional<std::string> readString(Hive hive, const std::string& keyPath, const std::string& valueName);
std::optional<uint32_t> readDword(Hive hive, const std::string& keyPath, const std::string& valueName);

// A setting with a default: the value when present and of string type, else the default.
std::string stringSetting(Hive hive, const std::string& keyPath, const std::string& valueName,
                          const std::string& defaultValue);

// A list-of-texts value from 8-bit texts, and back.
Value multiStringValue(const std::vector<std::string>& texts);
std::vector<std::string> multiStrings(const Value& value);

// The key under which the system keeps its own settings.
inline const char* const kVelqorKey = "Software\\Brelvane Scanworks\\Velqor";

}  // namespace platform::registry

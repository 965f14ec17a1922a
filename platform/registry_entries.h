// A hive file's text entry by entry, as a registry editor writes it: a UTF-8 byte order mark before
// the first line, its header line, keys, values, ';' comments and blank lines, CR LF or LF line
// ends, and values wrapped over several lines (a line ending in '\' goes on in the next one, after
// that line's leading blanks; exports wrap long hex(...) values so). The reader and the writer of
// hive files both walk a file with it, so that they agree on what each line is.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "platform/registry.h"

namespace platform::registry::entries {

enum class Kind {
  Blank,
  Comment,
  Header,    // the registry editor's first line
  Key,       // [key]
  Value,     // "name"=data or @=data
  BadKey,    // a key line without its closing bracket: no key is open after it
  BadValue,  // a value line that cannot be read: its name is known when it could be read
  BadLine,   // neither a key, a value nor a comment
};

struct Entry {
  Kind kind = Kind::Blank;
  size_t line = 0;   // the number of its first line, from 1
  size_t begin = 0;  // its bytes in the text: all its lines, their line ends included
  size_t end = 0;
  std::string key;                  // Key: the name between the brackets
  std::optional<std::string> name;  // Value (and BadValue when read): "" for the default value @
  std::string_view data;  // Value: what follows '=', wrapped lines joined (valid until the next entry)
  const char* problem = "";         // BadKey, BadValue, BadLine: what is wrong
};

class Reader {
 public:
  explicit Reader(const std::string& text);
  // The next entry; false at the end of the text.
  bool next(Entry& entry);

 private:
  // The next physical line without its line end; false at the end of the text.
  bool nextLine(std::string_view& line, size_t& lineEnd) const;
  void readValue(std::string_view line, Entry& entry);

  const std::string& text_;
  size_t position_ = 0;
  size_t lineNumber_ = 0;
  bool contentSeen_ = false;  // a key or a value came before: a header line is out of place
  std::string joined_;        // the data of a wrapped value
};

// A file a registry editor saved as UTF-16 (its default): not read.
bool isUtf16(const std::string& text);

// The value a value's data stands for: "text" (UTF-8 in the file, UTF-16 in the value), dword:, hex:
// and hex(N): of any type N; nothing for data that cannot be read (another notation, a bad digit, a
// text without its closing quote or that is not UTF-8).
std::optional<Value> parseData(std::string_view data);

}  // namespace platform::registry::entries

// Settings files (the ".reg"-style hive files anyone who can write them may fill with anything):
// the entry reader, the value reader and the writer's document. Checks: the entries cover the
// text, in order, without a gap; a document left unchanged gives back the very bytes it was made
// of; a value set in it reads back as set, through the reader, whatever the file held before.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/registry.h"
#include "platform/registry_entries.h"
#include "platform/registry_writer.h"

namespace {

namespace registry = platform::registry;

void checkEntriesCoverTheText(const std::string& text) {
  registry::entries::Reader reader(text);
  size_t end = 0;
  size_t line = 0;
  for (registry::entries::Entry entry; reader.next(entry);) {
    if (entry.begin != end || entry.end <= entry.begin || entry.line <= line) std::abort();
    end = entry.end;
    line = entry.line;
  }
  if (end != text.size()) std::abort();
}

void checkSetValueReadsBack(const std::string& text, registry::Hive hive, const registry::Value& value) {
  const std::string key = "Software\\Brelvane Scanworks\\Velqor";
  registry::HiveDocument document(hive, text);
  if (document.text() != text) std::abort();
  document.value(key, "Providers", registry::ValueType::MultiString);
  if (document.unreadable()) return;  // the edit would fail: nothing is written
  document.setValue(key, "Providers", value);
  const std::optional<registry::Value> read = registry::findValue(document.text(), hive, key, "providers");
  if (!read || read->type != value.type || read->data != value.data) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  checkEntriesCoverTheText(text);
  registry::findValue(text, registry::Hive::LocalMachine, "Software\\Brelvane Scanworks\\Velqor", "logLevel");
  registry::findValue(text, registry::Hive::CurrentUser, "software\\x", "");
  // A list made of the input's first bytes, to write into the file made of all of it.
  std::string first = text.substr(0, 16);
  for (char& c : first) c = c == 0 ? '0' : c;
  checkSetValueReadsBack(text, registry::Hive::LocalMachine, registry::multiStringValue({first, "Velqor"}));
  return 0;
}

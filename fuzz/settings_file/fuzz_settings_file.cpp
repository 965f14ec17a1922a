// Settings files (the ".reg"-style hive files anyone who can write them may fill with anything):
// the entry reader, the value reader and the writer's document. Checks: the entries cover the
// text, in order, without a gap; a document left unchanged gives back the very bytes it was made
// of; a value set in it reads back as set, through the reader, whatever the file held before and
// whatever characters its texts hold.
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
  // A list whose first text is made of the input's first bytes as UTF-16 units (any but zero, lone
  // surrogates too), to write into the file made of all of it; and the same units as a text.
  std::u16string first;
  for (size_t i = 0; i + 1 < text.size() && first.size() < 8; i += 2) {
    const char16_t unit = static_cast<char16_t>(static_cast<uint8_t>(text[i]) | static_cast<uint8_t>(text[i + 1]) << 8);
    first.push_back(unit ? unit : u'0');
  }
  checkSetValueReadsBack(text, registry::Hive::LocalMachine, registry::multiStringValue({first, u"", u"Velqor"}));
  checkSetValueReadsBack(text, registry::Hive::LocalMachine, registry::textValue(first));
  return 0;
}

#include "platform/provider_registration.h"

#include <algorithm>
#include <cstdio>
#include <optional>

#include "platform/registry_writer.h"

namespace platform::provider_registration {
namespace {

using registry::HiveDocument;
using registry::Value;
using registry::ValueType;

constexpr uint32_t kLocalTable = 1;
constexpr uint32_t kPriorityBottom = 0xFFFFFFFFu;

// Names end up in the hive's text: as one key of a key path ("[...]" header lines) or as a quoted
// value. Only printable ASCII is taken, so no line break can start a key of the caller's choosing;
// a key name holds no backslash (it would reach a key beside or below its own) and no bracket.
bool acceptableName(const char16_t* text, bool keyName) {
  for (; text && *text; ++text) {
    if (*text < 0x20 || *text > 0x7E) return false;
    if (keyName && (*text == u'\\' || *text == u'[' || *text == u']')) return false;
  }
  return true;
}

// A name acceptableName took: printable ASCII, one byte a unit.
std::string narrow(const char16_t* text) {
  std::string out;
  for (; text && *text; ++text) out.push_back(static_cast<char>(*text));
  return out;
}

Value dwordValue(uint32_t number) {
  return Value{ValueType::Dword, {static_cast<uint8_t>(number), static_cast<uint8_t>(number >> 8),
                                  static_cast<uint8_t>(number >> 16), static_cast<uint8_t>(number >> 24)}};
}

// Provider names compare without regard to ASCII case; other characters unit by unit.
bool sameName(const std::u16string& a, const std::u16string& b) {
  auto folded = [](char16_t unit) { return unit >= u'a' && unit <= u'z' ? static_cast<char16_t>(unit - 32) : unit; };
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [&](char16_t x, char16_t y) { return folded(x) == folded(y); });
}

// The context's list of providers: empty when the hive has none; nothing when it has one that
// cannot be read, which fails the edit (HiveDocument::unreadable) rather than drop the others.
std::optional<std::vector<std::u16string>> providers(HiveDocument& hive, const std::string& key) {
  std::optional<Value> current = hive.value(key, "Providers", ValueType::MultiString);
  if (current) return registry::multiStrings(*current);
  if (hive.unreadable()) return std::nullopt;
  return std::vector<std::u16string>{};
}

// Whether the list named the provider.
bool removeName(std::vector<std::u16string>& list, const std::u16string& name) {
  const size_t before = list.size();
  list.erase(std::remove_if(list.begin(), list.end(), [&](const std::u16string& p) { return sameName(p, name); }),
             list.end());
  return list.size() != before;
}

}  // namespace

std::string providerKey(const std::string& provider) {
  return "SYSTEM\\CurrentControlSet\\Control\\Cryptography\\Providers\\" + provider;
}

std::string contextFunctionKey(uint32_t table, const std::string& context, uint32_t interfaceId,
                               const std::string& function) {
  char id[16];
  std::snprintf(id, sizeof id, "%08X", interfaceId);
  return std::string("SYSTEM\\CurrentControlSet\\Control\\Cryptography\\Configuration\\") +
         (table == kLocalTable ? "Local" : "Domain") + "\\" + (context.empty() ? "Default" : context) + "\\" + id +
         "\\" + function;
}

Status registerProvider(const char16_t* provider, uint32_t, const ProviderImage& registration) {
  const std::string name = narrow(provider);
  if (name.empty() || registration.image.empty() || !acceptableName(provider, true) ||
      !acceptableName(registration.image.c_str(), false)) {
    return registry::kStatusUnsuccessful;
  }
  return registry::editHive(registry::Hive::LocalMachine, [&](HiveDocument& hive) {
    const std::string key = providerKey(name);
    hive.deleteKeyTree(key);
    hive.setValue(key, "Image", registry::textValue(registration.image));
    hive.setValue(key, "Interface", dwordValue(registration.interfaceId));
    hive.setValue(key, "Functions", registry::multiStringValue(registration.functions));
    hive.setValue(key, "Flags", dwordValue(registration.interfaceFlags));
  });
}

Status unregisterProvider(const char16_t* provider) {
  const std::string name = narrow(provider);
  if (name.empty() || !acceptableName(provider, true)) return registry::kStatusUnsuccessful;
  return registry::editHive(registry::Hive::LocalMachine,
                            [&](HiveDocument& hive) { hive.deleteKeyTree(providerKey(name)); });
}

Status addContextFunctionProvider(uint32_t table, const char16_t* context, uint32_t interfaceId,
                                  const char16_t* function, const char16_t* provider, uint32_t position) {
  if (!provider || !*provider || narrow(function).empty() || !acceptableName(provider, false) ||
      !acceptableName(context, true) || !acceptableName(function, true)) {
    return registry::kStatusUnsuccessful;
  }
  const std::string key = contextFunctionKey(table, narrow(context), interfaceId, narrow(function));
  return registry::editHive(registry::Hive::LocalMachine, [&](HiveDocument& hive) {
    std::optional<std::vector<std::u16string>> list = providers(hive, key);
    if (!list) return;
    removeName(*list, provider);
    size_t at = position == kPriorityBottom ? list->size() : std::min<size_t>(position, list->size());
    list->insert(list->begin() + static_cast<long>(at), provider);
    hive.setValue(key, "Providers", registry::multiStringValue(*list));
  });
}

Status removeContextFunctionProvider(uint32_t table, const char16_t* context, uint32_t interfaceId,
                                     const char16_t* function, const char16_t* provider) {
  if (!acceptableName(context, true) || !acceptableName(function, true)) return registry::kStatusUnsuccessful;
  const std::u16string name = provider ? provider : u"";
  const std::string key = contextFunctionKey(table, narrow(context), interfaceId, narrow(function));
  return registry::editHive(registry::Hive::LocalMachine, [&](HiveDocument& hive) {
    std::optional<std::vector<std::u16string>> list = providers(hive, key);
    if (!list || !removeName(*list, name)) return;  // not listed: the value stays as it is written
    if (list->empty()) {
      hive.deleteValue(key, "Providers");
    } else {
      hive.setValue(key, "Providers", registry::multiStringValue(*list));
    }
  });
}

const RegistrationFunctions& platformRegistrationFunctions() {
  static const RegistrationFunctions functions{registerProvider, unregisterProvider, addContextFunctionProvider,
                                               removeContextFunctionProvider};
  return functions;
}

}  // namespace platform::provider_registration

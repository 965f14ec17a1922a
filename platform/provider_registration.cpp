#include "platform/provider_registration.h"

#include <algorithm>
#include <cstdio>

#include "platform/registry_writer.h"

namespace platform::provider_registration {
namespace {

using registry::HiveDocument;
using registry::Value;
using registry::ValueType;

constexpr uint32_t kLocalTable = 1;
constexpr uint32_t kPriorityBottom = 0xFFFFFFFFu;

// Names end up in the hive's text: as one key of a key path ("[...]" header lines) or as a quoted
// value. Only printable ASCII is taken, so no line break can start a key of the caller's choosing
// and no character is mangled by narrowing; a key name holds no backslash (it would reach a key
// beside or below its own) and no bracket.
bool acceptableName(const char16_t* text, bool keyName) {
  for (; text && *text; ++text) {
    if (*text < 0x20 || *text > 0x7E) return false;
    if (keyName && (*text == u'\\' || *text == u'[' || *text == u']')) return false;
  }
  return true;
}

std::string narrow(const char16_t* text) {
  std::string out;
  for (; text && *text; ++text) out.push_back(static_cast<char>(*text & 0xFF));
  return out;
}

Value stringValue(const std::string& text) { return Value{ValueType::String, {text.begin(), text.end()}}; }

Value dwordValue(uint32_t number) {
  return Value{ValueType::Dword, {static_cast<uint8_t>(number), static_cast<uint8_t>(number >> 8),
                                  static_cast<uint8_t>(number >> 16), static_cast<uint8_t>(number >> 24)}};
}

bool sameName(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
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
  std::vector<std::string> functions;
  for (const std::u16string& function : registration.functions) functions.push_back(narrow(function.c_str()));
  return registry::editHive(registry::Hive::LocalMachine, [&](HiveDocument& hive) {
    const std::string key = providerKey(name);
    hive.deleteKeyTree(key);
    hive.setValue(key, "Image", stringValue(narrow(registration.image.c_str())));
    hive.setValue(key, "Interface", dwordValue(registration.interfaceId));
    hive.setValue(key, "Functions", registry::multiStringValue(functions));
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
  const std::string name = narrow(provider);
  if (name.empty() || narrow(function).empty() || !acceptableName(provider, false) ||
      !acceptableName(context, true) || !acceptableName(function, true)) {
    return registry::kStatusUnsuccessful;
  }
  const std::string key = contextFunctionKey(table, narrow(context), interfaceId, narrow(function));
  return registry::editHive(registry::Hive::LocalMachine, [&](HiveDocument& hive) {
    // A list that is there but cannot be read fails the edit (HiveDocument::unreadable): starting
    // from an empty list would drop the other providers.
    std::vector<std::string> list;
    if (auto current = hive.value(key, "Providers", ValueType::MultiString)) list = registry::multiStrings(*current);
    list.erase(std::remove_if(list.begin(), list.end(), [&](const std::string& p) { return sameName(p, name); }),
               list.end());
    size_t at = position == kPriorityBottom ? list.size() : std::min<size_t>(position, list.size());
    list.insert(list.begin() + static_cast<long>(at), name);
    hive.setValue(key, "Providers", registry::multiStringValue(list));
  });
}

Status removeContextFunctionProvider(uint32_t table, const char16_t* context, uint32_t interfaceId,
                                     const char16_t* function, const char16_t* provider) {
  if (!acceptableName(context, true) || !acceptableName(function, true)) return registry::kStatusUnsuccessful;
  const std::string name = narrow(provider);
  const std::string key = contextFunctionKey(table, narrow(context), interfaceId, narrow(function));
  return registry::editHive(registry::Hive::LocalMachine, [&](HiveDocument& hive) {
    auto current = hive.value(key, "Providers", ValueType::MultiString);
    if (!current) return;
    std::vector<std::string> list = registry::multiStrings(*current);
    const size_t before = list.size();
    list.erase(std::remove_if(list.begin(), list.end(), [&](const std::string& p) { return sameName(p, name); }),
               list.end());
    if (list.size() == before) return;  // not listed: the value stays as it is written
    if (list.empty()) {
      hive.deleteValue(key, "Providers");
    } else {
      hive.setValue(key, "Providers", registry::multiStringValue(list));
    }
  });
}

const RegistrationFunctions& platformRegistrationFunctions() {
  static const RegistrationFunctions functions{registerProvider, unregisterProvider, addContextFunctionProvider,
                                               removeContextFunctionProvider};
  return functions;
}

}  // namespace platform::provider_registration

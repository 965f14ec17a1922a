/*
 * Turns the emulator's command line into an EmulatorConfig: --config files are first expanded into
 * extra arguments, then each option is consumed together with its values. Token option strings are
 * split on commas into key=value pairs and applied one by one to a TokenConfig. Fault values go
 * through a shared matcher that peels off a trailing *times and an @number before the kind and its
 * :value are read. The parsers report failure by returning false or nullopt with a message in
 * error.
 */
#include "tests/emulator/program/EmulatorConfig.h"

#include "tests/emulator/program/CardPull.h"

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

namespace velqor::emulator::program {

namespace {

// Base 0 lets strtoll take decimal, 0x hex and leading-0 octal ("010" gives 8); the whole text
// must be used up, so "12abc" and empty text fail.
bool parseNumber(const std::string& text, long long& value) {
  if (text.empty()) return false;
  char* end = nullptr;
  value = std::strtoll(text.c_str(), &end, 0);
  return end && *end == '\0';
}

// getline gives an empty part between adjacent separators, but a trailing separator adds none:
// "a,,b," gives a, an empty part, and b.
std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::string part;
  std::istringstream in(text);
  while (std::getline(in, part, separator)) parts.push_back(part);
  return parts;
}

// "<body>[@number][*times]" -> number (at most `highest`), times.
bool splitMatcher(std::string text, std::optional<long long>& number, long long highest, int& times,
                  std::string& error) {
  // One use unless a *count is given; "always" is stored as -1.
  times = 1;
  // The star part is cut off before the at sign is looked for, so in "code:40@1*always" the count
  // is "always" and the number is 1.
  size_t star = text.find('*');
  if (star != std::string::npos) {
    std::string count = text.substr(star + 1);
    long long value = 0;
    if (count == "always") {
      times = -1;
    } else if (parseNumber(count, value) && value > 0) {
      times = static_cast<int>(value);
    } else {
      error = "bad repeat count: " + count;
      return false;
    }
    text.erase(star);
  }
  size_t at = text.find('@');
  if (at != std::string::npos) {
    long long value = 0;
    // The number must lie in 0..highest: 0xFF for a command byte, 0x7FFFFFFF for a command id.
    if (!parseNumber(text.substr(at + 1), value) || value < 0 || value > highest) {
      error = "bad command: " + text.substr(at + 1);
      return false;
    }
    number = value;
    text.erase(at);
  }
  return true;
}

// The same for a command byte.
bool splitMatcher(const std::string& text, std::optional<uint8_t>& command, int& times, std::string& error) {
  std::optional<long long> number;
  if (!splitMatcher(text, number, 0xFF, times, error)) return false;
  if (number) command = static_cast<uint8_t>(*number);
  return true;
}

// The kind text without the matcher suffixes, cut at the first @ or *: "code:40@1*always" gives
// "code:40".
std::string body(const std::string& text) { return text.substr(0, text.find_first_of("@*")); }

// "<kind>[:value]" -> kind text and value (0 when absent).
bool splitValue(std::string text, std::string& kind, int& value, std::string& error) {
  // Only the first colon splits, and the value goes through parseNumber, so "code:0x6A" gives 106;
  // with no colon the value stays 0.
  size_t colon = text.find(':');
  value = 0;
  if (colon != std::string::npos) {
    long long number = 0;
    if (!parseNumber(text.substr(colon + 1), number)) {
      error = "bad fault value: " + text;
      return false;
    }
    value = static_cast<int>(number);
    text.erase(colon);
  }
  kind = text;
  return true;
}

bool parseHidFault(const std::string& text, HidFault& fault, std::string& error) {
  static const std::map<std::string, HidFaultKind> kinds = {
      {"keepalives", HidFaultKind::KeepAlives},   {"endless", HidFaultKind::EndlessKeepAlives},
      {"error", HidFaultKind::ErrorReport},       {"wrongchannel", HidFaultKind::WrongChannel},
      {"foreign", HidFaultKind::ForeignChannel},  {"oversized", HidFaultKind::OversizedReply},
      {"silence", HidFaultKind::Silence},         {"disappear", HidFaultKind::Disappear}};
  // The matcher reads the full text, then splitValue works on the body without suffixes; the kind
  // must be one of the table's names.
  if (!splitMatcher(text, fault.command, fault.remaining, error)) return false;
  std::string kindText;
  if (!splitValue(body(text), kindText, fault.value, error)) return false;
  auto kind = kinds.find(kindText);
  if (kind == kinds.end()) {
    error = "unknown HID fault: " + kindText;
    return false;
  }
  fault.kind = kind->second;
  return true;
}

bool parseTokenFault(const std::string& text, Fault& fault, std::string& error) {
  static const std::map<std::string, FaultKind> kinds = {
      {"code", FaultKind::ResponseCode},         {"badtag", FaultKind::BadGcmTag},
      {"nocommandid", FaultKind::MissingCommandId}, {"wrongcommandid", FaultKind::WrongCommandId},
      {"statusbyte", FaultKind::StatusByte},     {"key45", FaultKind::ChallengeKeyInClaim45},
      {"noanswer", FaultKind::NoAnswer}};
  std::optional<long long> commandId;
  // Here the @ number is a command id, stored only when given; otherwise fault.commandId keeps its
  // default.
  if (!splitMatcher(text, commandId, 0x7FFFFFFF, fault.remaining, error)) return false;
  if (commandId) fault.commandId = static_cast<int32_t>(*commandId);
  std::string kindText;
  if (!splitValue(body(text), kindText, fault.value, error)) return false;
  auto kind = kinds.find(kindText);
  if (kind == kinds.end()) {
    error = "unknown token fault: " + kindText;
    return false;
  }
  fault.kind = kind->second;
  return true;
}

bool parseStatusWord(const std::string& text, StatusWordFault& fault, std::string& error) {
  if (!splitMatcher(text, fault.command, fault.remaining, error)) return false;
  char* end = nullptr;
  std::string word = body(text);
  // The body is read as hex: "6A82@0xA4*2" gives status word 0x6A82 for command 0xA4, twice.
  unsigned long value = std::strtoul(word.c_str(), &end, 16);
  // Empty text needs its own check, because strtoul leaves end on the terminating zero and would
  // pass it as 0.
  if (word.empty() || *end != '\0' || value > 0xFFFF) {
    error = "bad status word: " + word;
    return false;
  }
  fault.statusWord = static_cast<uint16_t>(value);
  return true;
}

bool applyTokenKey(TokenConfig& token, const std::string& key, const std::string& value, std::string& error) {
  long long number = 0;
  // Parses value into number within low..high inclusive and sets the message on failure; each
  // numeric key calls it before its cast, so the narrow uint16_t and uint8_t casts keep the value.
  auto numeric = [&](long long low, long long high) {
    if (parseNumber(value, number) && number >= low && number <= high) return true;
    error = "bad value for " + key + ": " + value;
    return false;
  };
  if (key == "door") {
    if (value != "hid" && value != "vpcd") {
      error = "door must be hid or vpcd";
      return false;
    }
    token.door = value == "hid" ? Door::Hid : Door::Vpcd;
  } else if (key == "name") {
    token.busName = value;
  } else if (key == "port") {
    if (!numeric(1, 65535)) return false;
    token.port = static_cast<uint16_t>(number);
  } else if (key == "serial") {
    token.profile.serial = value;
  } else if (key == "product") {
    if (!numeric(0, 65535)) return false;
    token.profile.productId = static_cast<uint32_t>(number);
  } else if (key == "firmware") {
    token.profile.firmware = value;
  } else if (key == "order") {
    if (!numeric(0, 255)) return false;
    token.profile.byteOrder = static_cast<uint8_t>(number);
  } else if (key == "vendor") {
    if (!numeric(0, 65535)) return false;
    token.vendorId = static_cast<uint16_t>(number);
  } else if (key == "interface") {
    if (!numeric(0, 255)) return false;
    token.interfaceNumber = static_cast<int>(number);
  } else if (key == "product-name") {
    token.productText = value;
  } else if (key == "keys") {
    // Each '+' part is appended as a key kind, so "ec-p256+rsa-2048" adds two, and a repeated
    // keys= adds more.
    for (const std::string& kind : split(value, '+')) token.keyKinds.push_back(kind);
  } else if (key == "import") {
    token.importFiles.push_back(value);
  } else if (key == "password") {
    token.userPassword = value;
  } else if (key == "model") {
    token.profile.model = value;
  } else if (key == "cert") {
    token.certificateFiles.push_back(value);
  } else if (key == "fresh") {
    // Any value other than "0" turns fresh on.
    token.fresh = value != "0";
  } else if (key == "skew") {
    if (!numeric(0, 1LL << 40)) return false;
    token.options.maxClockSkewSeconds = number;
  } else if (key == "delay") {
    if (!numeric(0, 60000)) return false;
    token.answerDelayMs = static_cast<int>(number);
  } else if (key == "hidfault") {
    HidFault fault;
    if (!parseHidFault(value, fault, error)) return false;
    token.hidFaults.push_back(fault);
  } else if (key == "fault") {
    Fault fault;
    if (!parseTokenFault(value, fault, error)) return false;
    token.tokenFaults.push_back(fault);
  } else if (key == "atr") {
    // An empty result is refused, since an empty atr field stands for the default ATR.
    token.atr = atrFromHex(value);
    if (token.atr.empty()) {
      error = "bad ATR: " + value;
      return false;
    }
  } else if (key == "pull") {
    token.pullTrigger = value;
  } else if (key == "sw") {
    StatusWordFault fault;
    if (!parseStatusWord(value, fault, error)) return false;
    token.statusWords.push_back(fault);
  } else {
    error = "unknown token key: " + key;
    return false;
  }
  return true;
}

// Each line loses everything from its first '#', then its words are appended with a "--" prefix on
// the first, so "issuer ca ca.pem" becomes --issuer, ca, ca.pem; a value holding spaces splits
// into separate arguments.
bool readConfigFile(const std::string& path, std::vector<std::string>& arguments, std::string& error) {
  std::ifstream in(path);
  if (!in) {
    error = "cannot read configuration " + path;
    return false;
  }
  std::string line;
  while (std::getline(in, line)) {
    line = line.substr(0, line.find('#'));
    std::istringstream words(line);
    std::string word;
    bool first = true;
    while (words >> word) {
      arguments.push_back(first ? "--" + word : word);
      first = false;
    }
  }
  return true;
}

}  // namespace

// Gives callers the same parser that the fault= token key uses.
bool parseFaultOption(const std::string& text, Fault& fault, std::string& error) {
  return parseTokenFault(text, fault, error);
}

std::optional<TokenConfig> parseTokenOptions(const std::string& options, std::string& error) {
  TokenConfig token;
  bool doorGiven = false;
  // Empty pairs, as from a doubled or trailing comma, are skipped, and a bare fresh needs no
  // value.
  for (const std::string& pair : split(options, ',')) {
    if (pair.empty()) continue;
    if (pair == "fresh") {
      token.fresh = true;
      continue;
    }
    size_t equals = pair.find('=');
    if (equals == std::string::npos) {
      error = "expected key=value in token options: " + pair;
      return std::nullopt;
    }
    std::string key = pair.substr(0, equals);
    doorGiven = doorGiven || key == "door";
    // Only the first '=' splits, so a value may itself contain '='.
    if (!applyTokenKey(token, key, pair.substr(equals + 1), error)) return std::nullopt;
  }
  // door must be named even though TokenConfig defaults to Hid, and vpcd also needs a nonzero
  // port.
  if (!doorGiven) {
    error = "token options without door: " + options;
    return std::nullopt;
  }
  if (token.door == Door::Vpcd && token.port == 0) {
    error = "vpcd token without port: " + options;
    return std::nullopt;
  }
  // Without name= the HID bus name falls back to the serial; this runs after all pairs, so key
  // order does not matter.
  if (token.busName.empty()) token.busName = token.profile.serial;
  return token;
}

std::optional<EmulatorConfig> parseArguments(const std::vector<std::string>& input, std::string& error) {
  std::vector<std::string> arguments;
  for (size_t i = 0; i < input.size(); ++i) {
    // A --config with no file name after it passes through unchanged and is then rejected as an
    // unknown option; arguments read from a file are not scanned for --config again.
    if (input[i] == "--config" && i + 1 < input.size()) {
      if (!readConfigFile(input[++i], arguments, error)) return std::nullopt;
    } else {
      arguments.push_back(input[i]);
    }
  }

  EmulatorConfig config;
  // The environment only sets a default, which a later --bus overwrites.
  if (const char* bus = std::getenv("VELQOR_HIDBUS_DIR")) config.busFolder = bus;
  // True when count values follow position i: for --bus at i = 0 among two arguments, 0 + 1 < 2
  // holds.
  auto need = [&](size_t i, size_t count) {
    if (i + count < arguments.size()) return true;
    error = arguments[i] + " needs " + std::to_string(count) + " value(s)";
    return false;
  };
  for (size_t i = 0; i < arguments.size(); ++i) {
    const std::string& option = arguments[i];
    if (option == "--bus") {
      if (!need(i, 1)) return std::nullopt;
      config.busFolder = arguments[++i];
    } else if (option == "--control") {
      if (!need(i, 1)) return std::nullopt;
      config.controlPath = arguments[++i];
    } else if (option == "--token") {
      if (!need(i, 1)) return std::nullopt;
      std::optional<TokenConfig> token = parseTokenOptions(arguments[++i], error);
      if (!token) return std::nullopt;
      config.tokens.push_back(*token);
    } else if (option == "--chip") {
      if (!need(i, 1)) return std::nullopt;
      std::optional<ChipOptions> chip = parseChipOptions(arguments[++i], error);
      if (!chip) return std::nullopt;
      config.chips.push_back(*chip);
    } else if (option == "--issuer") {
      if (!need(i, 2)) return std::nullopt;
      config.issuers.push_back({IssuerConfig::Kind::KeyFile, arguments[i + 1], arguments[i + 2], ""});
      i += 2;
    } else if (option == "--issuer-pfx" || option == "--make-issuer") {
      if (!need(i, 3)) return std::nullopt;
      // --issuer-pfx and --make-issuer take the same NAME FILE PASSWORD triple and differ only in
      // kind.
      IssuerConfig::Kind kind = option == "--make-issuer" ? IssuerConfig::Kind::Make : IssuerConfig::Kind::Pfx;
      config.issuers.push_back({kind, arguments[i + 1], arguments[i + 2], arguments[i + 3]});
      i += 3;
    } else {
      error = "unknown option: " + option;
      return std::nullopt;
    }
  }
  if (config.tokens.empty() && config.chips.empty()) {
    error = "no --token or --chip given";
    return std::nullopt;
  }
  // Checked after all options have been read, so --bus may come after the HID --token that needs
  // it.
  for (const TokenConfig& token : config.tokens) {
    if (token.door == Door::Hid && config.busFolder.empty()) {
      error = "a HID token needs --bus or VELQOR_HIDBUS_DIR";
      return std::nullopt;
    }
  }
  return config;
}

}  // namespace velqor::emulator::program

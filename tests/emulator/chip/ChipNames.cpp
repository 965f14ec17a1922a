// The words the emulator program's --chip option and the README use for states and faults.
#include "tests/emulator/chip/VirtualChip.h"

namespace velqor::chip {

namespace {

// `chipStateName` and `chipStateFromName` both search this one table, so each state's name is
// defined once for both directions.
const std::pair<ChipState, const char*> kStates[] = {
    {ChipState::Blank, "blank"},
    {ChipState::Provisioned, "provisioned"},
    {ChipState::Ready, "ready"},
    {ChipState::Populated, "populated"},
};

// `chipFaultName` and `chipFaultFromName` likewise share this table, so adding a fault here makes
// it both printable and parseable.
const std::pair<ChipFaultKind, const char*> kFaults[] = {
    {ChipFaultKind::DropChannel, "dropchannel"}, {ChipFaultKind::WrongAnswerMac, "wrongmac"},
    {ChipFaultKind::NoStatusObject, "nodo99"},   {ChipFaultKind::ShortAnswer, "shortanswer"},
    {ChipFaultKind::ShortRead, "shortread"},     {ChipFaultKind::Removal, "removal"},
    {ChipFaultKind::Reset, "reset"},             {ChipFaultKind::WrongPaceToken, "wrongtoken"},
    {ChipFaultKind::Chaining, "chaining"},       {ChipFaultKind::StatusWord, "sw"},
    {ChipFaultKind::WrongCardCryptogram, "wrongcryptogram"},
};

}  // namespace

// A linear search; a state missing from `kStates` prints as "?".
const char* chipStateName(ChipState state) {
  for (const auto& [value, name] : kStates) {
    if (value == state) return name;
  }
  return "?";
}

// The match is exact and case-sensitive, so "Ready" gives nullopt.
std::optional<ChipState> chipStateFromName(const std::string& name) {
  for (const auto& [value, text] : kStates) {
    if (name == text) return value;
  }
  return std::nullopt;
}

const char* chipFaultName(ChipFaultKind kind) {
  for (const auto& [value, name] : kFaults) {
    if (value == kind) return name;
  }
  return "?";
}

// An unknown fault word gives nullopt, leaving the caller to reject it.
std::optional<ChipFaultKind> chipFaultFromName(const std::string& name) {
  for (const auto& [value, text] : kFaults) {
    if (name == text) return value;
  }
  return std::nullopt;
}

}  // namespace velqor::chip

#include "tests/testbed/ReaderState.h"

#include <winscard.h>

#include <chrono>

namespace testbed {

namespace {

struct ReaderPorts {
  uint16_t firstPort;  // slot 0; slot 1 is the port after it
  const char* name;
};

// Must agree with tests/testbed/readers/velqor.conf.
constexpr ReaderPorts kReaders[] = {
    {35980, "VelqorDSC Reader"},
    {35984, "Brelvane Scanwork 5A3C0001"},
    {35988, "VelqorKey Reader"},
};

std::string pcscText(LONG code) { return pcsc_stringify_error(code); }

bool reached(DWORD state, CardState wanted) {
  if (wanted == CardState::Empty) return (state & SCARD_STATE_EMPTY) != 0;
  return (state & SCARD_STATE_PRESENT) != 0 && (state & SCARD_STATE_MUTE) == 0;
}

std::string wantedText(CardState wanted) { return wanted == CardState::Present ? "a card" : "no card"; }

class Context {
 public:
  Context() { code_ = SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &context_); }
  ~Context() {
    if (code_ == SCARD_S_SUCCESS) SCardReleaseContext(context_);
  }
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;
  LONG code() const { return code_; }
  SCARDCONTEXT handle() const { return context_; }

 private:
  SCARDCONTEXT context_ = 0;
  LONG code_;
};

}  // namespace

std::string readerOfPort(uint16_t port) {
  for (const ReaderPorts& reader : kReaders) {
    if (port == reader.firstPort || port == reader.firstPort + 1) {
      return reader.name + std::string(port == reader.firstPort ? " 00 00" : " 00 01");
    }
  }
  return "";
}

bool waitForCardState(const std::string& reader, CardState wanted, int timeoutMs, std::string* error) {
  auto fail = [&](const std::string& text) {
    if (error) *error = text;
    return false;
  };
  Context context;
  if (context.code() != SCARD_S_SUCCESS) return fail("no pcscd answers: " + pcscText(context.code()));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  SCARD_READERSTATE state{};
  state.szReader = reader.c_str();
  state.dwCurrentState = SCARD_STATE_UNAWARE;
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    DWORD wait = left.count() > 0 ? static_cast<DWORD>(left.count()) : 0;
    LONG code = SCardGetStatusChange(context.handle(), wait, &state, 1);
    if (code == SCARD_S_SUCCESS) {
      if (state.dwEventState & SCARD_STATE_UNKNOWN) return fail("pcscd does not list reader \"" + reader + "\"");
      if (reached(state.dwEventState, wanted)) return true;
      state.dwCurrentState = state.dwEventState & ~SCARD_STATE_CHANGED;
      continue;
    }
    if (code == SCARD_E_TIMEOUT || wait == 0) {
      return fail("pcscd did not report " + wantedText(wanted) + " in \"" + reader + "\" within " +
                  std::to_string(timeoutMs) + " ms");
    }
    return fail("SCardGetStatusChange on \"" + reader + "\": " + pcscText(code));
  }
}

bool waitForCardStateAt(uint16_t port, CardState wanted, int timeoutMs, std::string* error) {
  const std::string reader = readerOfPort(port);
  if (reader.empty()) {
    if (error) *error = "port " + std::to_string(port) + " is no reader of the test bed";
    return false;
  }
  return waitForCardState(reader, wanted, timeoutMs, error);
}

}  // namespace testbed

/*
 * Each wait opens its own system-scope PC/SC context and follows one reader through
 * SCardGetStatusChange until a predicate on its reported state holds or the deadline passes. The
 * context is released on return. The public functions differ only in the predicate: a card state,
 * the event counter read from the upper 16 bits, or a number of events since a given count
 * followed by a card state. A port maps to a reader name through the test bed's reader table.
 */
#include "tests/testbed/ReaderState.h"

#include <winscard.h>

#include <chrono>

namespace testbed {

namespace {

std::string pcscText(LONG code) { return pcsc_stringify_error(code); }

bool reached(DWORD state, CardState wanted) {
  if (wanted == CardState::Empty) return (state & SCARD_STATE_EMPTY) != 0;
  // A card that is present but mute does not count as present yet.
  return (state & SCARD_STATE_PRESENT) != 0 && (state & SCARD_STATE_MUTE) == 0;
}

std::string wantedText(CardState wanted) { return wanted == CardState::Present ? "a card" : "no card"; }

class Context {
 public:
  // The result is kept in code_, and the destructor releases only a context that was established.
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


// pcsc-lite reports a per-reader event counter in the upper 16 bits of dwEventState.
uint16_t eventsIn(DWORD state) { return static_cast<uint16_t>(state >> 16); }

bool fail(std::string* error, const std::string& text) {
  if (error) *error = text;
  return false;
}

// Follows the reader's state through SCardGetStatusChange until `done` holds for it.
template <typename Done>
bool followReader(const std::string& reader, int timeoutMs, std::string* error, const std::string& awaited, Done done) {
  Context context;
  if (context.code() != SCARD_S_SUCCESS) return fail(error, "no pcscd answers: " + pcscText(context.code()));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  SCARD_READERSTATE state{};
  state.szReader = reader.c_str();
  // UNAWARE makes the first call return the current state at once, so a reader already in the
  // wanted state succeeds without waiting for a change.
  state.dwCurrentState = SCARD_STATE_UNAWARE;
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    DWORD wait = left.count() > 0 ? static_cast<DWORD>(left.count()) : 0;
    LONG code = SCardGetStatusChange(context.handle(), wait, &state, 1);
    if (code == SCARD_S_SUCCESS) {
      if (state.dwEventState & SCARD_STATE_UNKNOWN) return fail(error, "pcscd does not list reader \"" + reader + "\"");
      if (done(state.dwEventState)) return true;
      // Dropping CHANGED from the current state makes the next call block until the state differs
      // from this one.
      state.dwCurrentState = state.dwEventState & ~SCARD_STATE_CHANGED;
      continue;
    }
    // Once the deadline has passed (wait is 0), any failure is reported as a time-out.
    if (code == SCARD_E_TIMEOUT || wait == 0) {
      return fail(error, "pcscd did not report " + awaited + " in \"" + reader + "\" within " +
                             std::to_string(timeoutMs) + " ms");
    }
    return fail(error, "SCardGetStatusChange on \"" + reader + "\": " + pcscText(code));
  }
}

}  // namespace

std::string readerOfPort(uint16_t port) {
  // Both slots of every reader are checked; no match gives an empty name.
  for (const TestbedReader& reader : kTestbedReaders) {
    for (int slot : {0, 1}) {
      if (port == slotPort(reader, slot)) return slotName(reader, slot);
    }
  }
  return "";
}

bool waitForCardState(const std::string& reader, CardState wanted, int timeoutMs, std::string* error) {
  return followReader(reader, timeoutMs, error, wantedText(wanted),
                      [wanted](DWORD state) { return reached(state, wanted); });
}

std::optional<uint16_t> cardEventCount(const std::string& reader, std::string* error) {
  uint16_t count = 0;
  // With a time-out of 0, the UNAWARE first call returns the current state, and the predicate
  // accepts it unconditionally.
  if (!followReader(reader, 0, error, "its state", [&count](DWORD state) {
        count = eventsIn(state);
        return true;
      })) {
    return std::nullopt;
  }
  return count;
}

bool waitForCardEvents(const std::string& reader, uint16_t since, int events, CardState wanted, int timeoutMs,
                       std::string* error) {
  const std::string awaited = std::to_string(events) + " card event(s) since count " + std::to_string(since) +
                              ", then " + wantedText(wanted);
  return followReader(reader, timeoutMs, error, awaited, [=](DWORD state) {
    // The uint16_t subtraction wraps, so a counter that rolls over still gives the right
    // difference: since 65535 and a count of 1 gives 2.
    return static_cast<uint16_t>(eventsIn(state) - since) >= events && reached(state, wanted);
  });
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

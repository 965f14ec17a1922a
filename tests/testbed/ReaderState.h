#pragma once
// What the test bed's pcscd reports about its virtual readers. A test that puts a card into a
// reader, takes it out or swaps it waits here until pcscd reports that state before its next step:
// pcscd polls a vpcd reader (about every 400 ms), so until then it may still show a card that is
// gone, or no card yet. A swap done faster than that poll is never seen as one at all: pcscd keeps
// the old card's state and every command to the new card fails.
#include <cstdint>
#include <optional>
#include <string>

#include "tests/testbed/TestbedReaders.h"

namespace testbed {

enum class CardState { Present, Empty };

// The name pcscd gives the reader slot a vpcd port belongs to ("VelqorKey Reader 00 01" for the
// chip reader's second port), as tests/testbed/readers/velqor.conf configures it; empty for a port
// of no reader.
std::string readerOfPort(uint16_t port);

// Waits until pcscd reports the reader with a card in it (Present: powered, its ATR known) or
// without one (Empty), through SCardGetStatusChange. False when the time runs out, the reader is
// not listed or no pcscd answers; `error` then says which.
bool waitForCardState(const std::string& reader, CardState wanted, int timeoutMs = 20000,
                      std::string* error = nullptr);
bool waitForCardStateAt(uint16_t port, CardState wanted, int timeoutMs = 20000, std::string* error = nullptr);

// pcscd's count of card events (a card seen arriving or leaving) in the reader so far, the high 16
// bits of the state SCardGetStatusChange reports; nothing when no pcscd answers or the reader is not
// listed. A test that takes a card out reads it first and then waits on the count: a removal that
// is over before the test looks still counts, where a wait for the current state would miss it.
std::optional<uint16_t> cardEventCount(const std::string& reader, std::string* error = nullptr);

// Waits until pcscd has counted at least `events` card events in the reader since `since` (from
// cardEventCount) and reports the wanted state.
bool waitForCardEvents(const std::string& reader, uint16_t since, int events, CardState wanted,
                       int timeoutMs = 20000, std::string* error = nullptr);

}  // namespace testbed

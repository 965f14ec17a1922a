/*
 * Implements the PC/SC Api over pcsc-lite's SCard calls, one method per call, each turning the
 * library's LONG result into the int32_t code that the header's constants use. Contexts and
 * handles travel as intptr_t and are cast back to SCARDCONTEXT or SCARDHANDLE at every call.
 * establishContext, connect, reconnect and status write their outputs only when the call succeeds.
 * systemApi hands every caller the same instance.
 */
#include "platform/pcsc.h"

#include <winscard.h>

namespace platform::pcsc {
namespace {

// Going through uint32_t keeps the low 32 bits of the 8-byte LONG, so a code such as 0x8010002E
// comes out equal to kNoReadersAvailable.
int32_t result(LONG code) { return static_cast<int32_t>(static_cast<uint32_t>(code)); }

class PcscLite final : public Api {
 public:
  int32_t establishContext(CardContext* context) override {
    SCARDCONTEXT made = 0;
    LONG code = SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &made);
    if (code == SCARD_S_SUCCESS) *context = static_cast<CardContext>(made);
    return result(code);
  }

  int32_t releaseContext(CardContext context) override {
    return result(SCardReleaseContext(static_cast<SCARDCONTEXT>(context)));
  }

  int32_t listReaders(CardContext context, std::vector<std::string>* readers) override {
    readers->clear();
    DWORD length = 0;
    // With a null buffer the call only reports the size the reader list needs: names each ended by
    // '\0', then one more '\0'.
    LONG code = SCardListReaders(static_cast<SCARDCONTEXT>(context), nullptr, nullptr, &length);
    if (code != SCARD_S_SUCCESS) return result(code);
    // The spare zero byte past `length` keeps the walk below terminated even if the service leaves
    // off the list's final '\0'.
    std::vector<char> names(length + 1, '\0');
    code = SCardListReaders(static_cast<SCARDCONTEXT>(context), nullptr, names.data(), &length);
    if (code != SCARD_S_SUCCESS) return result(code);
    // Stops at the empty name that ends the list, or at the buffer's end; each step skips one name
    // and its '\0'.
    for (const char* name = names.data(); *name != '\0' && name < names.data() + names.size();
         name += std::string(name).size() + 1) {
      readers->emplace_back(name);
    }
    return kSuccess;
  }

  int32_t connect(CardContext context, const std::string& reader, CardHandle* handle,
                  uint32_t* protocol) override {
    SCARDHANDLE made = 0;
    DWORD active = 0;
    LONG code = SCardConnect(static_cast<SCARDCONTEXT>(context), reader.c_str(), SCARD_SHARE_SHARED,
                             SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &made, &active);
    if (code == SCARD_S_SUCCESS) {
      *handle = static_cast<CardHandle>(made);
      *protocol = static_cast<uint32_t>(active);
    }
    return result(code);
  }

  int32_t reconnect(CardHandle handle, uint32_t* protocol) override {
    DWORD active = 0;
    LONG code = SCardReconnect(static_cast<SCARDHANDLE>(handle), SCARD_SHARE_SHARED,
                               SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, SCARD_RESET_CARD, &active);
    if (code == SCARD_S_SUCCESS) *protocol = static_cast<uint32_t>(active);
    return result(code);
  }

  int32_t disconnect(CardHandle handle) override {
    return result(SCardDisconnect(static_cast<SCARDHANDLE>(handle), SCARD_LEAVE_CARD));
  }

  int32_t status(CardHandle handle, uint32_t* protocol, std::string* reader) override {
    // Zero-filled and one byte longer than the longest name, so `name` is always terminated; the
    // ATR is read only because the call requires a buffer.
    char name[MAX_READERNAME + 1] = {};
    DWORD nameLength = sizeof name;
    DWORD state = 0;
    DWORD active = 0;
    BYTE atr[MAX_ATR_SIZE];
    DWORD atrLength = sizeof atr;
    LONG code = SCardStatus(static_cast<SCARDHANDLE>(handle), name, &nameLength, &state, &active, atr, &atrLength);
    if (code == SCARD_S_SUCCESS) {
      *protocol = static_cast<uint32_t>(active);
      if (reader) *reader = name;
    }
    return result(code);
  }

  int32_t transmit(CardHandle handle, uint32_t protocol, const uint8_t* command, size_t commandLength,
                   uint8_t* answer, size_t* answerLength) override {
    // The send header is built from the protocol the caller passes, as connect or reconnect
    // reported it.
    SCARD_IO_REQUEST sendPci{protocol, sizeof(SCARD_IO_REQUEST)};
    // On entry *answerLength is the answer buffer's capacity; on return it is the received length,
    // or 0 after a failure.
    DWORD received = static_cast<DWORD>(*answerLength);
    LONG code = SCardTransmit(static_cast<SCARDHANDLE>(handle), &sendPci, command, static_cast<DWORD>(commandLength),
                              nullptr, answer, &received);
    *answerLength = code == SCARD_S_SUCCESS ? static_cast<size_t>(received) : 0;
    return result(code);
  }

  int32_t beginTransaction(CardHandle handle) override {
    return result(SCardBeginTransaction(static_cast<SCARDHANDLE>(handle)));
  }

  int32_t endTransaction(CardHandle handle) override {
    return result(SCardEndTransaction(static_cast<SCARDHANDLE>(handle), SCARD_LEAVE_CARD));
  }
};

}  // namespace

Api& systemApi() {
  // Made on the first call, then kept for the life of the process.
  static PcscLite api;
  return api;
}

}  // namespace platform::pcsc

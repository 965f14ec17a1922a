// The result codes that smart card modules answer with: the smart card service's codes (facility
// 0x10, as unsigned 32-bit values) and the few general Windows error numbers the minidriver
// interface uses. Declared from the published values, for DWORD results.
#pragma once

#include "platform/wintypes/WinErrors.h"
#include "platform/wintypes/WinTypes.h"

// Smart card service results.
constexpr DWORD SCARD_S_SUCCESS = 0;
constexpr DWORD SCARD_E_INVALID_PARAMETER = 0x80100004;
constexpr DWORD SCARD_E_NO_MEMORY = 0x80100006;
constexpr DWORD SCARD_E_INSUFFICIENT_BUFFER = 0x80100008;
constexpr DWORD SCARD_E_NO_SMARTCARD = 0x8010000C;
constexpr DWORD SCARD_E_UNKNOWN_CARD = 0x8010000D;
constexpr DWORD SCARD_E_UNEXPECTED = 0x8010001F;
constexpr DWORD SCARD_E_UNSUPPORTED_FEATURE = 0x80100022;
constexpr DWORD SCARD_E_DIR_NOT_FOUND = 0x80100023;
constexpr DWORD SCARD_E_FILE_NOT_FOUND = 0x80100024;
constexpr DWORD SCARD_E_COMM_DATA_LOST = 0x8010002F;
constexpr DWORD SCARD_E_NO_KEY_CONTAINER = 0x80100030;
constexpr DWORD SCARD_W_REMOVED_CARD = 0x80100069;
constexpr DWORD SCARD_W_WRONG_CHV = 0x8010006B;
constexpr DWORD SCARD_W_CHV_BLOCKED = 0x8010006C;
constexpr DWORD SCARD_W_CARD_NOT_AUTHENTICATED = 0x8010006F;

static_assert(sizeof(SCARD_E_UNEXPECTED) == 4, "results are 32-bit DWORDs");

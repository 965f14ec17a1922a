// Card properties and capabilities: what the provider asks before it uses the card. Almost all
// answers are constants describing a read-only card with fixed-size RSA keys and one user PIN.
#include <cstring>
#include <functional>

#include "minidriver/Exports.h"
#include "minidriver/DebugLog.h"

namespace minidriver {
namespace {

// Used for every field of CARD_KEY_SIZES: minimum, default, maximum and increment are all 2048
// bits.
constexpr DWORD kKeyBits = 2048;
// Shared by the Free Space property and CardQueryFreeSpace, with 0 containers available.
constexpr DWORD kBytesAvailable = 12288;
constexpr DWORD kMaxContainers = 6;
// The only flags value the Algorithms property accepts.
constexpr DWORD kAsymmetricAlgorithms = 2;
// Returned as is by the Chaining Modes property.
constexpr DWORD kChainingModes = 3;

struct Answer {
  // The value copied to the caller; for every row but PIN Information, its length is also the size
  // reported when the room is short.
  std::vector<uint8_t> bytes;
  DWORD result = SCARD_S_SUCCESS;  // a refusal decided before the room is looked at
};

// Raw object bytes in memory order, including any padding; a DWORD 1 gives 01 00 00 00 on a
// little-endian host.
template <typename T>
std::vector<uint8_t> bytesOf(const T& value) {
  std::vector<uint8_t> bytes(sizeof value);
  std::memcpy(bytes.data(), &value, sizeof value);
  return bytes;
}

// Builds the set from this context's flags: both give pinSetOf(ROLE_USER) | pinSetOf(ROLE_ADMIN),
// and neither gives 0.
PIN_SET authenticatedSetOf(const ContextView& view) {
  PIN_SET set = 0;
  if (view.userAuthenticated) set |= pinSetOf(ROLE_USER);
  if (view.adminAuthenticated) set |= pinSetOf(ROLE_ADMIN);
  return set;
}

// One supported property. name must match exactly, case included. A null logLine makes getProperty
// log its own PIN information line, and a tooSmallLine ending in a space gets the required size
// appended.
struct PropertyRow {
  const char16_t* name;
  const char* logLine;        // on entry
  const char* tooSmallLine;   // nullptr: nothing logged
  const char* successLine;    // nullptr: nothing logged
  // Receives the context view and the flags argument; PIN Information reads the flags as the PIN
  // id.
  std::function<Answer(const ContextView&, DWORD flags)> answer;
};

Answer value(std::vector<uint8_t> bytes) { return {std::move(bytes), SCARD_S_SUCCESS}; }
Answer dword(DWORD number) { return value(bytesOf(number)); }

const std::vector<PropertyRow>& propertyRows() {
  // Built on the first call and reused afterwards; getProperty takes the first row whose name
  // matches.
  static const std::vector<PropertyRow> rows = {
      {u"Card Identifier", "Property = CP_CARD_GUID", "CP_CARD_GUID: buffer too small, required = ", nullptr,
       [](const ContextView& view, DWORD) {
         // The GUID is the serial's first 16 bytes, zero-padded: serial AB12 gives its four bytes
         // then twelve zeros, and a longer serial is cut at 16.
         std::vector<uint8_t> id(16, 0);
         std::memcpy(id.data(), view.serial.data(), std::min<size_t>(view.serial.size(), 16));
         debugLine("CP_CARD_GUID: returning per-device GUID for serial=[" + view.serial + "]");
         return value(id);
       }},
      {u"Read Only Mode", "Property = CP_CARD_READ_ONLY", "CP_CARD_READ_ONLY: buffer too small, required = ",
       "CP_CARD_READ_ONLY: returning TRUE (card is readble)", [](const ContextView&, DWORD) { return dword(TRUE); }},
      {u"Free Space", "Property = CP_CARD_FREE_SPACE", "CP_CARD_FREE_SPACE: buffer too small, required = ",
       "CP_CARD_FREE_SPACE: key slots = 0",
       [](const ContextView&, DWORD) {
         // Fields: version, bytes available, containers available, maximum containers.
         return value(bytesOf(CARD_FREE_SPACE_INFO{CARD_FREE_SPACE_INFO_CURRENT_VERSION, kBytesAvailable, 0,
                                                   kMaxContainers}));
       }},
      {u"Key Sizes", "Property = CP_CARD_KEYSIZES", "CP_CARD_KEYSIZES: buffer too small, required = ",
       "CP_CARD_KEYSIZES: returning 2048-bit fixed key size",
       [](const ContextView&, DWORD) {
         return value(bytesOf(CARD_KEY_SIZES{CARD_KEY_SIZES_CURRENT_VERSION, kKeyBits, kKeyBits, kKeyBits, kKeyBits}));
       }},
      {u"Capabilities", "Property = CP_CARD_CAPABILITIES", "CP_CARD_CAPABILITIES: buffer too small, required = ",
       nullptr,
       [](const ContextView&, DWORD) {
         // Certificate compression on and key generation off, as in CardQueryCapabilities.
         return value(bytesOf(CARD_CAPABILITIES{CARD_CAPABILITIES_CURRENT_VERSION, TRUE, FALSE}));
       }},
      {u"Cache Mode", "Property = CP_CARD_CACHE_MODE", "CP_CARD_CACHE_MODE: buffer too small, required = ",
       "CP_CARD_CACHE_MODE: returning CP_CACHE_MODE_SESSION_ONLY mode",
       [](const ContextView&, DWORD) { return dword(CP_CACHE_MODE_SESSION_ONLY); }},
      {u"Card Serial Number", "Property = CP_CARD_SERIAL_NUMBER", "Buffer is not sufficent", nullptr,
       [](const ContextView& view, DWORD) {
         // UTF-16LE with its terminating zero, unit by unit.
         std::vector<uint8_t> bytes;
         // Low byte first: serial A1 gives 41 00 31 00, then the 00 00 terminator, 6 bytes in all.
         for (char16_t unit : widened(view.serial)) {
           bytes.push_back(static_cast<uint8_t>(unit & 0xFF));
           bytes.push_back(static_cast<uint8_t>(unit >> 8));
         }
         bytes.insert(bytes.end(), {0, 0});
         return value(bytes);
       }},
      {u"PIN Information", nullptr, nullptr, nullptr,
       [](const ContextView&, DWORD pinId) {
         // Any PIN id but user or admin gets a zeroed PIN_INFO-sized buffer and
         // SCARD_E_INVALID_PARAMETER; getProperty returns the error without copying.
         if (pinId != ROLE_USER && pinId != ROLE_ADMIN) {
           logError("CP_CARD_PIN_INFO: invalid PIN_ID=" + std::to_string(pinId));
           return Answer{std::vector<uint8_t>(sizeof(PIN_INFO)), SCARD_E_INVALID_PARAMETER};
         }
         PIN_INFO info{};
         info.dwVersion = PIN_INFO_CURRENT_VERSION;
         info.PinType = AlphaNumericPinType;
         info.PinPurpose = pinId == ROLE_USER ? AuthenticationPin : AdministratorPin;
         // Changing needs the user role and unblocking the admin role, for both PIN ids.
         info.dwChangePermission = pinSetOf(ROLE_USER);
         info.dwUnblockPermission = pinSetOf(ROLE_ADMIN);
         info.PinCachePolicy = {PIN_CACHE_POLICY_CURRENT_VERSION, PinCacheNormal, 0};
         info.dwFlags = 0;
         return value(bytesOf(info));
       }},
      {u"Supports Windows x.509 Enrollment", "Property = Supports Windows x.509 Enrollment",
       "Enrollment property: buffer too small, required = ", "Enrollment property: returning TRUE ( supported)",
       [](const ContextView&, DWORD) { return dword(TRUE); }},
      {u"PIN List", "Property = CP_CARD_LIST_PINS", nullptr, "CP_CARD_LIST_PINS: returning PIN_SET with ROLE_USER",
       [](const ContextView&, DWORD) { return dword(pinSetOf(ROLE_USER)); }},
      {u"Authenticated State", "Property = CP_CARD_AUTHENTICATED_STATE", "Insufficient Buffer", nullptr,
       [](const ContextView& view, DWORD) {
         PIN_SET set = authenticatedSetOf(view);
         debugLine("CP_CARD_AUTHENTICATED_STATE: returning " + std::to_string(set));
         return dword(set);
       }},
      {u"Algorithms", "Property = CP_ENUM_ALGORITHMS", "Insufficient Buffer for asymmetric algs", nullptr,
       [](const ContextView&, DWORD flags) {
         // Only asymmetric algorithms are listed; any other flags value answers
         // SCARD_E_INVALID_PARAMETER with no bytes copied.
         if (flags != kAsymmetricAlgorithms) {
           debugLine("unknown algoritm :: " + std::to_string(flags));
           return Answer{std::vector<uint8_t>(2 * sizeof(ALG_ID)), SCARD_E_INVALID_PARAMETER};
         }
         // Two ALG_IDs, 8 bytes.
         const ALG_ID algorithms[2] = {CALG_RSA_KEYX, CALG_RSA_SIGN};
         return value(bytesOf(algorithms));
       }},
      {u"PIN Strength Verify", "Property = CP_CARD_PIN_STRENGTH_VERIFY", "Insufficient Buffer", nullptr,
       [](const ContextView&, DWORD) { return dword(FALSE); }},
      {u"Key Import Support", "Property = CP_KEY_IMPORT_SUPPORT", "Insufficient Buffer", nullptr,
       [](const ContextView&, DWORD) { return dword(0); }},
      {u"Padding Schemes", "Property = CP_PADDING_SCHEMES", "buffer is not sufficent", nullptr,
       [](const ContextView&, DWORD) { return dword(CARD_PADDING_PKCS1); }},
      {u"Chaining Modes", "Property = CP_CHAINING_MODES", "buffer is not sufficent", nullptr,
       [](const ContextView&, DWORD) { return dword(kChainingModes); }},
  };
  return rows;
}

// Measures the answer first and copies it only if the room holds it. A null buffer or short room
// writes the required size to *length and answers ERROR_INSUFFICIENT_BUFFER. A failing answer
// returns its code without writing *length. Unknown names answer SCARD_E_UNSUPPORTED_FEATURE.
DWORD getProperty(PCARD_DATA cardData, LPCWSTR property, PBYTE data, DWORD room, PDWORD length, DWORD flags) {
  if (cardData == nullptr || property == nullptr || length == nullptr) {
    logError("CardGetProperty: invalid parameter(s)");
    return ERROR_INVALID_PARAMETER;
  }
  MiniDriverContext* context = contextOf(cardData);
  if (context == nullptr) {
    logError("CardGetProperty: provider context is NULL");
    return ERROR_INVALID_PARAMETER;
  }
  const std::u16string name(property);
  for (const PropertyRow& row : propertyRows()) {
    if (name != row.name) continue;
    // Taken only once a row matches, so unknown names never read the context view.
    ContextView view = viewOf(*context);
    if (row.logLine) {
      debugLine(row.logLine);
    } else {
      // Only PIN Information has no logLine, so this is its entry log, showing the flags it reads
      // as a PIN id.
      debugLine("=== CardGetProperty: CP_CARD_PIN_INFO serial=[" + view.serial + "] dwFlags=" + std::to_string(flags));
    }
    // The algorithm list exists only for asymmetric operations, whatever the room.
    if (name == u"Algorithms" && flags != kAsymmetricAlgorithms) return row.answer(view, flags).result;
    const bool pinInfo = name == u"PIN Information";
    // Sizing calls the row with ROLE_USER as flags, so a successful call runs answer twice and any
    // debug lines inside it appear twice. PIN Information is sized as sizeof(PIN_INFO) without
    // calling it.
    std::vector<uint8_t> sized = pinInfo ? std::vector<uint8_t>(sizeof(PIN_INFO)) : row.answer(view, ROLE_USER).bytes;
    // Example: an ASCII serial of 8 characters needs 18 bytes; with room 10, *length becomes 18
    // and nothing is copied.
    if (data == nullptr || room < sized.size()) {
      *length = static_cast<DWORD>(sized.size());
      if (pinInfo) {
        logError("CP_CARD_PIN_INFO: buffer too small, required = " + std::to_string(sized.size()) +
                 ", cbData = " + std::to_string(room));
      } else if (row.tooSmallLine) {
        std::string line = row.tooSmallLine;
        // Only lines ending in a space take the size; the others are logged as they are.
        if (line.back() == ' ') line += std::to_string(sized.size());
        debugLine(line);
      }
      return ERROR_INSUFFICIENT_BUFFER;
    }
    Answer answer = row.answer(view, flags);
    // The real call uses the caller's flags; an error here leaves data and *length untouched.
    if (answer.result != SCARD_S_SUCCESS) return answer.result;
    std::memcpy(data, answer.bytes.data(), answer.bytes.size());
    *length = static_cast<DWORD>(answer.bytes.size());
    if (row.successLine) debugLine(row.successLine);
    return SCARD_S_SUCCESS;
  }
  debugLine("CardGetProperty: unsupported property requested = " + narrowed(name));
  return SCARD_E_UNSUPPORTED_FEATURE;
}

// Copies instead of casting, so data needs no alignment; the caller has checked for 4 bytes.
DWORD readDword(PBYTE data) {
  DWORD value = 0;
  std::memcpy(&value, data, sizeof value);
  return value;
}

// Reads length / 2 UTF-16 units, dropping an odd last byte, and stops at the first zero unit.
// Example: length 7 gives 3 units; length 0 or 1 gives empty text.
std::string wideTextOf(PBYTE data, DWORD length) {
  std::u16string text(length / 2, u'\0');
  std::memcpy(&text[0], data, text.size() * sizeof(char16_t));
  size_t end = text.find(u'\0');
  if (end != std::u16string::npos) text.resize(end);
  return narrowed(text);
}

// Stores nothing: a known property is checked for a value and a minimum length, then only logged,
// and flags are only logged. Unknown names answer SCARD_E_UNSUPPORTED_FEATURE before the null
// check on data.
DWORD setProperty(PCARD_DATA cardData, LPCWSTR property, PBYTE data, DWORD length, DWORD flags) {
  debugLine("dwflaogs :: " + std::to_string(flags));
  if (cardData == nullptr || property == nullptr) {
    debugLine("PcardData Or wszProperty is Empty");
    return ERROR_INVALID_PARAMETER;
  }
  MiniDriverContext* context = contextOf(cardData);
  if (context == nullptr) {
    debugLine("pcontext is invalid");
    return ERROR_INVALID_PARAMETER;
  }
  const std::u16string name(property);
  static const std::u16string known[] = {u"Cache Mode", u"Supports Windows x.509 Enrollment", u"Card Identifier",
                                         u"Card Serial Number", u"PIN Information", u"Parent Window",
                                         u"PIN Context String", u"PIN Strength Verify"};
  // Eight names are accepted; any other, including properties that CardGetProperty answers but
  // that are not listed here, is refused.
  if (std::find(std::begin(known), std::end(known), name) == std::end(known)) {
    debugLine("CardSetProperty: unsupported property = " + narrowed(name));
    return SCARD_E_UNSUPPORTED_FEATURE;
  }
  if (data == nullptr) {
    debugLine("CardSetProperty: no value for " + narrowed(name));
    return ERROR_INVALID_PARAMETER;
  }
  // Short values answer ERROR_INSUFFICIENT_BUFFER: 4 bytes for the DWORD properties, 8 for Parent
  // Window and sizeof(PIN_INFO) for PIN Information; the other names take any length.
  auto needs = [&](DWORD room) { return length >= room; };
  if (name == u"Cache Mode" || name == u"PIN Strength Verify") {
    if (!needs(4)) return ERROR_INSUFFICIENT_BUFFER;
    debugLine(std::string(name == u"Cache Mode" ? "CardSetProperty: CP_CARD_CACHE_MODE = "
                                               : "CardSetProperty: CP_CARD_PIN_STRENGTH_VERIFY = ") +
             std::to_string(readDword(data)));
  } else if (name == u"Supports Windows x.509 Enrollment") {
    debugLine("CardSetProperty: CP_SUPPORTS_WIN_X509_ENROLLMENT set");
  } else if (name == u"Card Identifier") {
    debugLine("CardSetProperty: CP_CARD_GUID accepted for serial=[" + serialOf(*context) + "]");
  } else if (name == u"Card Serial Number") {
    // The context stays bound to the token its card handle reached; only a no-op write is accepted.
    std::string serial = wideTextOf(data, length);
    // Compared after stopping at the first zero unit, so bytes after the terminator are ignored.
    if (serial != serialOf(*context)) {
      debugLine("CardSetProperty: CP_CARD_SERIAL_NO cannot be changed");
      return SCARD_E_UNSUPPORTED_FEATURE;
    }
    debugLine("CardSetProperty: CP_CARD_SERIAL_NO = " + serial);
  } else if (name == u"PIN Information") {
    if (!needs(sizeof(PIN_INFO))) {
      debugLine("pin info buffer not sufficent");
      return ERROR_INSUFFICIENT_BUFFER;
    }
    debugLine("CardSetProperty: CP_CARD_PIN_INFO updated");
  } else if (name == u"Parent Window") {
    if (!needs(8)) return ERROR_INSUFFICIENT_BUFFER;
    debugLine("CardSetProperty: CP_PARENT_WINDOW updated");
  } else if (name == u"PIN Context String") {
    // No minimum length: the text ends at the first zero unit or after length / 2 units.
    debugLine("CardSetProperty: CP_PIN_CONTEXT_STRING = " + wideTextOf(data, length));
  }
  return SCARD_S_SUCCESS;
}

}  // namespace
}  // namespace minidriver

using namespace minidriver;

// Forwards to getProperty through guarded.
DWORD WINAPI CardGetProperty(PCARD_DATA pCardData, LPCWSTR wszProperty, PBYTE pbData, DWORD cbData,
                             PDWORD pdwDataLen, DWORD dwFlags) {
  return guarded("CardGetProperty", [&] { return getProperty(pCardData, wszProperty, pbData, cbData, pdwDataLen, dwFlags); });
}

DWORD WINAPI CardSetProperty(PCARD_DATA pCardData, LPCWSTR wszProperty, PBYTE pbData, DWORD cbDataLen, DWORD dwFlags) {
  return guarded("CardSetProperty", [&] { return setProperty(pCardData, wszProperty, pbData, cbDataLen, dwFlags); });
}

// Fills the same constant capabilities as the Capabilities property; unlike CardQueryFreeSpace, it
// does not look up the provider context.
DWORD WINAPI CardQueryCapabilities(PCARD_DATA pCardData, PCARD_CAPABILITIES pCardCapabilities) {
  return guarded("CardQueryCapabilities", [&]() -> DWORD {
    if (pCardData == nullptr || pCardCapabilities == nullptr) {
      logError("CardQueryCapabilities: invalid parameter(s)");
      return ERROR_INVALID_PARAMETER;
    }
    *pCardCapabilities = CARD_CAPABILITIES{CARD_CAPABILITIES_CURRENT_VERSION, TRUE, FALSE};
    debugLine("CardQueryCapabilities: populated with RSA support, keygen disabled");
    return SCARD_S_SUCCESS;
  });
}

// The key-spec argument is not used; the answer is the Free Space property's constant.
DWORD WINAPI CardQueryFreeSpace(PCARD_DATA pCardData, DWORD, PCARD_FREE_SPACE_INFO pCardFreeSpaceInfo) {
  return guarded("CardQueryFreeSpace", [&]() -> DWORD {
    if (pCardData == nullptr || pCardFreeSpaceInfo == nullptr) {
      logError("CardQueryFreeSpace: invalid parameter(s)");
      return ERROR_INVALID_PARAMETER;
    }
    if (contextOf(pCardData) == nullptr) {
      logError("CardQueryFreeSpace: null provider context");
      return ERROR_INVALID_PARAMETER;
    }
    *pCardFreeSpaceInfo = CARD_FREE_SPACE_INFO{CARD_FREE_SPACE_INFO_CURRENT_VERSION, kBytesAvailable, 0, kMaxContainers};
    debugLine("CardQueryFreeSpace: BytesAvailable=" + std::to_string(kBytesAvailable) +
             " MaxContainers=" + std::to_string(kMaxContainers) + " ContainersAvailable=0");
    return SCARD_S_SUCCESS;
  });
}

// dwKeySpec is only logged: every key spec gets 2048 for all four sizes.
DWORD WINAPI CardQueryKeySizes(PCARD_DATA pCardData, DWORD dwKeySpec, DWORD, PCARD_KEY_SIZES pKeySizes) {
  return guarded("CardQueryKeySizes", [&]() -> DWORD {
    if (pCardData == nullptr || pKeySizes == nullptr) {
      logError("CardQueryKeySizes: invalid parameter(s)");
      return ERROR_INVALID_PARAMETER;
    }
    *pKeySizes = CARD_KEY_SIZES{CARD_KEY_SIZES_CURRENT_VERSION, kKeyBits, kKeyBits, kKeyBits, kKeyBits};
    debugLine("CardQueryKeySizes: dwKeySpec=" + std::to_string(dwKeySpec) + " min=2048 default=2048 max=2048");
    return SCARD_S_SUCCESS;
  });
}

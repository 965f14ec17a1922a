// CryptoAPI contexts: acquisition on a token and container, release, the provider parameters and
// random numbers.
#include <strings.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/Logging.h"
#include "handler/VelqorDSCLibrary.h"
#include "platform/core_call.h"
#include "provider/CspCertificateChain.h"
#include "provider/CspEntries.h"
#include "provider/CspObjects.h"
#include "provider/DeviceMonitor.h"
#include "provider/KspCommon.h"
#include "provider/KspEntries.h"
#include "provider/PasswordVerdictToStatus.h"
#include "provider/PinState.h"

using platform::inCore;

namespace provider {

// Heap-allocated and never deleted, so the registry stays usable from code that runs during static
// destruction.
HandleRegistry<CspContext>& cspContexts() {
  static auto* registry = new HandleRegistry<CspContext>();
  return *registry;
}

// Process-wide, not per context: setting PP_USE_HARDWARE_RNG on one context changes CPGenRandom
// for every context. It starts true.
std::atomic<bool>& useHardwareRng() {
  static std::atomic<bool> value{true};
  return value;
}

namespace {

constexpr int kInitMode = 0;
constexpr int kInitUnused = 2;
const char kProviderName[] = "Velqor Cryptographic Provider CSP";

struct AlgorithmRow {
  ALG_ID id;
  DWORD minLength;
  DWORD maxLength;
  DWORD defaultLength;
  DWORD protocols;
  const char* name;
  const char* longName;
};

const AlgorithmRow kAlgorithms[] = {
    {CALG_RSA_SIGN, 1024, 4096, 2048, 0x20, "RSA-Sign", "RSA Signature Algorithm"},
    {CALG_RSA_KEYX, 1024, 4096, 2048, 0x40, "RSA-KeyX", "RSA Key Exchange Algorithm"},
    {CALG_SHA1, 256, 256, 256, 0x80, "SHA1", "SHA-1 Hash Algorithm"},
    {CALG_SHA_256, 256, 256, 256, 0x80, "SHA256", "SHA-256 Hash Algorithm"},
};
constexpr DWORD kAlgorithmCount = sizeof kAlgorithms / sizeof kAlgorithms[0];

// Answers a 4-byte DWORD through answerParameter's buffer rule.
BOOL answerDword(DWORD value, BYTE* data, DWORD* length) { return answerParameter(&value, 4, data, length); }

// Copies at most capacity - 1 characters and adds a terminator, so a long name is cut while the
// caller still reports its full strlen; capacity must be at least 1.
void copyCut(char* target, size_t capacity, const char* text) {
  std::strncpy(target, text, capacity - 1);
  target[capacity - 1] = '\0';
}

// The row an enumeration call names: CRYPT_FIRST the first, CRYPT_NEXT the one after the last
// delivered. The position moves only when an entry is delivered, so a size query and the read
// that follows it name the same entry.
bool enumerationPosition(DWORD flags, uint64_t next, uint64_t& position) {
  // Any flags other than exactly CRYPT_FIRST or CRYPT_NEXT, including 0 or both together, are
  // refused.
  if (flags == CRYPT_FIRST) {
    position = 0;
    return true;
  }
  if (flags == CRYPT_NEXT) {
    position = next;
    return true;
  }
  return false;
}

// Serves one PP_ENUMALGS or PP_ENUMALGS_EX entry from kAlgorithms at the position the flags name.
// The two records differ only in which row fields they carry; PP_ENUMALGS gives the default length
// as dwBitLen.
BOOL enumerateAlgorithms(CspContext& context, DWORD param, BYTE* data, DWORD* length, DWORD flags) {
  const bool extended = param == PP_ENUMALGS_EX;
  logDebug(extended ? "CPGetProvParam: PP_ENUMALGS_EX" : "CPGetProvParam: PP_ENUMALGS");
  // The lock is held across reading and advancing nextAlgorithm, so enumerations on one context
  // run one at a time.
  std::lock_guard<std::mutex> hold(context.mutex);
  uint64_t position = 0;
  if (!enumerationPosition(flags, context.nextAlgorithm, position)) {
    if (extended) logDebug("Invalid dwFlags for PP_ENUMALGS_EX");
    return failWith(ERROR_INVALID_PARAMETER);
  }
  // Past the last of the four rows, for example CRYPT_NEXT after the SHA256 row, the answer is
  // ERROR_NO_MORE_ITEMS and the position stays put.
  if (position >= kAlgorithmCount) {
    if (extended) logDebug("No more algorithms");
    return failWith(ERROR_NO_MORE_ITEMS);
  }
  const AlgorithmRow& row = kAlgorithms[position];
  BOOL result;
  if (extended) {
    PROV_ENUMALGS_EX entry{};
    entry.aiAlgid = row.id;
    entry.dwDefaultLen = row.defaultLength;
    entry.dwMinLen = row.minLength;
    entry.dwMaxLen = row.maxLength;
    entry.dwProtocols = row.protocols;
    entry.dwNameLen = static_cast<DWORD>(std::strlen(row.name));
    copyCut(entry.szName, sizeof entry.szName, row.name);
    entry.dwLongNameLen = static_cast<DWORD>(std::strlen(row.longName));
    copyCut(entry.szLongName, sizeof entry.szLongName, row.longName);
    result = answerParameter(&entry, sizeof entry, data, length);
  } else {
    PROV_ENUMALGS entry{};
    entry.aiAlgid = row.id;
    entry.dwBitLen = row.defaultLength;
    entry.dwNameLen = static_cast<DWORD>(std::strlen(row.name));
    copyCut(entry.szName, sizeof entry.szName, row.name);
    result = answerParameter(&entry, sizeof entry, data, length);
  }
  // Only a call that was given data and answered moves the cursor.
  if (result && data) {
    context.nextAlgorithm = static_cast<DWORD>(position + 1);
    logDebug(std::string(extended ? "CPGetProvParam: returned EX algorithm -> " : "CPGetProvParam: returned algorithm -> ") +
             row.name);
  }
  return result;
}

// Enumerates keyNames, the hex credential ids read at acquisition, under the same cursor rule as
// the algorithms but with its own position.
BOOL enumerateContainers(CspContext& context, BYTE* data, DWORD* length, DWORD flags) {
  std::lock_guard<std::mutex> hold(context.mutex);
  uint64_t position = 0;
  if (!enumerationPosition(flags, context.nextContainer, position)) return failWith(ERROR_INVALID_PARAMETER);
  if (position >= context.keyNames.size()) return failWith(ERROR_NO_MORE_ITEMS);
  const std::string& name = context.keyNames[position];
  // The answered size counts the terminating NUL.
  BOOL result = answerParameter(name.c_str(), static_cast<DWORD>(name.size() + 1), data, length);
  if (result && data) {
    context.nextContainer = position + 1;
    logDebug("CPGetProvParam: returned container -> " + name);
  }
  return result;
}

// Finds the context's container among the token's key pairs by exact hex id and maps its usage to
// a key spec: usage 2 gives 1, usages 1 and 3 (the ones canSign accepts) give 2, and any other
// usage gives 0.
BOOL keySpecOfContainer(const CspContext& context, BYTE* data, DWORD* length) {
  std::vector<VelqorKeyPair> pairs = inCore(velqor_getKeyPairList, context.serial.c_str(), context.instance);
  for (const VelqorKeyPair& pair : pairs) {
    if (hexText(pair.credentialId, 16) != context.containerName) continue;
    DWORD spec = pair.keyUsage == 2 ? 1u : (pair.keyUsage == 1 || pair.keyUsage == 3) ? 2u : 0u;
    if (!data) logDebug("More Data");
    return answerDword(spec, data, length);
  }
  return failWith(NTE_NO_KEY);
}

// Matches hex ids case-insensitively, unlike keySpecOfContainer and signingPairOf, which compare
// exactly. It reads the key list with a null instance.
bool holdsKeyNamed(const std::string& serial, const std::string& name) {
  const std::vector<VelqorKeyPair> pairs = inCore(velqor_getKeyPairList, serial.c_str(), nullptr);
  for (const VelqorKeyPair& pair : pairs) {
    if (strcasecmp(hexText(pair.credentialId, 16).c_str(), name.c_str()) == 0) return true;
  }
  return false;
}

// The token a context opens over: the one whose keys name the container, else the first listed
// token whose keys were read; a token whose keys could not be read would show them as none. None
// (empty) when no token's keys were read, or when the container named is on no token read while
// some token could not be read: it may be on that one.
std::string containerToken(const std::vector<std::string>& serials, const std::string& container) {
  // The first token whose keys were read, kept as the fallback when the container is not found.
  std::string firstRead;
  bool someUnread = false;
  for (const std::string& serial : serials) {
    if (!pinStates().isTokenInitialised(serial)) {
      someUnread = true;
      continue;
    }
    if (!container.empty() && holdsKeyNamed(serial, container)) return serial;
    if (firstRead.empty()) firstRead = serial;
  }
  // For tokens A (unread) and B (read, without container X), asking for X gives empty because X
  // may be on A; asking with no container gives B.
  if (!container.empty() && someUnread) return "";
  return firstRead;
}

}  // namespace

// Initialises the core, starts the device monitor, lists connected tokens and initialises each one
// not yet marked. It then picks the token with containerToken and registers a new CspContext
// holding that token, its key names and the container name; the handle written to *context indexes
// the registry.
BOOL CPAcquireContext(HCRYPTPROV* context, LPCSTR container, DWORD flags, VTableProvStruc* table) {
  return guardedCsp([&]() -> BOOL {
    logDebug("CPAcquireContext");
    if (!context || !table) return failWith(ERROR_INVALID_PARAMETER);
    logDebug("CPAcquireContext - dwFlags : " + std::to_string(flags));
    if (flags & CRYPT_DELETEKEYSET) return failWith(NTE_BAD_FLAGS);  // nothing is ever deleted here
    auto record = std::make_shared<CspContext>();
    inCore(velqor_init, kInitMode, nullptr, kInitUnused);
    startDeviceMonitor();
    std::vector<std::string> serials = inCore(velqor_getConnectedDeviceList, false, record->instance);
    if (serials.empty()) {
      logError("Valid token not connected");
      return failWith(NTE_TOKEN_KEYSET_STORAGE_FULL);
    }
    // Only unmarked tokens are initialised. A token that fails stays unmarked, so containerToken
    // treats it as unread and a later acquisition tries it again.
    for (const std::string& serial : serials) {
      if (pinStates().isTokenInitialised(serial)) continue;
      inCore(velqor_init, kInitMode, nullptr, kInitUnused);
      int result = inCore(velqor_initDevice, serial.c_str(), false, record->instance);
      if (result != 0) {
        logError("Init device failed for " + serial + " : " + std::to_string(result));
      } else {
        pinStates().setTokenInitialised(serial);
      }
    }
    // A null container becomes the empty name, which containerToken and later lookups treat as no
    // container named.
    std::string name = container ? container : "";
    logDebug(container ? "CPAcquireContext - Container name : " + name
                       : std::string("CPAcquireContext - Container name not provided"));
    record->serial = containerToken(serials, name);
    if (record->serial.empty()) {
      logError("No token whose keys were read can hold the container");
      return failWith(NTE_FAIL);
    }
    std::vector<VelqorKeyPair> pairs = inCore(velqor_getKeyPairList, record->serial.c_str(), record->instance);
    for (const VelqorKeyPair& pair : pairs) {
      record->keyNames.push_back(hexText(pair.credentialId, 16));
      logDebug(record->keyNames.back());
    }
    if (pairs.empty()) logDebug("Acquire Context :: Key List is empty");
    // Stored as given, even when none of keyNames matches it; lookups by container name then find
    // nothing.
    record->containerName = name;
    *context = cspContexts().add(record);
    return TRUE;
  });
}

// Nonzero flags are refused before the handle is looked at, so the context stays registered in
// that case.
BOOL CPReleaseContext(HCRYPTPROV context, DWORD flags) {
  return guardedCsp([&]() -> BOOL {
    logDebug("CPReleaseContext");
    if (flags != 0) return failWith(NTE_BAD_FLAGS);
    if (!cspContexts().remove(context)) return failWith(NTE_BAD_UID);
    return TRUE;
  });
}

// Answers provider parameters for a registered context. Each case goes through answerParameter's
// buffer rule, so a null data pointer asks for the size.
BOOL CPGetProvParam(HCRYPTPROV handle, DWORD param, BYTE* data, DWORD* length, DWORD flags) {
  return guardedCsp([&]() -> BOOL {
    logDebug("CPGetProvParam");
    std::shared_ptr<CspContext> context = cspContexts().find(handle);
    if (!context) {
      logDebug("CPGetProvParam not initialised");
      return failWith(NTE_BAD_UID);
    }
    // Length is checked after the handle, so a bad handle with a null length reports NTE_BAD_UID.
    if (!length) return failWith(ERROR_INVALID_PARAMETER);
    logDebug("CPGetProvParam input : " + std::to_string(param));
    switch (param) {
      case PP_ENUMALGS:
      case PP_ENUMALGS_EX: return enumerateAlgorithms(*context, param, data, length, flags);
      case PP_ENUMCONTAINERS: return enumerateContainers(*context, data, length, flags);
      case PP_IMPTYPE: return answerDword(CRYPT_IMPL_HARDWARE | CRYPT_IMPL_REMOVABLE, data, length);
      case PP_NAME: {
        BOOL result = answerParameter(kProviderName, sizeof kProviderName, data, length);
        if (result && data) *length = sizeof kProviderName - 1;  // the name without its terminator
        return result;
      }
      case PP_VERSION: return answerDword(0x100, data, length);
      // Both container parameters answer the name stored at acquisition, with its terminator
      // counted.
      case PP_CONTAINER:
      case PP_UNIQUE_CONTAINER:
        logDebug("CPGetProvParam - copying container");
        return answerParameter(context->containerName.c_str(), static_cast<DWORD>(context->containerName.size() + 1),
                               data, length);
      case PP_CERTCHAIN: return answerCertificateChain(*context, data, length);
      case PP_PROVTYPE: return answerDword(PROV_RSA_FULL, data, length);
      case PP_KEYSTORAGE: return answerDword(9, data, length);
      case PP_KEYSET_TYPE: return answerDword(context->keysetType, data, length);
      // The three PIN parameters are answered with the DWORD 1, not with a PIN.
      case PP_ADMIN_PIN:
      case PP_KEYEXCHANGE_PIN:
      case PP_SIGNATURE_PIN:
        logDebug("CPGetProvParam: PIN query");
        return answerDword(1, data, length);
      case PP_USE_HARDWARE_RNG: {
        DWORD value = useHardwareRng() ? 1 : 0;
        logDebug("CPGetProvParam: PP_USE_HARDWARE_RNG = " + std::to_string(value));
        return answerDword(value, data, length);
      }
      case PP_KEYSPEC: return keySpecOfContainer(*context, data, length);
      case PP_ENUMEX_SIGNING_PROT:
        logDebug("CPGetProvParam: PP_ENUMEX_SIGNING_PROT = 1");
        return answerDword(1, data, length);
      default:
        logDebug("CPGetProvParam default failed");
        return failWith(NTE_BAD_TYPE);
    }
  });
}

// The data length argument is unused: PIN text is measured by strnlen, and the RNG flag is read as
// a 4-byte DWORD.
BOOL CPSetProvParam(HCRYPTPROV handle, DWORD param, const BYTE* data, DWORD) {
  return guardedCsp([&]() -> BOOL {
    logDebug("CPSetProvParam");
    std::shared_ptr<CspContext> context = cspContexts().find(handle);
    if (!context) return failWith(NTE_BAD_UID);
    logDebug("CPSetProvParam - input param : " + std::to_string(param));
    if (param == PP_CLIENT_HWND) return TRUE;  // no window owns the PIN dialog
    if (param == PP_KEYEXCHANGE_PIN || param == PP_SIGNATURE_PIN) {
      if (!data) {
        logError("CPSetProvParam: NULL PIN data");
        return failWith(ERROR_INVALID_PARAMETER);
      }
      const char* text = reinterpret_cast<const char*>(data);
      // The scan stops at kMaxPinLength + 1 characters, so a text with no terminator within that
      // bound is refused as too long rather than read further.
      size_t size = strnlen(text, kMaxPinLength + 1);
      if (size > kMaxPinLength) return failWith(ERROR_INVALID_PARAMETER);
      PinText pin(std::string(text, size));
      logDebug("CPSetProvParam - passwordLength : " + std::to_string(size));
      int attemptsLeft = 0;
      // The PIN is checked on the token before anything is stored; attemptsLeft is filled but not
      // used afterwards.
      int result =
          inCore(velqor_validatePassword, context->serial.c_str(), pin.c_str(), 1, &attemptsLeft, context->instance);
      if (result != 0) {
        logError("CPSetProvParam - Token password validation failed : " + std::to_string(result));
        const passwords::CheckFailure failure = passwords::classifyCheckFailure(result);
        // A failure classified as a verdict on the PIN becomes NTE_KEYSET_ENTRY_BAD; any other
        // failure takes the status unjudgedPinStatus gives.
        return failWith(passwords::isVerdict(failure) ? NTE_KEYSET_ENTRY_BAD : unjudgedPinStatus(failure));
      }
      // Only a PIN the token accepted is stored, keyed by the context's token serial.
      pinStates().storeValidatedPin(context->serial, pin.text());
      return TRUE;
    }
    if (param == PP_USE_HARDWARE_RNG) {
      if (!data) {
        logDebug("CPSetProvParam: NULL data for PP_USE_HARDWARE_RNG");
        return failWith(ERROR_INVALID_PARAMETER);
      }
      DWORD value;
      // Reads exactly 4 bytes from data, so the caller must supply at least a DWORD.
      std::memcpy(&value, data, sizeof value);
      useHardwareRng() = value != 0;
      logDebug(std::string("CPSetProvParam: PP_USE_HARDWARE_RNG set to ") + (value != 0 ? "1" : "0"));
      return TRUE;
    }
    return failWith(NTE_BAD_TYPE);
  });
}

// Fills the caller's buffer from the core for the context's token. The core's flag argument is the
// negation of useHardwareRng, so with the default true it gets false.
BOOL CPGenRandom(HCRYPTPROV handle, DWORD length, BYTE* buffer) {
  return guardedCsp([&]() -> BOOL {
    logDebug("CPGenRandom");
    std::shared_ptr<CspContext> context = cspContexts().find(handle);
    if (!context) return failWith(NTE_BAD_UID);
    // A zero length is refused rather than treated as a no-op.
    if (!buffer || length == 0) return failWith(ERROR_INVALID_PARAMETER);
    int result = inCore(velqor_generateRamdomNumber, context->serial.c_str(), static_cast<int>(length), buffer,
                        !useHardwareRng(), context->instance);
    if (result != 0) {
      logError("Random number generation failed: " + std::to_string(result));
      return failWith(NTE_PROVIDER_DLL_FAIL);
    }
    return TRUE;
  });
}

}  // namespace provider

// Binding a provider's card handle to one token: CardAcquireContext and CardDeleteContext.
#include <cstring>
#include <memory>

#include "minidriver/DeviceMonitor.h"
#include "minidriver/DebugLog.h"
#include "minidriver/Exports.h"
#include "minidriver/ReaderSerial.h"
#include "platform/core_call.h"

using platform::inCore;

namespace minidriver {
namespace {

// The token's answer to reset: T=0 and T=1, historical bytes "TR" 05 "XXX_DSC_KEY", TCK.
const BYTE kTokenAtr[] = {0x3B, 0x8E, 0x80, 0x01, 0x54, 0x52, 0x05, 0x58, 0x58, 0x58,
                          0x5F, 0x44, 0x53, 0x43, 0x5F, 0x4B, 0x45, 0x59, 0x57};

// Only an answer to reset of exactly the table's length with identical bytes is accepted; any
// other card is refused.
bool isTokenAtr(const BYTE* atr, DWORD length) {
  return length == sizeof kTokenAtr && std::memcmp(atr, kTokenAtr, sizeof kTokenAtr) == 0;
}

// Version 6 and version 7 tables: a caller's record is filled only as far as its version reaches.
void fillFunctionTable(CARD_DATA& data, DWORD version) {
  // The version-6 entry points are written for every caller that gets here, since acquireContext
  // rejects versions below six before calling this.
  data.pfnCardDeleteContext = CardDeleteContext;
  data.pfnCardQueryCapabilities = CardQueryCapabilities;
  data.pfnCardDeleteContainer = CardDeleteContainer;
  data.pfnCardCreateContainer = CardCreateContainer;
  data.pfnCardGetContainerInfo = CardGetContainerInfo;
  data.pfnCardAuthenticatePin = CardAuthenticatePin;
  data.pfnCardGetChallenge = CardGetChallenge;
  data.pfnCardAuthenticateChallenge = CardAuthenticateChallenge;
  data.pfnCardUnblockPin = CardUnblockPin;
  data.pfnCardChangeAuthenticator = CardChangeAuthenticator;
  data.pfnCardDeauthenticate = CardDeauthenticate;
  data.pfnCardCreateDirectory = CardCreateDirectory;
  data.pfnCardDeleteDirectory = CardDeleteDirectory;
  data.pfnCardCreateFile = CardCreateFile;
  data.pfnCardReadFile = CardReadFile;
  data.pfnCardWriteFile = CardWriteFile;
  data.pfnCardDeleteFile = CardDeleteFile;
  data.pfnCardEnumFiles = CardEnumFiles;
  data.pfnCardGetFileInfo = CardGetFileInfo;
  data.pfnCardQueryFreeSpace = CardQueryFreeSpace;
  data.pfnCardQueryKeySizes = CardQueryKeySizes;
  data.pfnCardSignData = CardSignData;
  data.pfnCardRSADecrypt = CardRSADecrypt;
  data.pfnCardConstructDHAgreement = CardConstructDHAgreement;
  data.pfnCardDeriveKey = CardDeriveKey;
  data.pfnCardDestroyDHAgreement = CardDestroyDHAgreement;
  data.pfnCardGetChallengeEx = CardGetChallengeEx;
  data.pfnCardAuthenticateEx = CardAuthenticateEx;
  data.pfnCardChangeAuthenticatorEx = CardChangeAuthenticatorEx;
  data.pfnCardDeauthenticateEx = CardDeauthenticateEx;
  data.pfnCardGetContainerProperty = CardGetContainerProperty;
  data.pfnCardSetContainerProperty = CardSetContainerProperty;
  data.pfnCardGetProperty = CardGetProperty;
  data.pfnCardSetProperty = CardSetProperty;
  // With a negotiated version of six the table stops here, so a caller's shorter version-6 record
  // is never written past its end.
  if (version < CARD_DATA_VERSION_SEVEN) return;
  data.pfnMDImportSessionKey = MDImportSessionKey;
  data.pfnMDEncryptData = MDEncryptData;
  data.pfnCardImportSessionKey = CardImportSessionKey;
  data.pfnCardGetSharedKeyHandle = CardGetSharedKeyHandle;
  data.pfnCardGetAlgorithmProperty = CardGetAlgorithmProperty;
  data.pfnCardGetKeyProperty = CardGetKeyProperty;
  data.pfnCardSetKeyProperty = CardSetKeyProperty;
  data.pfnCardDestroyKey = CardDestroyKey;
  data.pfnCardProcessEncryptedData = CardProcessEncryptedData;
  data.pfnCardCreateContainerEx = CardCreateContainerEx;
}

// Finds which listed token the card handle is on. With a non-zero handle, PC/SC gives the reader's
// name, which is logged with its index. With a zero handle, or a failed lookup, the reader stays a
// default ReaderOfHandle. resolveSerial then gets the handle, that reader and the listed serials.
std::string resolveBoundSerial(SCARDHANDLE handle, const std::vector<std::string>& listed) {
  ReaderOfHandle reader;
  platform::pcsc::Api& api = platform::pcsc::systemApi();
  if (handle != 0) {
    reader = readerOfHandle(api, static_cast<platform::pcsc::CardHandle>(handle));
    if (!reader.known) {
      char code[16];
      // The status code is formatted as eight hex digits for the log, e.g. 0x1F as "0000001F".
      std::snprintf(code, sizeof code, "%08X", static_cast<uint32_t>(reader.code));
      logError(std::string("SCardStatusA failed: 0x") + code + ", defaulting to index 0");
    } else {
      debugLine("Reader name for hScard: " + reader.name);
      int index = readerIndexOf(reader.name);
      // The index only goes into the log, and only when it is above 0; it does not steer the
      // choice of serial.
      if (index > 0) debugLine("Reader index=" + std::to_string(index));
    }
  }
  return resolveSerial(api, static_cast<platform::pcsc::CardHandle>(handle), reader, listed);
}

// Initialises the token in the core library and copies its key pairs (steps under deviceIoMutex).
// `unread` is set when the list came back empty and reading it again from the token failed: the
// empty list then stands for a token that did not answer, not for one without keys.
std::vector<VelqorKeyPair> loadKeyPairs(const std::string& serial, bool& unread) {
  // The flag is cleared first, so every path that does not set it reports a readable list, whether
  // empty or not.
  unread = false;
  // The core is initialised once per serial. A failed initialisation is logged but does not end
  // the call, since the key list may still come back.
  if (!isTokenInitialised(serial)) {
    debugLine("Initialising device [" + serial + "]");
    int result = inCore(velqor_initDevice, serial.c_str(), false, nullptr);
    if (result != 0) {
      logError("Init device failed for [" + serial + "]: " + std::to_string(result));
    } else {
      setTokenInitialised(serial);
    }
  }
  inCore(velqor_clearExternalSmartcardHandle);
  std::vector<VelqorKeyPair> pairs = inCore(velqor_getKeyPairList, serial.c_str(), nullptr);
  // An empty list is ambiguous, so the token is re-initialised and read once more. A successful
  // second read, even if still empty, means a token without keys. A failed re-initialisation means
  // a token that did not answer and sets unread.
  if (pairs.empty()) {
    debugLine("Key list empty for [" + serial + "], refreshing");
    int result = inCore(velqor_initDevice, serial.c_str(), false, nullptr);
    if (result != 0) {
      logError("PACE refresh failed for [" + serial + "]: " + std::to_string(result));
      unread = true;
    } else {
      setTokenInitialised(serial);
      pairs = inCore(velqor_getKeyPairList, serial.c_str(), nullptr);
    }
  } else if (!isTokenInitialised(serial)) {
    debugLine("Key list available via HID despite init error \xE2\x80\x94 marking [" + serial + "] as initialized");
    setTokenInitialised(serial);
  }
  return pairs;
}

DWORD acquireContext(PCARD_DATA cardData, DWORD flags) {
  debugLine("dwFlags=" + std::to_string(flags));
  if (cardData == nullptr || cardData->pbAtr == nullptr || cardData->pwszCardName == nullptr) {
    logError("CardAcquireContext: pCardData is NULL");
    return ERROR_INVALID_PARAMETER;
  }
  if (cardData->dwVersion < CARD_DATA_VERSION_SIX) {
    logError("CardAcquireContext: card data version " + std::to_string(cardData->dwVersion) + " not supported");
    return ERROR_REVISION_MISMATCH;
  }
  if (!isTokenAtr(cardData->pbAtr, cardData->cbAtr)) {
    debugLine("ATR length :: " + std::to_string(cardData->cbAtr));
    debugLine("ATR value  :: " + hexOf(cardData->pbAtr, std::min<DWORD>(cardData->cbAtr, 64)));
    debugLine("ATR VALUE or length IS MISMATCH");
    return SCARD_E_UNKNOWN_CARD;
  }
  if (flags == CARD_SECURE_KEY_INJECTION_NO_CARD_MODE) {
    debugLine("CARD_SECURE_KEY_INJECTION_NO_CARD_MODE");
    return SCARD_E_UNSUPPORTED_FEATURE;
  }
  // The context is owned here until success: every early return below frees it, and only the final
  // release hands it over.
  std::unique_ptr<MiniDriverContext> context(new (std::nothrow) MiniDriverContext());
  if (!context) {
    logError("Heap allocation failed for provider context");
    return ERROR_OUTOFMEMORY;
  }
  const SCARDHANDLE handle = cardData->hScard;

  std::vector<VelqorKeyPair> pairs;
  std::string serial;
  {
    // From the library init to the key-list read, every core call of the binding runs while the
    // device I/O lock is held. The freshness and container updates after the block run without it.
    platform::HeldAcrossCoreCalls io(deviceIoMutex());
    debugLine("Global library init (skip HID scan)");
    inCore(velqor_init, 0, reinterpret_cast<void*>(handle), 2);
    startDeviceMonitor();
    std::vector<std::string> listed = inCore(velqor_getConnectedDeviceList, false, nullptr);
    // With no token connected there is nothing to bind, and no token is marked attached.
    if (listed.empty()) {
      logError("No smart card connected");
      inCore(velqor_clearExternalSmartcardHandle);
      return SCARD_E_NO_SMARTCARD;
    }
    serial = resolveBoundSerial(handle, listed);
    debugLine("resolved serial number :: " + serial);
    debugLine("Using serial=" + serial + " for hScard=" + std::to_string(static_cast<uint64_t>(handle)));
    context->serial = serial;
    bool unread = false;
    pairs = loadKeyPairs(serial, unread);
    if (unread) {
      // Bound with no containers, the token would look empty to every caller of the context. No
      // context is made, so none is attached to the token.
      logError("CardAcquireContext: the key list of [" + serial + "] could not be read");
      return SCARD_E_COMM_DATA_LOST;
    }
    // A token is marked attached only after its keys were read, so a failed bind leaves its
    // attached state untouched.
    setAttached(serial, true);
  }
  // A change in the number of key pairs bumps the container and file freshness that cacheFileOf
  // writes into "cardcf", so the provider reads the map and certificates anew.
  if (updateKeyCount(serial, pairs.size())) bumpCacheFreshness(kBumpContainers | kBumpFiles, serial);
  // The containers are stored per serial for containersForMap and also kept in this context.
  ContainerList containers = buildContainers(pairs);
  storeContainers(serial, containers);
  context->containers = std::move(containers);

  // The lower of the caller's version and seven is used: a version-8 caller gets the version-7
  // table and sees dwVersion rewritten to 7, while a version-6 caller keeps 6.
  const DWORD version = std::min(cardData->dwVersion, CARD_DATA_VERSION_SEVEN);
  fillFunctionTable(*cardData, version);
  cardData->dwVersion = version;
  // Ownership of the context passes to the record; deleteContext deletes it and clears this
  // pointer.
  cardData->pvVendorSpecific = context.release();
  debugLine("CardAcquireContext completed successfully");
  return SCARD_S_SUCCESS;
}

DWORD deleteContext(PCARD_DATA cardData) {
  MiniDriverContext* context = contextOf(cardData);
  // Without a context there is nothing to detach, and the call still reports success.
  if (context == nullptr) {
    debugLine("pcard data or vendor specific is null");
    return SCARD_S_SUCCESS;
  }
  {
    // The detach and the list clear run under the state lock; the context itself is deleted after
    // the lock is released.
    RecursiveLock hold(stateMutex());
    setAttached(context->serial, false);
    context->containers.clear();
    debugLine("contaier list clear :: " + std::to_string(context->containers.size()));
  }
  delete context;
  cardData->pvVendorSpecific = nullptr;
  debugLine("Delete Context Success");
  return SCARD_S_SUCCESS;
}

}  // namespace
}  // namespace minidriver

using namespace minidriver;

DWORD WINAPI CardAcquireContext(PCARD_DATA pCardData, DWORD dwFlags) {
  return guarded("CardAcquireContext", [&] { return acquireContext(pCardData, dwFlags); });
}

DWORD WINAPI CardDeleteContext(PCARD_DATA pCardData) {
  return guarded("CardDeleteContext", [&] { return deleteContext(pCardData); });
}

// CardReadFile, CardEnumFiles and CardGetFileInfo over the emulated card files.
#include <cstring>

#include "minidriver/CardFiles.h"
#include "minidriver/DebugLog.h"
#include "minidriver/Exports.h"
#include "platform/core_call.h"

using platform::inCore;

namespace minidriver {
namespace {

// Copies a result into a block from cspAlloc and hands the block and its length to the caller. On
// allocation failure the outputs are left untouched, failureLine is logged only when non-null, and
// SCARD_E_NO_MEMORY is returned.
DWORD handOut(PCARD_DATA cardData, const void* bytes, size_t length, PBYTE* data, PDWORD size,
              const char* failureLine) {
  // An empty result still asks for one byte, so a successful empty answer is a non-null block with
  // *size 0, and bytes may then be null.
  void* block = cspAlloc(cardData, length == 0 ? 1 : length);
  if (block == nullptr) {
    if (failureLine) logError(failureLine);
    return SCARD_E_NO_MEMORY;
  }
  if (length) std::memcpy(block, bytes, length);
  *data = static_cast<PBYTE>(block);
  *size = static_cast<DWORD>(length);
  return SCARD_S_SUCCESS;
}

// Reloads the token's certificates into the core library, lending the provider's handle.
int refreshCertificates(PCARD_DATA cardData, const std::string& serial) {
  // io is built from deviceIoMutex() before, and destroyed after, all three core calls, so lending
  // the handle, initializing the device and clearing the handle share one span.
  platform::HeldAcrossCoreCalls io(deviceIoMutex());
  if (cardData->hScard) inCore(velqor_setExternalSmartcardHandle, reinterpret_cast<void*>(cardData->hScard));
  int result = inCore(velqor_initDevice, serial.c_str(), true, nullptr);
  // Cleared whatever initDevice returned, so the lent handle never outlasts this call; the caller
  // treats any nonzero result as failure.
  inCore(velqor_clearExternalSmartcardHandle);
  return result;
}

// Resolves a certificate file to its container by index. A bad index answers
// SCARD_E_FILE_NOT_FOUND; a container with no key pairs or no matching certificate answers
// SCARD_E_NO_KEY_CONTAINER; otherwise the DER bytes are handed out.
DWORD readCertificate(PCARD_DATA cardData, MiniDriverContext& context, const std::string& name, size_t index,
                      PBYTE* data, PDWORD size) {
  std::string serial = serialOf(context);
  // rfind at position 0 is a prefix test: names starting with ksc get the signature label and all
  // others the key exchange label; only the log line differs.
  debugLine(std::string(name.rfind("ksc", 0) == 0 ? "=== CardReadFile sig-cert: serial=[" :
                                                   "=== CardReadFile kx-cert: serial=[") + serial + "] file=" + name);
  ContainerRecord container;
  if (!containerAt(context, index, container)) {
    logError("CardReadFile: invalid container index for kx cert");
    return SCARD_E_FILE_NOT_FOUND;
  }
  if (container.keyPairs.empty()) {
    logError("CardReadFile: container has no keys");
    return SCARD_E_NO_KEY_CONTAINER;
  }
  std::optional<std::vector<uint8_t>> der = certificateOf(serial, container);
  if (!der) {
    logError("CardReadFile: no matching key exchange cert found");
    return SCARD_E_NO_KEY_CONTAINER;
  }
  DWORD result = handOut(cardData, der->data(), der->size(), data, size, "CardReadFile: allocation failed for kx cert");
  if (result == SCARD_S_SUCCESS) debugLine("CardReadFile: returned key exchange cert length=" + std::to_string(der->size()));
  return result;
}

// An empty list answers SCARD_E_FILE_NOT_FOUND and leaves the context's containers as they were.
// Otherwise the context is updated before allocation, so it keeps the new list even if handOut
// then fails.
DWORD readContainerMap(PCARD_DATA cardData, MiniDriverContext& context, PBYTE* data, PDWORD size) {
  std::string serial = serialOf(context);
  debugLine("=== CardReadFile cmapfile: serial=[" + serial + "]");
  ContainerList containers = containersForMap(serial);
  if (containers.empty()) {
    logError("CMAP: Global list for " + serial + " is empty!");
    return SCARD_E_FILE_NOT_FOUND;
  }
  // From now on this context's container indexes name exactly the containers of this map.
  replaceContainers(context, containers);
  std::vector<uint8_t> map = containerMapOf(containers);
  DWORD result = handOut(cardData, map.data(), map.size(), data, size, nullptr);
  if (result == SCARD_S_SUCCESS) debugLine("CMAP: Returned " + std::to_string(containers.size()) + " containers");
  return result;
}

// Clears the outputs once the parameters and context check out, refreshes certificates from the
// token only for certificate files, then dispatches on the classified name. A failed refresh
// answers ERROR_FILE_NOT_FOUND rather than a smart card code.
DWORD readFile(PCARD_DATA cardData, LPSTR fileName, PBYTE* data, PDWORD size) {
  // Logged before validation, so a null name shows as an empty one.
  debugLine(std::string("CardReadFile filename: ") + (fileName ? fileName : ""));
  if (cardData == nullptr || fileName == nullptr || data == nullptr || size == nullptr) {
    logError("CardReadFile: invalid parameter(s)");
    return ERROR_INVALID_PARAMETER;
  }
  MiniDriverContext* context = contextOf(cardData);
  if (context == nullptr) {
    logError("CardReadFile: provider context is NULL");
    return ERROR_INVALID_PARAMETER;
  }
  *data = nullptr;
  *size = 0;
  const std::string name(fileName);
  const std::string serial = serialOf(*context);
  CardFileName file = classifyFileName(name);
  if (file.kind == CardFileKind::Certificate) {
    int result = refreshCertificates(cardData, serial);
    if (result != 0) {
      logError("Init device in get certificate failed : " + std::to_string(result));
      return ERROR_FILE_NOT_FOUND;
    }
  }
  switch (file.kind) {
    case CardFileKind::CardId: {
      std::vector<uint8_t> id = cardIdOf(serial);
      DWORD result = handOut(cardData, id.data(), id.size(), data, size, "CardReadFile: allocation failed for CardId");
      if (result == SCARD_S_SUCCESS) debugLine("CardReadFile: CardId returned for serial=[" + serial + "]");
      return result;
    }
    case CardFileKind::CacheFile: {
      debugLine("CardReadFile: szCACHE_FILE requested");
      CARD_CACHE_FILE_FORMAT cache = cacheFileOf(serial);
      DWORD result = handOut(cardData, &cache, sizeof cache, data, size, "CardReadFile: allocation failed for CardCF");
      if (result == SCARD_S_SUCCESS) {
        debugLine("=== CardReadFile cardcf: serial=[" + serial + "] Version=" + std::to_string(cache.bVersion) +
                 " PinsFresh=" + std::to_string(cache.bPinsFreshness) +
                 " ContainersFresh=" + std::to_string(cache.wContainersFreshness) +
                 " FilesFresh=" + std::to_string(cache.wFilesFreshness));
      }
      return result;
    }
    case CardFileKind::Certificate:
      return readCertificate(cardData, *context, name, file.containerIndex, data, size);
    case CardFileKind::ContainerMap:
      return readContainerMap(cardData, *context, data, size);
    // The root store succeeds with no content: *data stays null and *size 0 from above.
    case CardFileKind::RootStore:
      debugLine("CardReadFile: root store file requested");
      return SCARD_S_SUCCESS;
    case CardFileKind::Unknown:
      break;
  }
  // Reached only for CardFileKind::Unknown, the one case that breaks out of the switch.
  debugLine("CardReadFile: unsupported file name=" + name);
  return SCARD_E_FILE_NOT_FOUND;
}

// A null pointer, an empty string and a lone backslash all name the root.
bool isRootDirectory(LPSTR directory) {
  return directory == nullptr || directory[0] == '\0' || std::strcmp(directory, "\\") == 0;
}

// Lists a directory as a multi-string: each name ends in a zero byte, and one more zero ends the
// list. The root holds three fixed names. UserCerts holds a signature name and an exchange name
// per container index, so a count of 2 gives SignatureCert0, ExchangeCert0, SignatureCert1,
// ExchangeCert1. Directory names compare case-sensitively.
DWORD enumFiles(PCARD_DATA cardData, LPSTR directory, LPSTR* names, LPDWORD namesSize, DWORD flags) {
  if (cardData == nullptr || names == nullptr || namesSize == nullptr) {
    debugLine("parameter is not having value");
    return ERROR_INVALID_PARAMETER;
  }
  // Nonzero flags answer SCARD_E_INVALID_PARAMETER, while the null checks above answer
  // ERROR_INVALID_PARAMETER.
  if (flags != 0) {
    debugLine("dwflage is not zero");
    return SCARD_E_INVALID_PARAMETER;
  }
  MiniDriverContext* context = contextOf(cardData);
  if (context == nullptr) {
    debugLine("Provider context is null");
    return ERROR_INVALID_PARAMETER;
  }
  std::vector<std::string> listed;
  if (isRootDirectory(directory)) {
    listed = {"mscp", "UserCerts", "CardCF"};
  } else if (std::strcmp(directory, "UserCerts") == 0) {
    // Counts the containers currently held by the context, which readContainerMap replaces.
    size_t count = containerCountOf(*context);
    if (count == 0) {
      debugLine("CardEnumFiles: no certs found in UserCerts");
      return SCARD_E_FILE_NOT_FOUND;
    }
    for (size_t i = 0; i < count; ++i) {
      listed.push_back("SignatureCert" + std::to_string(i));
      listed.push_back("ExchangeCert" + std::to_string(i));
    }
  } else {
    logError(std::string("CardEnumFiles: directory not found: ") + directory);
    return SCARD_E_DIR_NOT_FOUND;
  }
  std::string multiString;
  for (const std::string& name : listed) multiString.append(name).push_back('\0');
  // Root example: 5 + 10 + 7 bytes for mscp, UserCerts and CardCF with their zeros, plus the final
  // zero, gives 23.
  multiString.push_back('\0');
  void* block = cspAlloc(cardData, multiString.size());
  if (block == nullptr) return SCARD_E_NO_MEMORY;
  std::memcpy(block, multiString.data(), multiString.size());
  *names = static_cast<LPSTR>(block);
  *namesSize = static_cast<DWORD>(multiString.size());
  debugLine("CardEnumFiles: returned " + std::to_string(listed.size()) + " files, size=" +
           std::to_string(multiString.size()));
  return SCARD_S_SUCCESS;
}

// Reports a file's size without handing out its bytes. Only the root and mscp directories are
// accepted, and that is checked before the context. info is written only on success, always with
// read-write user access.
DWORD fileInfo(PCARD_DATA cardData, LPSTR directory, LPSTR fileName, PCARD_FILE_INFO info) {
  if (cardData == nullptr || fileName == nullptr || info == nullptr) {
    debugLine("invalid param");
    return ERROR_INVALID_PARAMETER;
  }
  if (!isRootDirectory(directory) && std::strcmp(directory, "mscp") != 0) {
    debugLine("directory name not null");
    return SCARD_E_DIR_NOT_FOUND;
  }
  MiniDriverContext* context = contextOf(cardData);
  if (context == nullptr) {
    debugLine("context is invalid");
    return ERROR_INVALID_PARAMETER;
  }
  const std::string serial = serialOf(*context);
  CardFileName file = classifyFileName(fileName);
  size_t size = 0;
  switch (file.kind) {
    // A fixed 16, not measured from cardIdOf.
    case CardFileKind::CardId: size = 16; break;
    case CardFileKind::CacheFile: size = sizeof(CARD_CACHE_FILE_FORMAT); break;
    case CardFileKind::ContainerMap: {
      std::optional<ContainerList> cached = cachedContainers(serial);
      // The token's cached list wins over the context's own count; for example, 3 containers give
      // 3 * sizeof(CONTAINER_MAP_RECORD).
      size = (cached ? cached->size() : containerCountOf(*context)) * sizeof(CONTAINER_MAP_RECORD);
      break;
    }
    case CardFileKind::RootStore: size = 0; break;
    case CardFileKind::Certificate: {
      ContainerRecord container;
      std::optional<std::vector<uint8_t>> der;
      // Unlike readFile, no refresh from the token and no key-pair check happen here; an invalid
      // index and a missing certificate both answer SCARD_E_FILE_NOT_FOUND.
      if (containerAt(*context, file.containerIndex, container)) der = certificateOf(serial, container);
      if (!der) return SCARD_E_FILE_NOT_FOUND;
      size = der->size();
      break;
    }
    case CardFileKind::Unknown:
      debugLine(std::string("CardGetFileInfo: unsupported file = ") + fileName);
      return SCARD_E_FILE_NOT_FOUND;
  }
  info->dwVersion = CARD_FILE_INFO_CURRENT_VERSION;
  info->cbFileSize = static_cast<DWORD>(size);
  info->AccessCondition = UserReadWriteAc;
  return SCARD_S_SUCCESS;
}

}  // namespace
}  // namespace minidriver

using namespace minidriver;

// The directory and flags arguments are not used; the call goes through guarded under its export
// name.
DWORD WINAPI CardReadFile(PCARD_DATA pCardData, LPSTR, LPSTR pszFileName, DWORD, PBYTE* ppbData, PDWORD pcbData) {
  return guarded("CardReadFile", [&] { return readFile(pCardData, pszFileName, ppbData, pcbData); });
}

// Forwards every argument to enumFiles through guarded.
DWORD WINAPI CardEnumFiles(PCARD_DATA pCardData, LPSTR pszDirectoryName, LPSTR* pmszFileNames,
                           LPDWORD pdwcbFileName, DWORD dwFlags) {
  return guarded("CardEnumFiles",
                 [&] { return enumFiles(pCardData, pszDirectoryName, pmszFileNames, pdwcbFileName, dwFlags); });
}

DWORD WINAPI CardGetFileInfo(PCARD_DATA pCardData, LPSTR pszDirectoryName, LPSTR pszFileName,
                             PCARD_FILE_INFO pCardFileInfo) {
  return guarded("CardGetFileInfo", [&] { return fileInfo(pCardData, pszDirectoryName, pszFileName, pCardFileInfo); });
}

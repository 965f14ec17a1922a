// Opening and freeing the provider and its keys, key generation and deletion, enumeration and the
// explicit PIN prompt.
#include <strings.h>

#include <cstring>
#include <string>

#include "common/Logging.h"
#include "handler/VelqorDSCLibrary.h"
#include "platform/core_call.h"
#include "provider/DeviceMonitor.h"
#include "provider/KeyEnumeration.h"
#include "provider/KspCommon.h"
#include "provider/KspEntries.h"
#include "provider/KspObjects.h"
#include "provider/OutputBuffers.h"

using platform::inCore;

namespace provider {
namespace {

// Passed to velqor_init both when a provider opens and again before each device init, always
// alongside a null second argument.
constexpr int kInitMode = 0;
constexpr int kInitUnused = 2;

// Becomes the last argument of ensureKspPin, so a caller that sets NCRYPT_SILENT_FLAG gets the PIN
// handled without a prompt.
bool silentFlag(DWORD flags) { return (flags & NCRYPT_SILENT_FLAG) != 0; }

// Serial of the token whose lists hold a key pair with this id text (case ignored).
std::string serialHoldingId(const std::string& idText) {
  // No instance is passed here, unlike the provider's own calls, because this lookup can run
  // without a provider record.
  std::vector<std::string> serials = inCore(velqor_getConnectedDeviceList, false, nullptr);
  // An empty result means no token is connected; resolveKeySerial passes this on, and KSPOpenKey
  // then keeps the provider's own serial.
  if (serials.empty()) return "";
  // With no id there is nothing to search for, so the first listed token is chosen.
  if (idText.empty()) return serials.front();
  for (const std::string& serial : serials) {
    std::vector<VelqorKeyPair> pairs = inCore(velqor_getKeyPairList, serial.c_str(), nullptr);
    for (const VelqorKeyPair& pair : pairs) {
      // The 16-byte credential id is rendered as text and compared ignoring case, so upper- and
      // lower-case spellings of the same id find the same token.
      if (strcasecmp(hexText(pair.credentialId, 16).c_str(), idText.c_str()) == 0) return serial;
    }
  }
  // An id found on no token still yields the first token, not an empty string. KSPOpenKey then
  // searches that token and reports NTE_NO_KEY there.
  return serials.front();
}

// Maps a token key usage to the legacy key spec reported by KSPEnumKeys: 1 gives AT_SIGNATURE, 2
// or 3 gives AT_KEYEXCHANGE, and any other value gives 0. KSPCreatePersistedKey stores 2 for
// AT_KEYEXCHANGE and 1 otherwise, so generated keys map back to the spec they were created with.
DWORD legacySpecFor(uint32_t keyUsage) {
  if (keyUsage == 1) return AT_SIGNATURE;
  if (keyUsage == 2 || keyUsage == 3) return AT_KEYEXCHANGE;
  return 0;
}

// One row of the list KSPEnumAlgorithms returns. The name points at a static literal that is
// copied into the output block, never handed out directly.
struct AlgorithmEntry {
  const char16_t* name;
  DWORD algorithmClass;
  DWORD operations;
};

// Only the four key algorithms are listed. The hash names that KSPIsAlgSupported accepts do not
// appear in enumeration. RSA is the only row with the encryption operation.
const AlgorithmEntry kAlgorithms[] = {
    {u"RSA", NCRYPT_ASYMMETRIC_ENCRYPTION_INTERFACE,
     NCRYPT_ASYMMETRIC_ENCRYPTION_OPERATION | NCRYPT_SIGNATURE_OPERATION},
    {u"ECDSA_P256", NCRYPT_SIGNATURE_INTERFACE, NCRYPT_SIGNATURE_OPERATION},
    {u"ECDSA_P384", NCRYPT_SIGNATURE_INTERFACE, NCRYPT_SIGNATURE_OPERATION},
    {u"ECDSA_P521", NCRYPT_SIGNATURE_INTERFACE, NCRYPT_SIGNATURE_OPERATION},
};

// Counts UTF-16 units including the terminator; u"RSA" gives 4, u"ECDSA_P256" gives 11.
size_t wideUnits(const char16_t* text) { return std::u16string(text).size() + 1; }

}  // namespace

// An empty result means no token is connected; otherwise a serial is always returned, even when no
// token holds that id.
std::string resolveKeySerial(LPCWSTR keyName) { return serialHoldingId(narrowText(keyName)); }

// Opens a provider record bound to one token. It starts the device monitor, initialises each
// connected token not yet marked initialised in pinStates, and keeps the first token that is
// marked. The handle is registered only after a serial is chosen, so a handle returned here always
// has a non-empty serial.
SECURITY_STATUS KSPOpenProvider(NCRYPT_PROV_HANDLE* provider, LPCWSTR, DWORD) {
  return guarded([&]() -> SECURITY_STATUS {
    logDebug("KSPOpenProvider");
    if (!provider) return NTE_INVALID_PARAMETER;
    auto record = std::make_shared<KspProvider>();
    inCore(velqor_init, kInitMode, nullptr, kInitUnused);
    startDeviceMonitor();
    // The list is taken with the new record's instance, which every later call on this provider
    // also passes.
    std::vector<std::string> serials = inCore(velqor_getConnectedDeviceList, false, record->instance);
    if (serials.empty()) {
      logError("KSP: No valid token connected");
      return NTE_DEVICE_NOT_FOUND;
    }
    for (const std::string& serial : serials) {
      // The initialised mark is shared across providers, so a second open skips tokens a first
      // open already set up.
      if (pinStates().isTokenInitialised(serial)) continue;
      // velqor_init runs again before each device init, not only once at the top.
      inCore(velqor_init, kInitMode, nullptr, kInitUnused);
      int result = inCore(velqor_initDevice, serial.c_str(), false, record->instance);
      // A failed init is logged and the token stays unmarked, so the loop goes on to the next
      // token and the selection loop below passes over this one.
      if (result != 0) {
        logError("KSP: Init device failed for " + serial + " : " + std::to_string(result));
      } else {
        pinStates().setTokenInitialised(serial);
      }
    }
    // The provider shows the keys of its token, the first listed: over a token whose keys could
    // not be read it would show them as none, so such a token is passed over, and the provider is
    // refused only when no token's keys could be read.
    for (const std::string& serial : serials) {
      if (!pinStates().isTokenInitialised(serial)) continue;
      record->serial = serial;
      break;
    }
    // Reached when every init failed. The record is dropped with its shared pointer because it was
    // never added to providers().
    if (record->serial.empty()) {
      logError("KSP: no token's keys could be read");
      return NTE_FAIL;
    }
    *provider = providers().add(record);
    logDebug("KSP: Provider opened successfully");
    return ERROR_SUCCESS;
  });
}

// remove reports false for an unknown or already-freed handle, so freeing twice returns
// NTE_INVALID_HANDLE the second time.
SECURITY_STATUS KSPFreeProvider(NCRYPT_PROV_HANDLE provider) {
  return guarded([&]() -> SECURITY_STATUS {
    logDebug("KSPFreeProvider");
    return providers().remove(provider) ? ERROR_SUCCESS : NTE_INVALID_HANDLE;
  });
}

// The key name is the credential id as rendered by hexText. The search uses the key's own token,
// which can differ from the provider's when several tokens are connected, and on a match registers
// a new key record.
SECURITY_STATUS KSPOpenKey(NCRYPT_PROV_HANDLE provider, NCRYPT_KEY_HANDLE* key, LPCWSTR keyName, DWORD, DWORD) {
  return guarded([&]() -> SECURITY_STATUS {
    logDebug("KSPOpenKey");
    std::shared_ptr<KspProvider> owner = providers().find(provider);
    if (!owner) return NTE_INVALID_HANDLE;
    if (!key) return NTE_INVALID_PARAMETER;
    std::string name = narrowText(keyName);
    logDebug("KSP: Opening key: " + name);
    std::string serial = owner->serial;
    // Only a non-empty name is resolved. An empty name searches the provider's token and finds no
    // match, because each listed id renders to non-empty text.
    if (!name.empty()) {
      std::string resolved = resolveKeySerial(keyName);
      if (!resolved.empty()) {
        serial = resolved;
        logDebug("KSP: Resolved key to device: " + serial);
      }
    }
    std::vector<VelqorKeyPair> pairs = inCore(velqor_getKeyPairList, serial.c_str(), owner->instance);
    if (pairs.empty()) {
      logError("KSP: No keys found on token");
      return NTE_NO_KEY;
    }
    const VelqorKeyPair* match = nullptr;
    for (const VelqorKeyPair& pair : pairs) {
      std::string id = hexText(pair.credentialId, 16);
      logDebug("KSP: Available key: " + id);
      if (id == name) {
        // Points into pairs, so it is valid only in this call; fillKeyFromPair reads it before
        // pairs goes away.
        match = &pair;
        break;
      }
    }
    if (!match) {
      logError("KSP: Input key not found on token: " + name);
      return NTE_NO_KEY;
    }
    logDebug("KSP: Key match found, proceeding...");
    auto record = std::make_shared<KspKey>();
    // Passing the resolved serial binds all later operations on this handle to the token that
    // holds the key.
    fillKeyFromPair(*record, *match, serial);
    *key = keys().add(record);
    logDebug("KSP: Key opened, algorithm=" + std::to_string(record->algorithm) +
             " bits=" + std::to_string(record->bits));
    return ERROR_SUCCESS;
  });
}

// Builds only the in-memory key record; nothing reaches the token until KSPFinalizeKey.
// Unsupported algorithm names are refused here, before any handle is made.
SECURITY_STATUS KSPCreatePersistedKey(NCRYPT_PROV_HANDLE provider, NCRYPT_KEY_HANDLE* key, LPCWSTR algorithm,
                                      LPCWSTR, DWORD legacyKeySpec, DWORD) {
  return guarded([&]() -> SECURITY_STATUS {
    logDebug("KSPCreatePersistedKey");
    std::shared_ptr<KspProvider> owner = providers().find(provider);
    if (!owner) return NTE_INVALID_HANDLE;
    if (!key || !algorithm) return NTE_INVALID_PARAMETER;
    auto record = std::make_shared<KspKey>();
    record->serial = owner->serial;
    if (sameWide(algorithm, u"RSA")) {
      // Algorithm 0 with bits 0 marks an RSA key whose size is still open; KSPFinalizeKey turns
      // this into a real algorithm code from whatever bits then holds.
      record->algorithm = 0;
      record->bits = 0;
      // AT_KEYEXCHANGE gives usage 2; anything else, including 0 and AT_SIGNATURE, gives usage 1.
      record->keyUsage = legacyKeySpec == AT_KEYEXCHANGE ? 2 : 1;
    } else if (sameWide(algorithm, u"ECDSA_P256") || sameWide(algorithm, u"ECDSA_P384") ||
               sameWide(algorithm, u"ECDSA_P521")) {
      // Traced: ECDSA_P256 gives 5, ECDSA_P384 gives 6, and ECDSA_P521 falls through both tests to
      // 7.
      record->algorithm = sameWide(algorithm, u"ECDSA_P256") ? 5 : sameWide(algorithm, u"ECDSA_P384") ? 6 : 7;
      record->bits = keyBitsForAlgorithm(static_cast<int32_t>(record->algorithm));
      // Elliptic-curve keys always get usage 1, matching the signature-only operations listed for
      // them in kAlgorithms.
      record->keyUsage = 1;
    } else {
      logError("KSP: Unsupported algorithm for key generation");
      return NTE_NOT_SUPPORTED;
    }
    *key = keys().add(record);
    logDebug("KSP: Key object created, waiting for FinalizeKey");
    return ERROR_SUCCESS;
  });
}

namespace {
// Traced: 1024 gives 1, 3072 gives 3 and 4096 gives 4. Any other size, including 2048 and the
// unset 0, gives 2.
uint32_t rsaCodeForBits(uint32_t bits) {
  switch (bits) {
    case 1024: return 1;
    case 3072: return 3;
    case 4096: return 4;
    default: return 2;
  }
}
}  // namespace

// Generates the key pair on the token once the PIN is available, then copies the token's result
// into the record. The record lock is taken in short spans and released around the PIN prompt and
// the generation call, so other calls on the key are not blocked while the user or the token is
// busy.
SECURITY_STATUS KSPFinalizeKey(NCRYPT_PROV_HANDLE provider, NCRYPT_KEY_HANDLE key, DWORD flags) {
  return guarded([&]() -> SECURITY_STATUS {
    logDebug("KSPFinalizeKey");
    std::shared_ptr<KspProvider> owner = providers().find(provider);
    std::shared_ptr<KspKey> record = keys().find(key);
    if (!owner || !record) return NTE_INVALID_HANDLE;
    std::string serial;
    VelqorKeyPair pair;
    {
      std::lock_guard<std::mutex> hold(record->mutex);
      // A key already finalized returns success without generating again, so repeat calls are
      // harmless.
      if (record->finalized) return ERROR_SUCCESS;
      serial = record->serial;
    }
    // The PIN is ensured before any generation. A refused or cancelled PIN returns its status, and
    // the record keeps its algorithm 0 marker.
    SECURITY_STATUS pinStatus = statusOf(ensureKspPin(serial, owner->instance, silentFlag(flags)));
    if (pinStatus != ERROR_SUCCESS) return pinStatus;
    {
      std::lock_guard<std::mutex> hold(record->mutex);
      // Only an RSA record not yet finalized still has algorithm 0. For example, bits 0 gives code
      // 2 and then bits 2048; bits 3072 gives code 3 and bits stays 3072.
      if (record->algorithm == 0) {
        record->algorithm = rsaCodeForBits(record->bits);
        if (record->bits == 0) record->bits = 2048;
      }
      pair.keyUsage = record->keyUsage;
      pair.algorithm = record->algorithm;
      logDebug("KSP: FinalizeKey - generating key, algorithm=" + std::to_string(pair.algorithm) +
               " bitSize=" + std::to_string(record->bits));
    }
    // Read after ensureKspPin succeeded, so the cache for this serial is expected to be filled.
    PinText pin = pinStates().getCachedPin(serial);
    int result = inCore(velqor_generateKeyPair, serial.c_str(), pin.c_str(), &pair, owner->instance);
    if (result != 0) {
      logError("KSP: Key generation failed: " + std::to_string(result));
      return NTE_INTERNAL_ERROR;
    }
    std::lock_guard<std::mutex> hold(record->mutex);
    // The size chosen above is saved and restored around fillKeyFromPair, so whatever that
    // function writes to bits does not replace it.
    uint32_t bits = record->bits;
    fillKeyFromPair(*record, pair, serial);
    record->bits = bits;
    logDebug("KSP: Key finalized successfully");
    return ERROR_SUCCESS;
  });
}

// Deletes the key pair from its token using a snapshot of the record, so no lock is held during
// the PIN prompt or the token call.
SECURITY_STATUS KSPDeleteKey(NCRYPT_PROV_HANDLE provider, NCRYPT_KEY_HANDLE key, DWORD flags) {
  return guarded([&]() -> SECURITY_STATUS {
    logDebug("KSPDeleteKey");
    std::shared_ptr<KspProvider> owner = providers().find(provider);
    std::shared_ptr<KspKey> record = keys().find(key);
    if (!owner || !record) return NTE_INVALID_HANDLE;
    KeySnapshot snapshot;
    snapshotKey(*record, snapshot);
    SECURITY_STATUS pinStatus = statusOf(ensureKspPin(snapshot.serial, owner->instance, silentFlag(flags)));
    if (pinStatus != ERROR_SUCCESS) return pinStatus;
    PinText pin = pinStates().getCachedPin(snapshot.serial);
    int result = inCore(velqor_deleteKeyPair, snapshot.serial.c_str(), snapshot.credentialId, pin.c_str(),
                        snapshot.ownCredential, owner->instance);
    if (result != 0) {
      logError("KSP: Delete key failed: " + std::to_string(result));
      return NTE_INTERNAL_ERROR;
    }
    // The handle is released only after the token confirms deletion. On failure it stays valid and
    // must still be freed with KSPFreeKey.
    keys().remove(key);
    logDebug("KSP: Key deleted successfully");
    return ERROR_SUCCESS;
  });
}

SECURITY_STATUS KSPFreeKey(NCRYPT_PROV_HANDLE, NCRYPT_KEY_HANDLE key) {
  return guarded([&]() -> SECURITY_STATUS {
    logDebug("KSPFreeKey");
    // A zero handle counts as already freed; any other unknown handle gives NTE_INVALID_HANDLE.
    if (key == 0) return ERROR_SUCCESS;
    return keys().remove(key) ? ERROR_SUCCESS : NTE_INVALID_HANDLE;
  });
}

SECURITY_STATUS KSPFreeBuffer(PVOID buffer) {
  return guarded([&]() -> SECURITY_STATUS {
    logDebug("KSPFreeBuffer");
    // Null is accepted as a no-op. A pointer not handed out by allocateOutput, or freed already,
    // gives NTE_INVALID_PARAMETER. An enumeration state is destroyed as well as freed.
    if (!buffer) return ERROR_SUCCESS;
    return freeOutput(buffer) ? ERROR_SUCCESS : NTE_INVALID_PARAMETER;
  });
}

// Accepts the four key algorithms plus four hash names. The provider handle is not checked, so
// this also answers for a handle that is closed.
SECURITY_STATUS KSPIsAlgSupported(NCRYPT_PROV_HANDLE, LPCWSTR algorithm, DWORD) {
  return guarded([&]() -> SECURITY_STATUS {
    logDebug("KSPIsAlgSupported");
    if (!algorithm) return NTE_INVALID_PARAMETER;
    for (const char16_t* name :
         {u"RSA", u"ECDSA_P256", u"ECDSA_P384", u"ECDSA_P521", u"SHA256", u"SHA1", u"SHA384", u"SHA512"}) {
      if (sameWide(algorithm, name)) return ERROR_SUCCESS;
    }
    return NTE_NOT_SUPPORTED;
  });
}

// Returns the matching algorithms in one block from allocateOutput: the header array first, then
// the names it points to. A single KSPFreeBuffer call releases the whole list.
SECURITY_STATUS KSPEnumAlgorithms(NCRYPT_PROV_HANDLE provider, DWORD operations, DWORD* count,
                                  NCryptAlgorithmName** list, DWORD) {
  return guarded([&]() -> SECURITY_STATUS {
    logDebug("KSPEnumAlgorithms");
    if (!providers().find(provider)) return NTE_INVALID_HANDLE;
    if (!count || !list) return NTE_INVALID_PARAMETER;
    std::vector<const AlgorithmEntry*> chosen;
    for (const AlgorithmEntry& entry : kAlgorithms) {
      // Operations 0 selects all four rows. NCRYPT_SIGNATURE_OPERATION also selects all four,
      // since RSA lists signing too. NCRYPT_ASYMMETRIC_ENCRYPTION_OPERATION selects only RSA.
      if (operations == 0 || (entry.operations & operations) != 0) chosen.push_back(&entry);
    }
    size_t textUnits = 0;
    for (const AlgorithmEntry* entry : chosen) textUnits += wideUnits(entry->name);
    // With all four rows chosen, text is 4 + 11 + 11 + 11 = 37 units, so the block is four headers
    // plus 74 bytes. If nothing matches, the count is 0 and the caller still gets an empty block
    // to free.
    size_t headerBytes = chosen.size() * sizeof(NCryptAlgorithmName);
    void* block = allocateOutput(BufferKind::AlgorithmList, headerBytes + textUnits * sizeof(char16_t));
    if (!block) return NTE_NO_MEMORY;
    auto* names = static_cast<NCryptAlgorithmName*>(block);
    auto* text = reinterpret_cast<char16_t*>(static_cast<uint8_t*>(block) + headerBytes);
    for (size_t i = 0; i < chosen.size(); ++i) {
      size_t units = wideUnits(chosen[i]->name);
      std::memcpy(text, chosen[i]->name, units * sizeof(char16_t));
      // pszName points into the same block, so the names stay valid exactly as long as the list
      // does.
      names[i] = NCryptAlgorithmName{text, chosen[i]->algorithmClass, chosen[i]->operations, 0};
      text += units;
    }
    *count = static_cast<DWORD>(chosen.size());
    *list = names;
    logDebug("KSP: Enumerated " + std::to_string(chosen.size()) + " algorithms");
    return ERROR_SUCCESS;
  });
}

// Returns one key name per call from a list read once on the first call and kept in the state
// block. Keys added or removed on the token later are not seen by that enumeration. The caller
// frees each name, and in the end the state, with KSPFreeBuffer.
SECURITY_STATUS KSPEnumKeys(NCRYPT_PROV_HANDLE provider, LPCWSTR, NCryptKeyName** keyName, PVOID* enumState,
                            DWORD) {
  return guarded([&]() -> SECURITY_STATUS {
    logDebug("KSPEnumKeys");
    std::shared_ptr<KspProvider> owner = providers().find(provider);
    if (!owner) return NTE_INVALID_HANDLE;
    if (!keyName || !enumState) return NTE_INVALID_PARAMETER;
    auto* state = static_cast<KeyEnumeration*>(*enumState);
    if (!state) {
      // Listed before the state exists, so a failing list leaves no block nobody holds.
      std::vector<VelqorKeyPair> listed = inCore(velqor_getKeyPairList, owner->serial.c_str(), owner->instance);
      state = allocateObject<KeyEnumeration>(BufferKind::EnumState);
      if (!state) return NTE_NO_MEMORY;
      state->keys = std::move(listed);
      *enumState = state;
    } else if (!isOutputOfKind(state, BufferKind::EnumState)) {
      return NTE_INVALID_PARAMETER;
    }
    // At the end the state is kept, so repeated calls keep returning NTE_NO_MORE_ITEMS until the
    // caller frees it.
    if (state->index >= state->keys.size()) {
      logDebug("KSP: No more keys to enumerate");
      return NTE_NO_MORE_ITEMS;
    }
    const VelqorKeyPair& pair = state->keys[state->index];
    std::u16string name = wideText(hexText(pair.credentialId, 16));
    const char16_t* algorithmName = algorithmNameForKey(static_cast<int32_t>(pair.algorithm));
    size_t nameUnits = name.size() + 1;
    size_t algorithmUnits = wideUnits(algorithmName);
    // Layout: the NCryptKeyName header, then the id text with its terminator, then the algorithm
    // name with its terminator; both string pointers point into this block.
    void* block = allocateOutput(BufferKind::KeyName,
                                 sizeof(NCryptKeyName) + (nameUnits + algorithmUnits) * sizeof(char16_t));
    if (!block) return NTE_NO_MEMORY;
    auto* entry = static_cast<NCryptKeyName*>(block);
    auto* text = reinterpret_cast<char16_t*>(entry + 1);
    std::memcpy(text, name.c_str(), nameUnits * sizeof(char16_t));
    std::memcpy(text + nameUnits, algorithmName, algorithmUnits * sizeof(char16_t));
    *entry = NCryptKeyName{text, text + nameUnits, legacySpecFor(pair.keyUsage), 0};
    *keyName = entry;
    // The index advances only after the block is filled. A failed allocation leaves it unchanged,
    // so the next call returns the same key.
    ++state->index;
    logDebug("KSP: Enumerated key: " + narrowText(name.c_str()));
    return ERROR_SUCCESS;
  });
}

// The PIN asked for is that of the key's token: with several tokens the provider's own token may
// be another one. Without a key, the provider's token.
SECURITY_STATUS KSPPromptUser(NCRYPT_PROV_HANDLE provider, NCRYPT_KEY_HANDLE key, LPCWSTR, DWORD flags) {
  return guarded([&]() -> SECURITY_STATUS {
    logDebug("KSPPromptUser");
    std::shared_ptr<KspProvider> owner = providers().find(provider);
    if (!owner) return NTE_INVALID_HANDLE;
    std::string serial = owner->serial;
    if (key) {
      std::shared_ptr<KspKey> record = keys().find(key);
      if (!record) return NTE_INVALID_HANDLE;
      // The serial is read under the key's lock, and the lock is released at the end of this
      // block, before the PIN is ensured.
      std::lock_guard<std::mutex> hold(record->mutex);
      serial = record->serial;
    }
    return statusOf(ensureKspPin(serial, owner->instance, silentFlag(flags)));
  });
}

}  // namespace provider

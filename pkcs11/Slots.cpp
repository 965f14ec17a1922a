// Slots and tokens: one slot per connected token, answered from the slot map that C_GetSlotList
// builds; mechanisms; the slot event. A slot id stays with its token while the token stays, and
// the fetch that follows a size query answers the list that query saw, so the two calls of the
// usual pattern never disagree.
#include <algorithm>
#include <cstring>

#include "common/Logging.h"
#include "handler/VelqorDSCLibrary.h"
#include "pkcs11/EntryGuard.h"
#include "pkcs11/Mechanisms.h"
#include "pkcs11/TextFields.h"
#include "platform/core_call.h"

using namespace p11;
using platform::inCore;

namespace {

constexpr CK_ULONG kTokenFlags = CKF_RNG | CKF_LOGIN_REQUIRED | CKF_USER_PIN_INITIALIZED | CKF_TOKEN_INITIALIZED;
constexpr size_t kLongLabelCut = 30;
// Threads that asked for the size and never fetched leave their list behind; this many are kept.
constexpr size_t kSizeQueryListLimit = 64;

std::map<std::string, TokenInfo> readTokens(const std::vector<std::string>& devices, void* instance) {
  std::map<std::string, TokenInfo> slots;
  for (const std::string& device : devices) {
    TokenInfo info = inCore(velqor_getTokenInfo, device.c_str(), instance);
    if (!info.serialNumber.empty()) slots.emplace(device, std::move(info));
  }
  return slots;
}

void keepSizeQueryList(const std::vector<std::string>& devices) {
  ModuleState& state = moduleState();
  std::lock_guard<std::mutex> hold(state.lock);
  if (state.sizeQueryLists.size() >= kSizeQueryListLimit) state.sizeQueryLists.clear();
  state.sizeQueryLists[std::this_thread::get_id()] = devices;
}

// The list this thread's last size query saw, taken away unless the caller's room is too small
// for it (a retry with more room gets the same list).
bool takeSizeQueryList(std::vector<std::string>& devices, CK_ULONG room) {
  ModuleState& state = moduleState();
  std::lock_guard<std::mutex> hold(state.lock);
  auto kept = state.sizeQueryLists.find(std::this_thread::get_id());
  if (kept == state.sizeQueryLists.end()) return false;
  devices = kept->second;
  if (devices.size() <= room) state.sizeQueryLists.erase(kept);
  return true;
}

// The new slot map: tokens already in it keep their slot ids, new ones get ids never used since
// C_Initialize, and the ids of tokens not in the list are gone for good. Answers this map's ids (a
// concurrent call may replace the map before the caller writes them out).
std::vector<CK_SLOT_ID> replaceSlots(std::map<std::string, TokenInfo>& tokens) {
  ModuleState& state = moduleState();
  std::lock_guard<std::mutex> hold(state.lock);
  std::map<std::string, Slot> slots;
  std::vector<CK_SLOT_ID> ids;
  for (auto& [device, info] : tokens) {
    auto known = state.slots.find(device);
    const CK_SLOT_ID id = known != state.slots.end() ? known->second.id : state.nextSlotId++;
    slots.emplace(device, Slot{id, std::move(info)});
    ids.push_back(id);
  }
  state.slots = std::move(slots);
  return ids;
}

void countSessions(CK_SLOT_ID slotId, CK_ULONG& all, CK_ULONG& readWrite) {
  ModuleState& state = moduleState();
  std::lock_guard<std::mutex> hold(state.lock);
  all = readWrite = 0;
  for (const auto& [handle, session] : state.sessions) {
    if (session->slotId != slotId) continue;
    ++all;
    if (session->readWrite) ++readWrite;
  }
}

CK_FLAGS pinFlags(uint32_t triesLeft) {
  if (triesLeft == 0) return CKF_USER_PIN_LOCKED;
  if (triesLeft <= 2) return CKF_USER_PIN_COUNT_LOW;
  return 0;
}

}  // namespace

extern "C" {

CK_RV C_GetSlotList(CK_BBOOL /*tokenPresent: every slot has its token*/, CK_SLOT_ID_PTR pSlotList,
                    CK_ULONG_PTR pulCount) {
  return initialisedEntry("C_GetSlotList", [&](CoreInstance& core) -> CK_RV {
    if (pulCount == nullptr) return CKR_ARGUMENTS_BAD;
    std::vector<std::string> devices;
    if (pSlotList == nullptr || !takeSizeQueryList(devices, *pulCount))
      devices = inCore(velqor_getConnectedDeviceList, false, core.handle());
    ModuleState& state = moduleState();
    if (devices.empty()) {
      logError("No valid token found");
      std::lock_guard<std::mutex> hold(state.lock);
      state.slots.clear();
    }
    if (pSlotList == nullptr) {
      keepSizeQueryList(devices);
      *pulCount = devices.size();
      return CKR_OK;
    }
    if (devices.size() > *pulCount) {
      *pulCount = devices.size();
      return CKR_BUFFER_TOO_SMALL;
    }
    std::map<std::string, TokenInfo> tokens = readTokens(devices, core.handle());
    const std::vector<CK_SLOT_ID> ids = replaceSlots(tokens);
    std::copy(ids.begin(), ids.end(), pSlotList);
    *pulCount = ids.size();
    return CKR_OK;
  });
}

CK_RV C_GetSlotInfo(CK_SLOT_ID slotID, CK_SLOT_INFO_PTR pInfo) {
  return initialisedEntry("C_GetSlotInfo", [&](CoreInstance&) -> CK_RV {
    std::string deviceId;
    TokenInfo info;
    if (!findSlot(slotID, deviceId, info)) return CKR_SLOT_ID_INVALID;
    if (pInfo == nullptr) return CKR_ARGUMENTS_BAD;
    std::memset(pInfo, 0, sizeof *pInfo);
    setBlankPadded(pInfo->slotDescription, info.label, 63);
    setBlankPadded(pInfo->manufacturerID, kManufacturer);
    pInfo->flags = CKF_TOKEN_PRESENT | CKF_REMOVABLE_DEVICE | CKF_HW_SLOT;
    pInfo->hardwareVersion = {1, 0};
    pInfo->firmwareVersion = versionFromText(info.firmwareVersion);
    return CKR_OK;
  });
}

CK_RV C_GetTokenInfo(CK_SLOT_ID slotID, CK_TOKEN_INFO_PTR pInfo) {
  return initialisedEntry("C_GetTokenInfo", [&](CoreInstance&) -> CK_RV {
    std::string deviceId;
    TokenInfo info;
    if (!findSlot(slotID, deviceId, info)) return CKR_SLOT_ID_INVALID;
    if (pInfo == nullptr) return CKR_ARGUMENTS_BAD;
    std::memset(pInfo, 0, sizeof *pInfo);
    const size_t labelRoom = info.label.size() <= sizeof pInfo->label ? sizeof pInfo->label : kLongLabelCut;
    setBlankPadded(pInfo->label, info.label, labelRoom);
    setBlankPadded(pInfo->manufacturerID, kManufacturer);
    setBlankPadded(pInfo->model, info.model);
    setBlankPadded(pInfo->serialNumber, info.serialNumber);
    pInfo->flags = kTokenFlags | pinFlags(info.userPasswordRetries);
    pInfo->ulMaxSessionCount = CK_EFFECTIVELY_INFINITE;
    pInfo->ulMaxRwSessionCount = CK_EFFECTIVELY_INFINITE;
    countSessions(slotID, pInfo->ulSessionCount, pInfo->ulRwSessionCount);
    pInfo->ulMaxPinLen = kMaxPinLength;
    pInfo->ulMinPinLen = kMinPinLength;
    pInfo->ulTotalPublicMemory = CK_UNAVAILABLE_INFORMATION;
    pInfo->ulFreePublicMemory = CK_UNAVAILABLE_INFORMATION;
    pInfo->ulTotalPrivateMemory = CK_UNAVAILABLE_INFORMATION;
    pInfo->ulFreePrivateMemory = CK_UNAVAILABLE_INFORMATION;
    pInfo->hardwareVersion = {1, 0};
    pInfo->firmwareVersion = versionFromText(info.firmwareVersion);
    std::memset(pInfo->utcTime, ' ', sizeof pInfo->utcTime);
    logDebug("C_GetTokenInfo -- exit");
    return CKR_OK;
  });
}

CK_RV C_GetMechanismList(CK_SLOT_ID /*slotID: every token offers the same*/, CK_MECHANISM_TYPE_PTR pMechanismList,
                         CK_ULONG_PTR pulCount) {
  return initialisedEntry("C_GetMechanismList", [&](CoreInstance&) -> CK_RV {
    if (pulCount == nullptr) return CKR_ARGUMENTS_BAD;
    const auto& table = mechanismTable();
    if (pMechanismList != nullptr && *pulCount < table.size()) {
      *pulCount = table.size();
      return CKR_BUFFER_TOO_SMALL;
    }
    if (pMechanismList != nullptr)
      for (size_t i = 0; i < table.size(); ++i) pMechanismList[i] = table[i].type;
    *pulCount = table.size();
    return CKR_OK;
  });
}

CK_RV C_GetMechanismInfo(CK_SLOT_ID /*slotID*/, CK_MECHANISM_TYPE type, CK_MECHANISM_INFO_PTR pInfo) {
  return initialisedEntry("C_GetMechanismInfo", [&](CoreInstance&) -> CK_RV {
    if (pInfo == nullptr) return CKR_ARGUMENTS_BAD;
    logDebug("C_GetMechanismInfo -- type : " + std::to_string(type));
    const MechanismRow* row = findMechanism(type);
    if (row == nullptr) return CKR_MECHANISM_INVALID;
    pInfo->ulMinKeySize = row->minKeySize;
    pInfo->ulMaxKeySize = row->maxKeySize;
    pInfo->flags = row->flags;
    logDebug("C_GetMechanismInfo -- exit");
    return CKR_OK;
  });
}

// Blocks holding no module lock and no core gate: only the event lock while it sleeps on the
// condition, which C_Finalize wakes.
CK_RV C_WaitForSlotEvent(CK_FLAGS flags, CK_SLOT_ID_PTR pSlot, CK_VOID_PTR /*pReserved*/) {
  return guarded("C_WaitForSlotEvent", [&]() -> CK_RV {
    if (!currentCore()) return CKR_CRYPTOKI_NOT_INITIALIZED;
    if (pSlot == nullptr) return CKR_ARGUMENTS_BAD;
    ModuleState& state = moduleState();
    std::unique_lock<std::mutex> hold(state.eventLock);
    if (flags & CKF_DONT_BLOCK) {
      if (!state.slotEvent) return CKR_NO_EVENT;
      state.slotEvent = false;
      *pSlot = kFirstSlotId;
      logDebug("C_WaitForSlotEvent: non-blocking, returning slot " + std::to_string(kFirstSlotId));
      return CKR_OK;
    }
    state.eventCondition.wait(hold, [&state] { return state.slotEvent || state.stopRequested; });
    if (state.stopRequested) return CKR_CRYPTOKI_NOT_INITIALIZED;
    state.slotEvent = false;
    *pSlot = kFirstSlotId;
    logDebug("C_WaitForSlotEvent: blocking, returning slot " + std::to_string(kFirstSlotId));
    return CKR_OK;
  });
}

}  // extern "C"

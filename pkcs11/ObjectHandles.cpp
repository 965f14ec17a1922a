/*
 * Gives each token object a stable Cryptoki handle, keyed by its identity: device id, object kind
 * and core id bytes. ObjectHandleTable keeps two maps in step, one from identity to handle and one
 * from handle to identity. It hands out handles from a counter that only grows, so a forgotten
 * handle is not handed out again. The free functions objectHandle, objectIdentity and forgetObject
 * take the module lock around the table held in the module state; the table's own methods expect
 * that lock already held.
 */
#include "pkcs11/ObjectHandles.h"

#include <mutex>
#include <tuple>

#include "pkcs11/ModuleState.h"

namespace p11 {

bool ObjectIdentity::operator<(const ObjectIdentity& other) const {
  // Orders by device id, then kind, then core id bytes, so std::map can key on identities;
  // operator== below compares the same three fields.
  return std::tie(deviceId, kind, coreId) < std::tie(other.deviceId, other.kind, other.coreId);
}

bool ObjectIdentity::operator==(const ObjectIdentity& other) const {
  return deviceId == other.deviceId && kind == other.kind && coreId == other.coreId;
}

ObjectIdentity keyIdentity(const std::string& deviceId, ObjectKind kind, const VelqorKeyPair& keyPair) {
  // The two credential families number their ids apart, so the family is part of the name.
  Bytes coreId(keyPair.credentialId, keyPair.credentialId + sizeof keyPair.credentialId);
  // Appends one family byte, so an N-byte credential id becomes N+1 bytes ending in 1 for an own
  // credential and in 0 otherwise; the same id in the two families thus gets two handles.
  coreId.push_back(keyPair.ownCredential ? 1 : 0);
  return {deviceId, kind, std::move(coreId)};
}

ObjectIdentity certificateIdentity(const std::string& deviceId, const VelqorCertificate& certificate) {
  return {deviceId, ObjectKind::Certificate,
          Bytes(certificate.certificateId, certificate.certificateId + sizeof certificate.certificateId)};
}

CK_OBJECT_HANDLE ObjectHandleTable::handleFor(const ObjectIdentity& identity) {
  auto known = handles_.find(identity);
  if (known != handles_.end()) return known->second;
  // Post-increment: the first new object gets kFirstObjectHandle and each later one the next
  // value; neither forget nor clear resets the counter.
  const CK_OBJECT_HANDLE handle = next_++;
  handles_.emplace(identity, handle);
  identities_.emplace(handle, identity);
  return handle;
}

std::optional<ObjectIdentity> ObjectHandleTable::identityOf(CK_OBJECT_HANDLE handle) const {
  auto it = identities_.find(handle);
  if (it == identities_.end()) return std::nullopt;
  return it->second;
}

void ObjectHandleTable::forget(const ObjectIdentity& identity) {
  auto it = handles_.find(identity);
  if (it == handles_.end()) return;
  // Both directions are erased together so that identityOf never answers for a handle whose
  // identity is gone.
  identities_.erase(it->second);
  handles_.erase(it);
}

void ObjectHandleTable::forgetTokensUnless(const std::function<bool(const std::string&)>& keep) {
  for (auto it = handles_.begin(); it != handles_.end();) {
    if (keep(it->first.deviceId)) {
      ++it;
      continue;
    }
    // The handle is erased from identities_ before erase on handles_ invalidates it; that erase
    // returns the next iterator and keeps the loop valid.
    identities_.erase(it->second);
    it = handles_.erase(it);
  }
}

void ObjectHandleTable::clear() {
  // next_ is left as it is, so handles issued before the clear stay unused.
  handles_.clear();
  identities_.clear();
}

CK_OBJECT_HANDLE objectHandle(const ObjectIdentity& identity) {
  ModuleState& state = moduleState();
  std::lock_guard<std::mutex> hold(state.lock);
  return state.objectHandles.handleFor(identity);
}

std::optional<ObjectIdentity> objectIdentity(CK_OBJECT_HANDLE handle) {
  ModuleState& state = moduleState();
  std::lock_guard<std::mutex> hold(state.lock);
  return state.objectHandles.identityOf(handle);
}

void forgetObject(const ObjectIdentity& identity) {
  ModuleState& state = moduleState();
  std::lock_guard<std::mutex> hold(state.lock);
  state.objectHandles.forget(identity);
}

}  // namespace p11

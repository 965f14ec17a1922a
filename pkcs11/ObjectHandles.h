#pragma once
// Object handles. A handle names one object of one token (its class and the core library's own id
// of it), never its place in a list: the core renumbers its lists on every read and moves a
// relabelled key pair to the end, while clients keep handles for as long as they like. A handle is
// handed out once, for one object, and never again for another while the module is loaded.
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "handler/VelqorDSCLibrary.h"
#include "pkcs11/Pkcs11Api.h"

namespace p11 {

enum class ObjectKind { PrivateKey, PublicKey, Certificate };

struct ObjectIdentity {
  std::string deviceId;
  ObjectKind kind;
  Bytes coreId;  // a key pair's credential id and family, a certificate's certificate id

  bool operator<(const ObjectIdentity& other) const;
  bool operator==(const ObjectIdentity& other) const;
};

ObjectIdentity keyIdentity(const std::string& deviceId, ObjectKind kind, const VelqorKeyPair& keyPair);
ObjectIdentity certificateIdentity(const std::string& deviceId, const VelqorCertificate& certificate);

// Not locked itself: it lives in the module state, under the module lock.
class ObjectHandleTable {
 public:
  // The object's handle, a new one the first time the object is seen.
  CK_OBJECT_HANDLE handleFor(const ObjectIdentity& identity);
  std::optional<ObjectIdentity> identityOf(CK_OBJECT_HANDLE handle) const;
  void forget(const ObjectIdentity& identity);
  void forgetTokensUnless(const std::function<bool(const std::string&)>& keep);
  // Drops every mapping; the numbering goes on, so no handle given before names anything again.
  void clear();
  size_t size() const { return identities_.size(); }

 private:
  std::map<ObjectIdentity, CK_OBJECT_HANDLE> handles_;
  std::map<CK_OBJECT_HANDLE, ObjectIdentity> identities_;
  CK_OBJECT_HANDLE next_ = kFirstObjectHandle;
};

// The same over the module state, taking the module lock.
CK_OBJECT_HANDLE objectHandle(const ObjectIdentity& identity);
std::optional<ObjectIdentity> objectIdentity(CK_OBJECT_HANDLE handle);
void forgetObject(const ObjectIdentity& identity);

}  // namespace p11

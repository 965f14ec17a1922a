#pragma once
// C_FindObjectsInit's template and matching: an object is found when every template entry equals
// the object's value of that attribute; private keys only show to a logged-in session.
#include <string>
#include <vector>

#include "pkcs11/TokenObjects.h"

namespace p11 {

struct SearchCriterion {
  CK_ATTRIBUTE_TYPE type;
  Bytes value;
};

// Copies the template; CKR_ATTRIBUTE_VALUE_INVALID for an entry without value and for a CKA_CLASS
// that is not one CK_ULONG long.
CK_RV readSearchTemplate(CK_ATTRIBUTE_PTR entries, CK_ULONG count, std::vector<SearchCriterion>& criteria);

bool matches(const TokenObject& object, const std::vector<SearchCriterion>& criteria, void* instance);

// The handles found, public keys first, then private keys, then certificates, each in list order.
std::vector<CK_OBJECT_HANDLE> searchObjects(const std::string& deviceId, const std::vector<VelqorKeyPair>& keyPairs,
                                            const std::vector<VelqorCertificate>& certificates,
                                            const std::vector<SearchCriterion>& criteria, bool loggedIn,
                                            void* instance);

}  // namespace p11

/*
 * Holds two fixed tables that are searched linearly. One lists the offered mechanisms with their
 * key-size ranges and flags. The other lists the signature mechanisms with the hash code the host
 * applies first and the key family each needs. Lookups return a pointer into a static table, which
 * lives as long as the process, or null for an unlisted type.
 */
#include "pkcs11/Mechanisms.h"

namespace p11 {

namespace {
constexpr CK_FLAGS kSignVerify = CKF_SIGN | CKF_VERIFY;
}

const std::array<MechanismRow, 15>& mechanismTable() {
  // Digest rows carry 0, 0 because they use no key; the array's declared size must match the
  // number of rows.
  static const std::array<MechanismRow, 15> table = {{
      {CKM_RSA_PKCS_KEY_PAIR_GEN, 1024, 4096, CKF_GENERATE_KEY_PAIR},
      {CKM_RSA_PKCS, 1024, 4096, CKF_ENCRYPT | CKF_DECRYPT | kSignVerify},
      {CKM_SHA1_RSA_PKCS, 1024, 4096, kSignVerify},
      {CKM_SHA256_RSA_PKCS, 1024, 4096, kSignVerify},
      {CKM_SHA384_RSA_PKCS, 1024, 4096, kSignVerify},
      {CKM_SHA512_RSA_PKCS, 1024, 4096, kSignVerify},
      {CKM_EC_KEY_PAIR_GEN, 256, 521, CKF_GENERATE_KEY_PAIR},
      {CKM_ECDSA, 256, 521, kSignVerify},
      {CKM_ECDSA_SHA1, 256, 521, kSignVerify},
      {CKM_ECDSA_SHA256, 256, 521, kSignVerify},
      {CKM_ECDSA_SHA384, 256, 521, kSignVerify},
      {CKM_SHA_1, 0, 0, CKF_DIGEST},
      {CKM_SHA256, 0, 0, CKF_DIGEST},
      {CKM_SHA384, 0, 0, CKF_DIGEST},
      {CKM_SHA512, 0, 0, CKF_DIGEST},
  }};
  return table;
}

const MechanismRow* findMechanism(CK_MECHANISM_TYPE type) {
  for (const MechanismRow& row : mechanismTable())
    if (row.type == type) return &row;
  return nullptr;
}

const SignatureMechanism* findSignatureMechanism(CK_MECHANISM_TYPE type) {
  // A hash code is shared by the RSA and EC rows of one digest; for example, CKM_SHA256_RSA_PKCS
  // and CKM_ECDSA_SHA256 both use 3.
  static const SignatureMechanism table[] = {
      {CKM_RSA_PKCS, 0, KeyFamily::Rsa},        {CKM_ECDSA, 0, KeyFamily::Ec},
      {CKM_SHA1_RSA_PKCS, 2, KeyFamily::Rsa},   {CKM_ECDSA_SHA1, 2, KeyFamily::Ec},
      {CKM_SHA256_RSA_PKCS, 3, KeyFamily::Rsa}, {CKM_ECDSA_SHA256, 3, KeyFamily::Ec},
      {CKM_SHA384_RSA_PKCS, 4, KeyFamily::Rsa}, {CKM_ECDSA_SHA384, 4, KeyFamily::Ec},
      {CKM_SHA512_RSA_PKCS, 5, KeyFamily::Rsa},
  };
  for (const SignatureMechanism& row : table)
    if (row.type == type) return &row;
  return nullptr;
}

}  // namespace p11

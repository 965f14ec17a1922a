#pragma once
// The mechanisms the module offers and what signing and verification do with each.
#include <array>

#include "pkcs11/Pkcs11Api.h"

namespace p11 {

struct MechanismRow {
  CK_MECHANISM_TYPE type;
  CK_ULONG minKeySize;
  CK_ULONG maxKeySize;
  CK_FLAGS flags;
};

// In the order C_GetMechanismList gives them. No CKF_HW: the host hashes and pads.
const std::array<MechanismRow, 15>& mechanismTable();
const MechanismRow* findMechanism(CK_MECHANISM_TYPE type);

enum class KeyFamily { Rsa, Ec };

struct SignatureMechanism {
  CK_MECHANISM_TYPE type;
  int hashCode;  // velqor_initHash's code; 0: the data is signed as given
  KeyFamily family;
};

const SignatureMechanism* findSignatureMechanism(CK_MECHANISM_TYPE type);

}  // namespace p11

#pragma once
// The issuing CA certificates of a certificate being imported, found by common name in the
// installation's CA folder and put on the token root first, so that a relying party finds the
// whole chain on the token.
#include <string>
#include <vector>

#include "handler/VelqorDSCLibrary.h"

namespace p11 {

// The text after the first "CN=" up to the next comma, line feed or carriage return; the whole
// text when it names no common name.
std::string extractCommonName(const std::string& name);

// VELQOR_HOME (ignored in a set-id process), else the install folder, then "VelqorDSC/Certificates".
std::string caFolder();

// The CA records (label = common name, DER = the file's) from the leaf's issuer up to a
// self-signed root, root first. Empty when the folder holds no CA file or the walk meets an issuer
// the folder lacks. A common name met twice ends the walk as a root would: CA certificates naming
// each other in a circle cannot keep it going.
std::vector<VelqorCertificate> issuingChain(const CertificateDetails& leaf, const std::string& folder,
                                            void* instance);

}  // namespace p11

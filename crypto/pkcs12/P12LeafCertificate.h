#pragma once
// Which of a file's certificates belongs to its private key. Files list their certificates in
// any order (chain first is common), so the leaf is found by its public key, not its position.
#include <cstddef>
#include <vector>

#include "crypto/pkcs12/P12Structures.h"

// The subject public key of a DER certificate in the form publicKeyOfBlob gives: the RSA modulus
// (without a leading zero byte) or X || Y of an uncompressed EC point. Empty when not found.
std::vector<unsigned char> certificatePublicKey(const std::vector<unsigned char>& certificate, bool isRSA);

// Index of the first certificate whose public key equals `publicKey`; 0 when none does.
size_t findLeafCertificate(const P12CertificateList& certificates, const std::vector<unsigned char>& publicKey,
                           bool isRSA);

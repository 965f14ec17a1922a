// Client identities for the emulated tokens: the host presents itself with a P-256 key from a PFX
// file; the token must know that key under the identity's issuer name.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace velqor::emulator::program {

std::vector<uint8_t> readFile(const std::string& path);

// Makes a P-256 key and a self-signed certificate for `issuer`, writes them as a PKCS #12 file
// protected by `password`, and returns the public key as DER SubjectPublicKeyInfo (empty on
// failure).
std::vector<uint8_t> makeIssuerPfx(const std::string& issuer, const std::string& path, const std::string& password);

}  // namespace velqor::emulator::program

#pragma once
// What the certificate store needs to know of a certificate: its SHA-1 thumbprint and its simple
// display name.
#include <cstdint>
#include <string>
#include <vector>

namespace platform::cert_store {

// 40 upper-case hexadecimal digits of the SHA-1 of the DER bytes; empty for empty input.
std::string thumbprint(const std::vector<uint8_t>& der);

// The subject's common name, else its organisational unit, else its organisation, else an e-mail
// address (subject attribute, then the alternative names); empty when the DER is no certificate or
// names none of them.
std::string simpleDisplayName(const std::vector<uint8_t>& der);

// True when the bytes parse as one X.509 certificate and nothing follows it.
bool isCertificate(const std::vector<uint8_t>& der);

}  // namespace platform::cert_store

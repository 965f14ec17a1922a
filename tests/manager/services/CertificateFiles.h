#pragma once
// Certificate files of the import tests: the same certificate as DER, base64 with line breaks and
// PEM with either line end, and certificates of an exact DER size.
#include <string>
#include <vector>

#include "tests/support/fixtures/CertificateFactory.h"

namespace manager_tests {

// An RSA certificate whose DER is exactly `size` bytes (padding in a private name
// attribute); an empty certificate when the size cannot be met.
tests::Certificate certificateOfSize(size_t size, const tests::KeyPair& key);
// PEM with CR LF line ends.
std::string crlfPem(const tests::Certificate& certificate);
void writeFile(const std::string& path, const std::string& bytes);
void writeFile(const std::string& path, const std::vector<unsigned char>& bytes);

}  // namespace manager_tests

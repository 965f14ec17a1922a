#include "tests/manager/services/CertificateFiles.h"

#include <fstream>

namespace manager_tests {

tests::Certificate certificateOfSize(size_t size, const tests::KeyPair& key) {
  // Issued by another name, so that the padding counts once (a self-signed one holds it twice).
  static const tests::Certificate issuer = tests::makeCertificate(tests::KeyKind::Rsa2048, "Sizing CA");
  size_t padding = 1;
  for (int round = 0; round < 8; ++round) {
    tests::CertificateTemplate wanted;
    wanted.subject = {{"CN", "Sized"}, {"1.3.6.1.4.1.55555.1", std::string(padding, 'p'), V_ASN1_UTF8STRING}};
    tests::Certificate made = tests::makeIssued(wanted, key, issuer);
    size_t got = made.der().size();
    if (got == size) return made;
    // RSA signatures keep their length, so the size moves with the padding (length bytes aside).
    if (got > size && got - size >= padding) return {};
    padding = got > size ? padding - (got - size) : padding + (size - got);
  }
  return {};
}

std::string crlfPem(const tests::Certificate& certificate) {
  std::string pem = certificate.pem(), out;
  for (char c : pem) {
    if (c == '\n') out += "\r\n";
    else out += c;
  }
  return out;
}

void writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

void writeFile(const std::string& path, const std::vector<unsigned char>& bytes) {
  writeFile(path, std::string(bytes.begin(), bytes.end()));
}

}  // namespace manager_tests

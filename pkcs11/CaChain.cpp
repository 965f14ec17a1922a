/*
 * Builds the issuing CA chain of a leaf certificate from files in a folder. indexFolder has the
 * core list the folder's CA files as DER. It drops empty or oversized files and those whose
 * details cannot be read, then keys the rest by subject common name. issuingChain follows issuer
 * common names from the leaf through that index. It stops after a self-issued certificate or a
 * name seen before, then reverses the result so the root comes first. caFolder chooses the folder.
 */
#include "pkcs11/CaChain.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>

#include "common/Logging.h"
#include "platform/core_call.h"
#include "platform/paths.h"

using platform::inCore;

namespace p11 {

namespace {

const std::vector<std::string> kCaExtensions = {".cer", ".der", ".pem", ".crt"};
constexpr size_t kLabelLimit = 128;

struct CaIndex {
  std::map<std::string, VelqorCertificate> certificates;  // the first file of each common name
  std::map<std::string, CertificateDetails> details;      // the last
};

// The record holds DER in a fixed array, and caRecord relies on this check having passed before
// its copy.
bool fitsRecord(const std::vector<unsigned char>& der) { return der.size() <= sizeof(VelqorCertificate::certificate); }

VelqorCertificate caRecord(const std::string& commonName, const std::vector<unsigned char>& der) {
  VelqorCertificate record;
  // Copies at most 128 bytes of the common name; a 200-character name keeps only its first 128.
  const size_t labelLength = std::min(commonName.size(), kLabelLimit);
  std::memcpy(record.label, commonName.data(), labelLength);
  std::memcpy(record.certificate, der.data(), der.size());
  record.certificateLength = static_cast<uint32_t>(der.size());
  return record;
}

CaIndex indexFolder(const std::string& folder, void* instance) {
  CaIndex index;
  for (const VelqorFileDer& file :
       inCore(velqor_getFilesWithExtensionsAndConvertDER, folder, kCaExtensions, instance)) {
    const std::vector<unsigned char>& der = file.second;
    if (der.empty()) continue;
    if (!fitsRecord(der)) {
      logDebug("CA certificate too large for the token, skipped : " + file.first);
      continue;
    }
    CertificateDetails details;
    if (inCore(velqor_getCertificateDetails, der.data(), static_cast<int>(der.size()), details, instance) != 0)
      continue;
    const std::string commonName = extractCommonName(details.subjectDN);
    // emplace leaves an existing entry for this name untouched, whereas the assignment below
    // replaces one. Both maps therefore always hold the same set of names.
    index.certificates.emplace(commonName, caRecord(commonName, der));
    index.details[commonName] = std::move(details);
  }
  return index;
}

}  // namespace

std::string extractCommonName(const std::string& name) {
  static const char kTerminators[] = ",\n\r";
  // Tries each "CN=" in turn and returns the first non-empty value. For example, "CN=,O=x,CN=Root
  // CA" skips the empty first one and yields "Root CA".
  for (size_t at = name.find("CN="); at != std::string::npos; at = name.find("CN=", at + 1)) {
    const size_t start = at + 3;
    const size_t end = name.find_first_of(kTerminators, start);
    const size_t length = (end == std::string::npos ? name.size() : end) - start;
    if (length > 0) return name.substr(start, length);
  }
  return name;
}

std::string caFolder() {
  // A set-id process must not let its caller choose which certificates it trusts.
  const char* home = secure_getenv("VELQOR_HOME");
  std::string base;
  if (home != nullptr && *home != '\0') {
    base = home;
  } else {
    logDebug("VELQOR_HOME not set \u2014 Using Windows defaults");
    base = platform::paths::installFolder();
  }
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  const std::string folder = base + "/VelqorDSC/Certificates";
  logDebug("CA Folder: " + folder);
  return folder;
}

std::vector<VelqorCertificate> issuingChain(const CertificateDetails& leaf, const std::string& folder,
                                            void* instance) {
  const CaIndex index = indexFolder(folder, instance);
  if (index.certificates.empty()) return {};
  std::vector<VelqorCertificate> chain;
  std::set<std::string> seen;
  std::string issuer = extractCommonName(leaf.issuer);
  while (!issuer.empty()) {
    auto found = index.certificates.find(issuer);
    if (found == index.certificates.end()) {
      logDebug("Issuer '" + issuer + "' NOT found \u2014 skipping chain import");
      return {};
    }
    // insert reports false for a name already collected.
    if (!seen.insert(issuer).second) {
      logDebug("Issuer '" + issuer + "' met again, chain walk ended");
      break;
    }
    chain.push_back(found->second);
    // at cannot miss, since indexFolder puts every name into both maps.
    const CertificateDetails& details = index.details.at(issuer);
    const std::string subjectName = extractCommonName(details.subjectDN);
    const std::string issuerName = extractCommonName(details.issuer);
    // A certificate whose subject and issuer common names match is treated as the root: it is
    // kept, and the walk ends there.
    if (subjectName == issuerName) break;
    issuer = issuerName;
  }
  // The walk collected the leaf's issuer first. For example, a leaf issued by Sub, where Sub is
  // issued by Root, gives [Sub, Root], which becomes [Root, Sub].
  std::reverse(chain.begin(), chain.end());
  return chain;
}

}  // namespace p11

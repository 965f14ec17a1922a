/*
 * Imports a certificate or PFX file onto a token, then hands it to an installer that defaults to
 * the user's "MY" store. CertificateImportFlow asks for the file, packs the token's serial,
 * password, model and firmware into an ImportJob, and runs importCertificateFile on a detached
 * thread whose result is posted back to the window. The PFX path is taken by file name; other
 * files are decoded as DER, bare base64 or PEM. Passwords and private key parts are wiped once the
 * worker is done with them.
 */
#include "manager/CertificateImport.h"

#include <cstring>
#include <exception>
#include <thread>

#include "common/Logging.h"
#include "common/SecureBuffer.h"
#include "common/Utils.h"
#include "manager/DeviceEvents.h"
#include "manager/ui/ImportDialog.h"
#include "manager/ui/MessageDialogs.h"
#include "platform/cert_store/CertStore.h"
#include "platform/tray/Utf8Cut.h"

namespace manager {

namespace {

const char* const kPleaseWaitText = "Please wait...";

bool storageFull(int code) { return code == 40 || code == 242; }

std::string hexOf(const uint8_t* bytes, size_t length) {
  return Utils().bytesToHex(bytes, static_cast<int>(length));
}

// The private parts of a parsed PFX and of the import record never outlive the worker.
struct KeyPartsWiper {
  KeyDetails& parsed;
  ImportPFXDetails& record;
  ~KeyPartsWiper() {
    for (std::string* text : {&parsed.rsa.modulus, &parsed.rsa.publicExponent, &parsed.rsa.privateExponent,
                              &parsed.rsa.prime1, &parsed.rsa.prime2, &parsed.rsa.exponent1, &parsed.rsa.exponent2,
                              &parsed.rsa.coefficient, &parsed.ecPrivateKeyHex})
      secure::wipe(*text);
    for (std::vector<unsigned char>* bytes : {&record.privateExponent, &record.prime1, &record.prime2,
                                              &record.exponent1, &record.exponent2, &record.coefficient})
      secure::wipe(*bytes);
  }
};

// Base64 text with every white-space byte taken out; a NUL byte makes it no base64 text at all.
std::vector<uint8_t> decodeBase64Text(const std::string& text) {
  std::string compact;
  compact.reserve(text.size());
  for (char c : text) {
    if (c == '\0') return {};  // no base64 text: decoding would stop there and cut the certificate short
    // strchr would match a NUL against the set's own terminator and drop it as white space, so the
    // NUL check above has to come first.
    if (!std::strchr(" \t\r\n\f\v", c)) compact.push_back(c);
  }
  return Utils().base64Decode(compact.c_str());
}

// PEM lines end in LF or CR LF.
std::vector<std::string> pemLines(const std::string& text) {
  std::vector<std::string> lines = Utils().split(text, "\n");
  for (std::string& line : lines)
    if (!line.empty() && line.back() == '\r') line.pop_back();
  return lines;
}

// Answers false and leaves the record untouched when the DER is larger than its certificate field;
// snprintf truncates the label to its field and always NUL-terminates it.
bool fillCertificateRecord(const std::vector<uint8_t>& der, const std::string& label, VelqorCertificate& record) {
  if (der.size() > sizeof record.certificate) return false;
  std::memcpy(record.certificate, der.data(), der.size());
  record.certificateLength = static_cast<uint32_t>(der.size());
  std::snprintf(record.label, sizeof record.label, "%s", label.c_str());
  return true;
}

// Exact byte equality; the length test comes first so memcmp never reads past either buffer.
bool holdsCertificate(const std::vector<VelqorCertificate>& list, const std::vector<uint8_t>& der) {
  for (const VelqorCertificate& held : list)
    if (held.certificateLength == der.size() && std::memcmp(held.certificate, der.data(), der.size()) == 0) return true;
  return false;
}

std::string providerFor(const ImportJob& job) {
  Utils utils;
  std::string firmware = job.firmwareVersion;
  std::string reference = "1.4.6";
  return getCryptoProviderName(job.model, utils.compareVersion(firmware, reference));
}

// Reads, decodes and parses the file, then imports it labelled subject_issuer and installs it with
// keyUsage 0. When a key pair on the token has the same public key, the certificate takes that
// pair's label and object id instead, so the two belong together.
ImportResult importPlainCertificate(CoreApi& core, const ImportJob& job, const InstallCertificate& install,
                                    const std::string& provider) {
  std::vector<unsigned char> content = Utils().readFile(job.filePath);
  if (content.empty()) {
    logError("Read certificate file is empty");
    return {false, "Invalid certificate"};
  }
  std::vector<uint8_t> der;
  std::string message;
  if (!decodeCertificateFile(content, der, message)) return {false, message};
  if (der.size() > kMaxCertificateDer) {
    logError("Certificate length too long : " + std::to_string(der.size()));
    return {false, "Certificate length too long"};
  }
  CertificateDetails details;
  int code = core.certificateDetails(der, details);
  if (code != 0) {
    logError("Parse certificate in import certificate failed : " + std::to_string(code));
    return {false, "Parse certificate failed"};
  }
  VelqorCertificate record;
  fillCertificateRecord(der, certificateLabel(details), record);
  // The first pair whose public key bytes equal the certificate's wins; strnlen keeps a label that
  // fills its field without a NUL from being read past the end.
  for (const VelqorKeyPair& pair : core.keyPairs(job.serial)) {
    if (pair.publicKeyLength == details.publicKey.size() &&
        std::memcmp(pair.publicKey, details.publicKey.data(), details.publicKey.size()) == 0) {
      std::string pairLabel(pair.label, strnlen(pair.label, sizeof pair.label));
      pairLabel = platform::tray::cutUtf8(pairLabel, kCertificateLabelLimit);
      std::snprintf(record.label, sizeof record.label, "%s", pairLabel.c_str());
      uint32_t idLength = std::min<uint32_t>(pair.objectIdLength, sizeof record.objectId);
      std::memcpy(record.objectId, pair.objectId, idLength);
      record.objectIdLength = idLength;
      break;
    }
  }
  code = core.importCertificate(job.serial, job.password, record);
  if (code != 0) {
    logDebug("Import certificate in device failed : " + std::to_string(code));
    return {false, storageFull(code) ? kStorageFullText : "Import certificate into the device failed"};
  }
  // After the import, the first 16 bytes of record.certificateId, in hex, name the container.
  install(der, 0, job.serial, hexOf(record.certificateId, 16), provider);
  return {true, ""};
}

void importChain(CoreApi& core, const ImportJob& job, const InstallCertificate& install, const std::string& provider,
                 const std::vector<std::vector<unsigned char>>& chain) {
  // Each chain certificate stands alone: one that will not parse is skipped, one that will not fit
  // or import is logged and skipped, and none of them can turn the PFX import into a failure.
  for (const std::vector<unsigned char>& der : chain) {
    CertificateDetails details;  // fresh, so no name of the previous one carries over
    if (core.certificateDetails(der, details) != 0) continue;
    VelqorCertificate record;
    if (!fillCertificateRecord(der, certificateLabel(details), record)) {
      logError("Import chain certificate failed : certificate of " + std::to_string(der.size()) + " bytes");
      continue;
    }
    int code = core.importCertificate(job.serial, job.password, record);
    if (code != 0) {
      logError("Import chain certificate failed : " + std::to_string(code));
      continue;
    }
    install(der, 0, job.serial, hexOf(record.certificateId, 16), provider);
  }
}

ImportResult importPfxFile(CoreApi& core, const ImportJob& job, const InstallCertificate& install,
                           const std::string& provider) {
  KeyDetails parsed = core.parsePfxFile(job.filePath, job.filePassword);
  ImportPFXDetails record;
  // The wiper is declared after parsed and record, so its destructor runs first on every return,
  // the early ones included, while both are still alive.
  KeyPartsWiper wiper{parsed, record};
  CertificateDetails details;
  int code = core.certificateDetails(parsed.certificate, details);
  if (code != 0) {
    logError("Parse certificate in import pfx failed : " + std::to_string(code));
    return {false, "Parse pfx certificate failed"};
  }
  int usage = details.usageClass;
  // A certificate without a key usage class counts as 3, signing and decryption, and that is also
  // the value the installer receives.
  if (usage <= 0) {
    logDebug("Certificate does not contain key usage extention");
    usage = 3;
  }
  // A PFX whose certificate is byte-for-byte one the token's cached list already holds is refused
  // before any key material is sent.
  if (holdsCertificate(core.certificates(job.serial), parsed.certificate)) {
    logDebug("Certificate already available");
    return {false, "Certificate already available"};
  }
  Utils utils;
  record.modulus = utils.hexToBytes(parsed.rsa.modulus);
  record.privateExponent = utils.hexToBytes(parsed.rsa.privateExponent);
  record.prime1 = utils.hexToBytes(parsed.rsa.prime1);
  record.keyUsage = static_cast<uint32_t>(usage);
  record.label = certificateLabel(details);
  record.certificate = parsed.certificate;
  code = core.importPfx(job.serial, job.password, record);
  if (code != 0) {
    logDebug("Import pfx in device failed : " + std::to_string(code));
    return {false, storageFull(code) ? kStorageFullText : "Import pfx into the device failed"};
  }
  // credentialId comes back from the import; fewer than 16 bytes there gives an empty container
  // name.
  std::string container = record.credentialId.size() >= 16 ? hexOf(record.credentialId.data(), 16) : std::string();
  install(parsed.certificate, usage, job.serial, container, provider);
  importChain(core, job, install, provider, parsed.otherCertificates);
  return {true, ""};
}

}  // namespace

void wipeJob(ImportJob& job) {
  secure::wipe(job.password);
  secure::wipe(job.filePassword);
}

InstallCertificate userStoreInstaller() {
  return [](const std::vector<uint8_t>& der, int keyUsage, const std::string& serial, const std::string& containerName,
            const std::string& providerName) {
    platform::cert_store::CertStore store(platform::cert_store::CertStore::userStoreFolder("MY"));
    return installCertificateInStore(store, der, keyUsage, serial, containerName, providerName);
  };
}

std::string certificateLabel(const CertificateDetails& details) {
  // Example: subject "CN=A" and issuer "CN=B" give "CN=A_CN=B", which cutUtf8 then limits to
  // kCertificateLabelLimit.
  return platform::tray::cutUtf8(details.subject + "_" + details.issuer, kCertificateLabelLimit);
}

bool decodeCertificateFile(const std::vector<uint8_t>& bytes, std::vector<uint8_t>& der, std::string& message) {
  der.clear();
  if (bytes.empty()) {
    message = "Invalid certificate";
    return false;
  }
  std::string text(bytes.begin(), bytes.end());
  // The first byte picks the format: 'M' is bare base64 (a DER SEQUENCE, byte 0x30, encodes to
  // it), '-' is PEM, and anything else is taken as DER as it stands.
  if (bytes[0] == 'M') {
    der = decodeBase64Text(text);
    return true;
  }
  if (bytes[0] == '-') {
    std::vector<std::string> lines = pemLines(text);
    if (lines.size() < 2) {
      logError("Expected pem format not valid");
      message = "Invalid certificate format";
      return false;
    }
    std::string body;
    // Every line without "----" counts as body, so the BEGIN and END lines drop out and the rest
    // is joined before decoding.
    for (const std::string& line : lines)
      if (line.find("----") == std::string::npos) body += line;
    der = decodeBase64Text(body);
    return true;
  }
  der = bytes;
  return true;
}

ImportResult importCertificateFile(CoreApi& core, const ImportJob& job, const InstallCertificate& install) {
  try {
    logDebug("importCertificateThread");
    std::string provider = providerFor(job);
    InstallCertificate installer = install ? install : userStoreInstaller();
    // The PFX path is chosen by the file name alone, not by the content.
    if (ui::isPfxFileName(job.filePath)) return importPfxFile(core, job, installer, provider);
    return importPlainCertificate(core, job, installer, provider);
  } catch (const std::exception& error) {
    std::string what = error.what() ? error.what() : "";
    return {false, what.empty() ? "Unknown exception" : what};
  } catch (...) {
    return {false, "Unknown exception"};
  }
}

CertificateImportFlow::CertificateImportFlow(CoreApi& core, Window window)
    : install(userStoreInstaller()), core_(core), window_(std::move(window)) {
  // The default asks through ImportDialog scaled like the window; any answer but 1 from showModal
  // is a cancel and leaves both outputs unchanged.
  askForFile = [this](std::string& filePath, std::string& filePassword) {
    ui::ImportDialog dialog(window_.scaleX, window_.scaleY);
    if (dialog.showModal() != 1) return false;
    filePath = dialog.filePath();
    filePassword = dialog.password();
    return true;
  };
}

void CertificateImportFlow::importCertificate() {
  std::string filePath, filePassword;
  window_.processing(kPleaseWaitText);
  bool chosen = askForFile && askForFile(filePath, filePassword);
  window_.doneProcessing();
  if (chosen) startImport(filePath, filePassword);
  // By now startImport has copied the password into its job, so this copy can be wiped on every
  // path, cancel included.
  secure::wipe(filePassword);
}

void CertificateImportFlow::startImport(const std::string& filePath, const std::string& filePassword) {
  ImportJob job;
  job.serial = window_.currentSerial ? window_.currentSerial() : std::string();
  job.password = window_.currentPassword ? window_.currentPassword() : std::string();
  job.filePath = filePath;
  job.filePassword = filePassword;
  if (window_.currentTokenInfo) {
    TokenInfo info = window_.currentTokenInfo();
    job.model = info.model;
    job.firmwareVersion = info.firmwareVersion;
  }
  window_.processing(kImportingText);
  CoreApi* core = &core_;
  InstallCertificate installer = install;
  FlowWindow window = window_;
  // The worker gets its own copies of the installer, the window and the job, but the core only by
  // pointer, so core_ must outlive it; the posted callback uses this, so the flow must still exist
  // when the window runs it.
  std::thread([this, core, installer, window, job]() mutable {
    ImportResult result = importCertificateFile(*core, job, installer);
    wipeJob(job);
    // The result travels by value to the window's post, so onImportResult runs wherever the window
    // runs posted calls, not on the worker.
    window.post([this, result] { onImportResult(result); });
  }).detach();
  // The lambda holds its own copy of the job, so wiping this one leaves the worker's password
  // intact; the worker wipes its copy once the import returns.
  wipeJob(job);
}

void CertificateImportFlow::onImportResult(const ImportResult& result) {
  window_.doneProcessing();
  if (!result.success) {
    ui::VelqorMessageBox::showError(result.message);
    return;
  }
  ui::VelqorMessageBox::showSuccess(kImportedText);
  if (window_.refreshCertificates) window_.refreshCertificates();
}

}  // namespace manager

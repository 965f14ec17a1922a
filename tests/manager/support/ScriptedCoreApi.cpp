/*
 * Plays the core library for the manager tests. Tests script connected tokens, init failures,
 * per-operation result codes, PFX files and provisioning outcomes, and core calls such as init or
 * tokenInfo are logged by name under one mutex. Two maps hold token state: tokens_ is what the
 * token stores, and cached_ is a copy taken by initDevice. keyPairs and certificates read only
 * cached_, so they stay empty until initDevice succeeds and after deInitDevice. Imports, deletes
 * and zeroize change both maps when their scripted code is 0. Free helpers at the end build the
 * fixed-size records that scripts use.
 */
#include "tests/manager/support/ScriptedCoreApi.h"

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace manager_tests {

// A serial connected again keeps its place in the listing order while its scripted token is
// replaced; the copy in cached_ is not refreshed until the next initDevice.
void ScriptedCoreApi::connect(const std::string& serial, ScriptedToken token) {
  std::lock_guard<std::mutex> hold(lock_);
  if (std::find(order_.begin(), order_.end(), serial) == order_.end()) order_.push_back(serial);
  tokens_[serial] = std::move(token);
}

void ScriptedCoreApi::disconnect(const std::string& serial) {
  std::lock_guard<std::mutex> hold(lock_);
  // Removes the serial from the listing and from tokens_; a copy in cached_ stays until
  // deInitDevice.
  order_.erase(std::remove(order_.begin(), order_.end(), serial), order_.end());
  tokens_.erase(serial);
}

void ScriptedCoreApi::setUnserialized(bool present) {
  std::lock_guard<std::mutex> hold(lock_);
  unserialized_ = present;
}

// The next `times` calls to init return code, after which init succeeds again: failInitTimes(2, 7)
// makes init return 7, 7, 0, 0.
void ScriptedCoreApi::failInitTimes(int times, int code) {
  std::lock_guard<std::mutex> hold(lock_);
  initFailures_ = times;
  initFailureCode_ = code;
}

std::vector<std::string> ScriptedCoreApi::calls() {
  std::lock_guard<std::mutex> hold(lock_);
  return calls_;
}

// Drops the polling calls (connectedDevices, hasUnserializedDevice and every init(...)) so a test
// sees only calls aimed at tokens; it filters the copy that calls() took under the lock.
std::vector<std::string> ScriptedCoreApi::tokenCalls() {
  std::vector<std::string> out;
  for (const std::string& call : calls())
    if (call != "connectedDevices" && call != "hasUnserializedDevice" && call.rfind("init(", 0) != 0) out.push_back(call);
  return out;
}

void ScriptedCoreApi::clearCalls() {
  std::lock_guard<std::mutex> hold(lock_);
  calls_.clear();
}

// Callers already hold lock_; record does not take it itself.
void ScriptedCoreApi::record(const std::string& call) { calls_.push_back(call); }

int ScriptedCoreApi::init(int mode) {
  std::lock_guard<std::mutex> hold(lock_);
  record("init(" + std::to_string(mode) + ")");
  if (initFailures_ > 0) {
    --initFailures_;
    return initFailureCode_;
  }
  return 0;
}

std::vector<std::string> ScriptedCoreApi::connectedDevices() {
  std::lock_guard<std::mutex> hold(lock_);
  record("connectedDevices");
  return order_;
}

bool ScriptedCoreApi::hasUnserializedDevice() {
  std::lock_guard<std::mutex> hold(lock_);
  record("hasUnserializedDevice");
  return unserialized_;
}

TokenInfo ScriptedCoreApi::tokenInfo(const std::string& serial) {
  std::lock_guard<std::mutex> hold(lock_);
  record("tokenInfo(" + serial + ")");
  if (resultOf("tokenInfo") != 0) return TokenInfo{};  // the read fails while the token stays listed
  auto token = tokens_.find(serial);
  return token == tokens_.end() ? TokenInfo{} : token->second.info;
}

// Returns 5 for an unknown serial, otherwise the token's scripted initDeviceResult when that is
// non-zero; only success copies the token into cached_.
int ScriptedCoreApi::initDevice(const std::string& serial, bool withCertificates) {
  std::lock_guard<std::mutex> hold(lock_);
  record("initDevice(" + serial + "," + (withCertificates ? "1" : "0") + ")");
  auto token = tokens_.find(serial);
  if (token == tokens_.end()) return 5;
  if (token->second.initDeviceResult != 0) return token->second.initDeviceResult;
  // The copy is taken now, so later changes made through connect reach keyPairs and certificates
  // only after initDevice runs again.
  cached_[serial] = token->second;
  return 0;
}

void ScriptedCoreApi::deInitDevice(const std::string& serial) {
  std::lock_guard<std::mutex> hold(lock_);
  record("deInitDevice(" + serial + ")");
  cached_.erase(serial);
}

std::vector<VelqorKeyPair> ScriptedCoreApi::keyPairs(const std::string& serial) {
  std::lock_guard<std::mutex> hold(lock_);
  record("keyPairs(" + serial + ")");
  // Reads the initDevice copy, not tokens_, so a token that was never initialised shows no key
  // pairs.
  auto token = cached_.find(serial);
  return token == cached_.end() ? std::vector<VelqorKeyPair>{} : token->second.keyPairs;
}

std::vector<VelqorCertificate> ScriptedCoreApi::certificates(const std::string& serial) {
  std::lock_guard<std::mutex> hold(lock_);
  record("certificates(" + serial + ")");
  auto token = cached_.find(serial);
  return token == cached_.end() ? std::vector<VelqorCertificate>{} : token->second.certificates;
}

// Just what the handlers read: the RSA modulus (big-endian) and the two common names.
int ScriptedCoreApi::certificateDetails(const std::vector<uint8_t>& der, CertificateDetails& details) {
  {
    // Only the log entry is made under lock_; the parse below touches no shared state.
    std::lock_guard<std::mutex> hold(lock_);
    record("certificateDetails");
  }
  const unsigned char* cursor = der.data();
  X509* certificate = d2i_X509(nullptr, &cursor, static_cast<long>(der.size()));
  // DER that does not parse as a certificate gives 26 and leaves details unchanged.
  if (!certificate) return 26;
  EVP_PKEY* key = X509_get0_pubkey(certificate);
  BIGNUM* modulus = nullptr;
  // The modulus is read as the parameter "n"; a key without it leaves publicKey as it was.
  // BN_bn2bin writes exactly BN_num_bytes bytes, so a 2048-bit modulus fills 256 bytes.
  if (key && EVP_PKEY_get_bn_param(key, "n", &modulus) == 1) {
    details.publicKey.resize(static_cast<size_t>(BN_num_bytes(modulus)));
    BN_bn2bin(modulus, details.publicKey.data());
    BN_free(modulus);
  }
  // Common names longer than the 255-character buffer are cut short, and a missing name leaves the
  // empty string.
  char name[256] = {};
  X509_NAME_get_text_by_NID(X509_get_subject_name(certificate), NID_commonName, name, sizeof name);
  details.subject = name;
  char issuer[256] = {};
  X509_NAME_get_text_by_NID(X509_get_issuer_name(certificate), NID_commonName, issuer, sizeof issuer);
  details.issuer = issuer;
  // The end of validity as the core library writes it.
  struct tm notAfter = {};
  // A notAfter that can't be converted leaves validTo as it was; one that converts is written as
  // year/month/day hour:minute:second.
  if (ASN1_TIME_to_tm(X509_get0_notAfter(certificate), &notAfter) == 1) {
    char text[32] = {};
    std::strftime(text, sizeof text, "%Y/%m/%d %H:%M:%S", &notAfter);
    details.validTo = text;
  }
  X509_free(certificate);
  return 0;
}

// Sets the code the operation returns from now on; operations that were never set return 0 through
// resultOf.
void ScriptedCoreApi::setResult(const std::string& operation, int code) {
  std::lock_guard<std::mutex> hold(lock_);
  results_[operation] = code;
}

void ScriptedCoreApi::setInitStatus(int status) {
  std::lock_guard<std::mutex> hold(lock_);
  initStatus_ = status;
}

void ScriptedCoreApi::setCounter(int counter) {
  std::lock_guard<std::mutex> hold(lock_);
  counter_ = counter;
}

void ScriptedCoreApi::addPfxFile(const std::string& path, const std::string& password, KeyDetails details) {
  std::lock_guard<std::mutex> hold(lock_);
  // Keyed by path and password together, so the same file with another password parses to an empty
  // KeyDetails.
  pfxFiles_[{path, password}] = std::move(details);
}

// Results are handed out in order, and the last one repeats (see nextProvisioning).
void ScriptedCoreApi::scriptProvisioning(std::vector<P71ProvisionResult> results) {
  std::lock_guard<std::mutex> hold(lock_);
  provisioning_.assign(results.begin(), results.end());
}

// Reads tokens_ directly and logs nothing, so a test can check what the token holds whether or not
// initDevice ran.
std::vector<VelqorCertificate> ScriptedCoreApi::storedCertificates(const std::string& serial) {
  std::lock_guard<std::mutex> hold(lock_);
  auto token = tokens_.find(serial);
  return token == tokens_.end() ? std::vector<VelqorCertificate>{} : token->second.certificates;
}

std::vector<VelqorKeyPair> ScriptedCoreApi::storedKeyPairs(const std::string& serial) {
  std::lock_guard<std::mutex> hold(lock_);
  auto token = tokens_.find(serial);
  return token == tokens_.end() ? std::vector<VelqorKeyPair>{} : token->second.keyPairs;
}

std::vector<P71ProvisionConfig> ScriptedCoreApi::provisionConfigs() {
  std::lock_guard<std::mutex> hold(lock_);
  return provisionConfigs_;
}

// Called with lock_ held.
int ScriptedCoreApi::resultOf(const std::string& operation) {
  auto found = results_.find(operation);
  return found == results_.end() ? 0 : found->second;
}

int ScriptedCoreApi::deviceInitStatus() {
  std::lock_guard<std::mutex> hold(lock_);
  record("deviceInitStatus");
  return initStatus_;
}

int ScriptedCoreApi::validatePassword(const std::string& serial, const std::string&, int role, int& counter) {
  std::lock_guard<std::mutex> hold(lock_);
  record("validatePassword(" + serial + "," + std::to_string(role) + ")");
  // The counter is reported whatever the result, so a test can script a failure with tries left.
  counter = counter_;
  return resultOf("validatePassword");
}

bool ScriptedCoreApi::changeUserPassword(const std::string& serial, const std::string&, const std::string&,
                                         int& attemptsLeft) {
  std::lock_guard<std::mutex> hold(lock_);
  record("changeUserPassword(" + serial + ")");
  attemptsLeft = counter_;
  // True exactly when the scripted code for changeUserPassword is 0.
  return resultOf("changeUserPassword") == 0;
}

bool ScriptedCoreApi::changeSOPassword(const std::string& serial, const std::string&, const std::string&) {
  std::lock_guard<std::mutex> hold(lock_);
  record("changeSOPassword(" + serial + ")");
  return resultOf("changeSOPassword") == 0;
}

int ScriptedCoreApi::setTokenName(const std::string& serial, const std::string& name) {
  std::lock_guard<std::mutex> hold(lock_);
  record("setTokenName(" + serial + "," + name + ")");
  int code = resultOf("setTokenName");
  auto token = tokens_.find(serial);
  // The label changes only on success and only in tokens_: the next tokenInfo shows it, while the
  // cached_ copy keeps the old one.
  if (code == 0 && token != tokens_.end()) token->second.info.label = name;
  return code;
}

int ScriptedCoreApi::setSingleSignOn(const std::string& serial, int value) {
  std::lock_guard<std::mutex> hold(lock_);
  record("setSingleSignOn(" + serial + "," + std::to_string(value) + ")");
  int code = resultOf("setSingleSignOn");
  auto token = tokens_.find(serial);
  // Same as setTokenName: on success only tokens_ gets the new value.
  if (code == 0 && token != tokens_.end()) token->second.info.singleSignOnEnabled = static_cast<uint32_t>(value);
  return code;
}

int ScriptedCoreApi::initializeToken(const std::string& serial, const std::string&) {
  std::lock_guard<std::mutex> hold(lock_);
  record("initializeToken(" + serial + ")");
  return resultOf("initializeToken");
}

int ScriptedCoreApi::zeroizeKey(const std::string& serial, const std::string&) {
  std::lock_guard<std::mutex> hold(lock_);
  record("zeroizeKey(" + serial + ")");
  int code = resultOf("zeroizeKey");
  if (code == 0) {
    // Both the stored token and the initDevice copy lose every key pair and certificate, so
    // keyPairs and certificates come back empty at once.
    for (auto* side : {&tokens_, &cached_}) {
      auto token = side->find(serial);
      if (token == side->end()) continue;
      token->second.keyPairs.clear();
      token->second.certificates.clear();
    }
  }
  return code;
}

int ScriptedCoreApi::deleteKeyPair(const std::string& serial, const uint8_t (&credentialId)[16],
                                   const std::string&, bool) {
  std::lock_guard<std::mutex> hold(lock_);
  record("deleteKeyPair(" + serial + ")");
  int code = resultOf("deleteKeyPair");
  if (code != 0) return code;
  for (auto* side : {&tokens_, &cached_}) {
    auto token = side->find(serial);
    if (token == side->end()) continue;
    auto& pairs = token->second.keyPairs;
    // A credential id that matches nothing leaves the lists as they were, and the call still
    // returns 0.
    pairs.erase(std::remove_if(pairs.begin(), pairs.end(),
                               [&](const VelqorKeyPair& pair) {
                                 return std::memcmp(pair.credentialId, credentialId, 16) == 0;
                               }),
                pairs.end());
  }
  return 0;
}

int ScriptedCoreApi::importCertificate(const std::string& serial, const std::string&, VelqorCertificate& certificate) {
  std::lock_guard<std::mutex> hold(lock_);
  record("importCertificate(" + serial + ")");
  int code = resultOf("importCertificate");
  if (code != 0) return code;
  auto token = tokens_.find(serial);
  if (token == tokens_.end()) return 5;
  auto& list = token->second.certificates;
  // An identical DER that is already held is not added again: its id is copied back into the
  // caller's record and 0 is returned.
  for (const VelqorCertificate& held : list) {
    if (held.certificateLength == certificate.certificateLength &&
        std::memcmp(held.certificate, certificate.certificate, held.certificateLength) == 0) {
      std::memcpy(certificate.certificateId, held.certificateId, 16);
      return 0;
    }
  }
  // A new id is 16 bytes of 0xC0 plus the number of certificates already held, and id is that
  // number plus one: with two held, the third gets sixteen 0xC2 bytes and id 3. cached_[serial]
  // creates a cache entry even when initDevice never ran.
  std::memset(certificate.certificateId, static_cast<int>(0xC0 + list.size()), 16);
  certificate.id = static_cast<uint32_t>(list.size() + 1);
  list.push_back(certificate);
  cached_[serial].certificates.push_back(certificate);
  return 0;
}

int ScriptedCoreApi::deleteCertificate(const std::string& serial, const uint8_t (&certificateId)[16],
                                       const std::string&) {
  std::lock_guard<std::mutex> hold(lock_);
  record("deleteCertificate(" + serial + ")");
  int code = resultOf("deleteCertificate");
  if (code != 0) return code;
  for (auto* side : {&tokens_, &cached_}) {
    auto token = side->find(serial);
    if (token == side->end()) continue;
    auto& list = token->second.certificates;
    list.erase(std::remove_if(list.begin(), list.end(),
                              [&](const VelqorCertificate& held) {
                                return std::memcmp(held.certificateId, certificateId, 16) == 0;
                              }),
               list.end());
  }
  return 0;
}

int ScriptedCoreApi::importPfx(const std::string& serial, const std::string&, ImportPFXDetails& details) {
  std::lock_guard<std::mutex> hold(lock_);
  record("importPfx(" + serial + ")");
  int code = resultOf("importPfx");
  if (code != 0) return code;
  auto token = tokens_.find(serial);
  if (token == tokens_.end()) return 5;
  size_t n = details.modulus.size();
  // Only moduli of 128, 256, 384 or 512 bytes (1024 to 4096 bits) are accepted; any other length
  // gives -1 and nothing is stored.
  if (n != 128 && n != 256 && n != 384 && n != 512) return -1;
  // The id byte is 0xA0 plus the number of key pairs already held, e.g. 0xA1 for the second pair.
  VelqorKeyPair pair = keyPairRecord(details.modulus, details.keyUsage,
                                     static_cast<uint8_t>(0xA0 + token->second.keyPairs.size()));
  // snprintf cuts a long label to fit the fixed field and always ends it with a zero byte.
  std::snprintf(pair.label, sizeof pair.label, "%s", details.label.c_str());
  details.credentialId.assign(pair.credentialId, pair.credentialId + 16);
  token->second.keyPairs.push_back(pair);
  cached_[serial].keyPairs.push_back(pair);
  // A certificate inside the PFX is stored beside the key with the same label and an id byte
  // counted from 0xC0, as importCertificate counts it.
  if (!details.certificate.empty()) {
    VelqorCertificate certificate =
        certificateRecord(details.certificate, static_cast<uint8_t>(0xC0 + token->second.certificates.size()));
    std::snprintf(certificate.label, sizeof certificate.label, "%s", details.label.c_str());
    token->second.certificates.push_back(certificate);
    cached_[serial].certificates.push_back(certificate);
  }
  return 0;
}

KeyDetails ScriptedCoreApi::parsePfxFile(const std::string& path, const std::string& password) {
  std::lock_guard<std::mutex> hold(lock_);
  record("parsePfxFile(" + path + ")");
  auto found = pfxFiles_.find({path, password});
  return found == pfxFiles_.end() ? KeyDetails{} : found->second;
}

int ScriptedCoreApi::initFingerList(const std::string& serial) {
  std::lock_guard<std::mutex> hold(lock_);
  record("initFingerList(" + serial + ")");
  return resultOf("initFingerList");
}

// Called with lock_ held. Every config is kept for provisionConfigs even when no result is
// scripted; in that case the result carries only an error message.
P71ProvisionResult ScriptedCoreApi::nextProvisioning(const P71ProvisionConfig& config) {
  provisionConfigs_.push_back(config);
  if (provisioning_.empty()) {
    P71ProvisionResult none;
    none.errorMessage = "CCID device interface not initialized";
    return none;
  }
  P71ProvisionResult result = provisioning_.front();
  // The last scripted result is never removed: scripting A then B gives A, B, B, B and so on.
  if (provisioning_.size() > 1) provisioning_.pop_front();
  return result;
}

P71ProvisionResult ScriptedCoreApi::provisionDevice(const std::string& serial, const P71ProvisionConfig& config) {
  std::lock_guard<std::mutex> hold(lock_);
  record("provisionDevice(" + serial + ")");
  return nextProvisioning(config);
}

P71ProvisionResult ScriptedCoreApi::provisionUnserializedDevice(const P71ProvisionConfig& config) {
  std::lock_guard<std::mutex> hold(lock_);
  record("provisionUnserializedDevice");
  return nextProvisioning(config);
}

// DER longer than the fixed certificate field is cut to that size, and certificateLength records
// how much was kept.
VelqorCertificate certificateRecord(const std::vector<unsigned char>& der, uint8_t idByte) {
  VelqorCertificate record;
  std::memset(record.certificateId, idByte, sizeof record.certificateId);
  record.certificateLength = static_cast<uint32_t>(std::min(der.size(), sizeof record.certificate));
  std::memcpy(record.certificate, der.data(), record.certificateLength);
  return record;
}

// The modulus is cut the same way to fit publicKey; every record made here has algorithm 2.
VelqorKeyPair keyPairRecord(const std::vector<unsigned char>& rsaModulus, uint32_t keyUsage, uint8_t idByte) {
  VelqorKeyPair record;
  std::memset(record.credentialId, idByte, sizeof record.credentialId);
  record.publicKeyLength = static_cast<uint32_t>(std::min(rsaModulus.size(), sizeof record.publicKey));
  std::memcpy(record.publicKey, rsaModulus.data(), record.publicKeyLength);
  record.keyUsage = keyUsage;
  record.algorithm = 2;
  return record;
}

P71ProvisionResult provisionOutcome(bool success, uint32_t executed, uint32_t failed, const std::string& serial,
                                    const std::string& error) {
  P71ProvisionResult result;
  result.success = success;
  result.commandsExecuted = executed;
  result.commandsFailed = failed;
  result.serialNumber = serial;
  result.errorMessage = error;
  return result;
}

TokenInfo tokenInfo(const std::string& serial, const std::string& model, const std::string& firmware,
                    uint32_t passwordChanged, uint32_t triesLeft) {
  TokenInfo info;
  info.serialNumber = serial;
  info.model = model;
  info.firmwareVersion = firmware;
  // The passwordChanged argument goes into infoValue215; the other TokenInfo fields keep their
  // defaults.
  info.infoValue215 = passwordChanged;
  info.userPasswordRetries = triesLeft;
  return info;
}

}  // namespace manager_tests

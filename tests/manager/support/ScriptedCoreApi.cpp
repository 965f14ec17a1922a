#include "tests/manager/support/ScriptedCoreApi.h"

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstring>

namespace manager_tests {

void ScriptedCoreApi::connect(const std::string& serial, ScriptedToken token) {
  std::lock_guard<std::mutex> hold(lock_);
  if (std::find(order_.begin(), order_.end(), serial) == order_.end()) order_.push_back(serial);
  tokens_[serial] = std::move(token);
}

void ScriptedCoreApi::disconnect(const std::string& serial) {
  std::lock_guard<std::mutex> hold(lock_);
  order_.erase(std::remove(order_.begin(), order_.end(), serial), order_.end());
  tokens_.erase(serial);
}

void ScriptedCoreApi::setUnserialized(bool present) {
  std::lock_guard<std::mutex> hold(lock_);
  unserialized_ = present;
}

void ScriptedCoreApi::failInitTimes(int times, int code) {
  std::lock_guard<std::mutex> hold(lock_);
  initFailures_ = times;
  initFailureCode_ = code;
}

std::vector<std::string> ScriptedCoreApi::calls() {
  std::lock_guard<std::mutex> hold(lock_);
  return calls_;
}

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
  auto token = tokens_.find(serial);
  return token == tokens_.end() ? TokenInfo{} : token->second.info;
}

int ScriptedCoreApi::initDevice(const std::string& serial, bool withCertificates) {
  std::lock_guard<std::mutex> hold(lock_);
  record("initDevice(" + serial + "," + (withCertificates ? "1" : "0") + ")");
  auto token = tokens_.find(serial);
  if (token == tokens_.end()) return 5;
  if (token->second.initDeviceResult != 0) return token->second.initDeviceResult;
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
  auto token = cached_.find(serial);
  return token == cached_.end() ? std::vector<VelqorKeyPair>{} : token->second.keyPairs;
}

std::vector<VelqorCertificate> ScriptedCoreApi::certificates(const std::string& serial) {
  std::lock_guard<std::mutex> hold(lock_);
  record("certificates(" + serial + ")");
  auto token = cached_.find(serial);
  return token == cached_.end() ? std::vector<VelqorCertificate>{} : token->second.certificates;
}

// Just what the handlers read: the RSA modulus (big-endian) and the common name.
int ScriptedCoreApi::certificateDetails(const std::vector<uint8_t>& der, CertificateDetails& details) {
  {
    std::lock_guard<std::mutex> hold(lock_);
    record("certificateDetails");
  }
  const unsigned char* cursor = der.data();
  X509* certificate = d2i_X509(nullptr, &cursor, static_cast<long>(der.size()));
  if (!certificate) return 26;
  EVP_PKEY* key = X509_get0_pubkey(certificate);
  BIGNUM* modulus = nullptr;
  if (key && EVP_PKEY_get_bn_param(key, "n", &modulus) == 1) {
    details.publicKey.resize(static_cast<size_t>(BN_num_bytes(modulus)));
    BN_bn2bin(modulus, details.publicKey.data());
    BN_free(modulus);
  }
  char name[256] = {};
  X509_NAME_get_text_by_NID(X509_get_subject_name(certificate), NID_commonName, name, sizeof name);
  details.subject = name;
  X509_free(certificate);
  return 0;
}

VelqorCertificate certificateRecord(const std::vector<unsigned char>& der, uint8_t idByte) {
  VelqorCertificate record;
  std::memset(record.certificateId, idByte, sizeof record.certificateId);
  record.certificateLength = static_cast<uint32_t>(std::min(der.size(), sizeof record.certificate));
  std::memcpy(record.certificate, der.data(), record.certificateLength);
  return record;
}

VelqorKeyPair keyPairRecord(const std::vector<unsigned char>& rsaModulus, uint32_t keyUsage, uint8_t idByte) {
  VelqorKeyPair record;
  std::memset(record.credentialId, idByte, sizeof record.credentialId);
  record.publicKeyLength = static_cast<uint32_t>(std::min(rsaModulus.size(), sizeof record.publicKey));
  std::memcpy(record.publicKey, rsaModulus.data(), record.publicKeyLength);
  record.keyUsage = keyUsage;
  record.algorithm = 2;
  return record;
}

TokenInfo tokenInfo(const std::string& serial, const std::string& model, const std::string& firmware,
                    uint32_t passwordChanged, uint32_t triesLeft) {
  TokenInfo info;
  info.serialNumber = serial;
  info.model = model;
  info.firmwareVersion = firmware;
  info.infoValue215 = passwordChanged;
  info.userPasswordRetries = triesLeft;
  return info;
}

}  // namespace manager_tests

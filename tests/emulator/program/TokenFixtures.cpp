/*
 * Prepares emulated tokens for the manager tests. certificateFileDer turns a DER or PEM file into
 * DER, applyTokenFixtures sets the fresh state and stores those certificates, and
 * tokenMessageHandler builds the function a door calls for each message. That handler forwards to
 * the token's handle; for a fresh token it also flips claim 215 from 0 to 1 after the first
 * successful changeTokenPin, and it can sleep before each answer. applyTokenFixtures has to run
 * before messages arrive, because it sets claim 215 back to 0.
 */
#include "tests/emulator/program/TokenFixtures.h"

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "tests/emulator/program/IssuerFiles.h"

namespace velqor::emulator::program {
namespace {

// Device-information number that reads 0 on a fresh token and is switched to 1 once a
// user-password change succeeds.
constexpr uint16_t kClaimPasswordChanged = 215;

}  // namespace

std::vector<uint8_t> certificateFileDer(const std::string& path) {
  std::vector<uint8_t> bytes = readFile(path);
  if (bytes.empty()) return {};
  const unsigned char* cursor = bytes.data();
  // DER is tried first; when it parses, the file's bytes are returned unchanged, including
  // anything after the certificate.
  if (X509* certificate = d2i_X509(nullptr, &cursor, static_cast<long>(bytes.size()))) {
    X509_free(certificate);
    return bytes;
  }
  // Otherwise the bytes are read as PEM; only the first certificate is taken and re-encoded as
  // DER.
  BIO* in = BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size()));
  X509* certificate = PEM_read_bio_X509(in, nullptr, nullptr, nullptr);
  BIO_free(in);
  if (!certificate) return {};
  unsigned char* der = nullptr;
  int length = i2d_X509(certificate, &der);
  std::vector<uint8_t> out;
  if (length > 0) out.assign(der, der + length);
  OPENSSL_free(der);
  X509_free(certificate);
  return out;
}

bool applyTokenFixtures(const TokenConfig& config, TokenEmulator& token, std::string& error) {
  // A fresh token gets the fixed fresh password and claim 215 at 0; a token that is not fresh
  // keeps its profile's values.
  if (config.fresh) {
    token.setUserPassword(kFreshUserPassword);
    token.setInfoNumber(kClaimPasswordChanged, 0);
  }
  for (const std::string& file : config.certificateFiles) {
    std::vector<uint8_t> der = certificateFileDer(file);
    // The first file without a certificate stops the loop, while certificates from earlier files
    // stay on the token.
    if (der.empty()) {
      error = "no certificate in " + file;
      return false;
    }
    token.addCertificateObject(der);
  }
  return true;
}

namespace {

// A slow token: each message is worked on for `delayMs` before the token answers it.
MessageHandler answeringAfter(int delayMs, MessageHandler handler) {
  // A zero or negative delay returns the handler itself, with no sleep added.
  if (delayMs <= 0) return handler;
  return [delayMs, handler](uint8_t command, const std::vector<uint8_t>& message) {
    std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
    return handler(command, message);
  };
}

MessageHandler answeringAtOnce(const TokenConfig& config, std::shared_ptr<TokenEmulator> token) {
  if (!config.fresh)
    return [token](uint8_t command, const std::vector<uint8_t>& message) { return token->handle(command, message); };
  // One flag is shared by every copy of the std::function, and once it is set, later messages skip
  // the lastExchange check.
  auto changed = std::make_shared<std::atomic<bool>>(false);
  return [token, changed](uint8_t command, const std::vector<uint8_t>& message) {
    std::vector<uint8_t> reply = token->handle(command, message);
    if (!*changed) {
      std::optional<ExchangeRecord> last = token->lastExchange();
      // Only changeTokenPin with response code 0 counts, so a failed attempt leaves claim 215 at
      // 0.
      if (last && last->commandName == "changeTokenPin" && last->responseCode == 0) {
        *changed = true;
        token->setInfoNumber(kClaimPasswordChanged, 1);
      }
    }
    return reply;
  };
}

}  // namespace

MessageHandler tokenMessageHandler(const TokenConfig& config, std::shared_ptr<TokenEmulator> token) {
  // The delay is the outer layer, so the sleep comes before the token handles the message.
  return answeringAfter(config.answerDelayMs, answeringAtOnce(config, std::move(token)));
}

}  // namespace velqor::emulator::program

#pragma once
// An in-process stand-in for the core library's velqor_* functions the PKCS #11 module calls, so
// that unit tests can set up tokens (any ids, any codes) and count what reaches a token. Signing
// and verification are real (OpenSSL keys made at test time), so signatures can be checked. Its
// lists behave as the core's: every velqor_initDevice numbers them again from 1 in token order, and
// a relabelled key pair moves to the end of the cached list with the next id.
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "handler/VelqorDSCLibrary.h"
#include "tests/support/fixtures/CertificateFactory.h"

namespace fake_core {

using Bytes = std::vector<unsigned char>;

struct Token {
  TokenInfo info;                            // info.serialNumber is the device id
  std::vector<VelqorKeyPair> keyPairs;       // what the token holds
  std::vector<VelqorCertificate> certificates;
  std::map<std::string, tests::KeyPair> privateKeys;  // by credential id (hex)
  std::string pin = "12345678";
  int triesLeft = 3;
  int passwordRefusal = -202;  // a wrong password's result: the card path's; a USB token answers its own code
  bool listsCached = false;  // velqor_initDevice copies the lists into the "cache", numbered from 1
  std::vector<VelqorKeyPair> cachedKeyPairs;
  std::vector<VelqorCertificate> cachedCertificates;
};

struct Core {
  std::recursive_mutex lock;
  std::vector<Token> tokens;  // in the order the device list gives them
  std::map<std::string, int> calls;
  int tokenCalls = 0;  // calls that would reach a token
  std::map<std::string, int> failWith;  // a function's forced result
  std::vector<std::string> passwordsSeen;  // the password of every token call
  Bytes lastSignInput;  // the bytes velqor_signHash was given last, before its DigestInfo reduction
  // Import, generation and encryption: what reached the core, and failures on chosen calls.
  std::vector<VelqorCertificate> importedCertificates;  // in import order
  std::vector<ImportPFXDetails> importedKeys;
  std::vector<VelqorKeyPair> generationRequests;
  int failImportAt = 0;       // the n-th velqor_importCertificate (from 1) answers failImportCode
  int failImportCode = 0;
  std::vector<VelqorFileDer> caFiles;  // what every CA folder holds
  std::string caFolderAsked;
  int lastEncryptionType = 0;
  int decryptFailuresLeft = 0;  // velqor_decrypt fails (code 9) this many times
  bool lastRandomFromHost = false;
  int liveInstances = 0;
  int liveHashStates = 0;
  std::vector<std::string> hashCalls;  // velqor_initHash, velqor_updateHash, velqor_finalHash in call order
  int hashCallsOutsideGate = 0;         // hash calls made with the module's fork gate let go
  bool failCreateInstance = false;
};

Core& core();
// Empties the fake: no tokens, no counts.
void reset();

// Adds a token with the serial; its key pairs get ids from `firstId`.
Token& addToken(const std::string& serial, const std::string& label = "Fake token");
// A key pair of that kind on the token (algorithm code from the kind), with a real private key.
VelqorKeyPair& addKeyPair(Token& token, tests::KeyKind kind, uint32_t id, uint32_t usage = 3,
                          const std::string& label = "key");
// A self-signed certificate on the token.
VelqorCertificate& addCertificate(Token& token, uint32_t id, const std::string& label = "cert",
                                  const Bytes& objectId = {});
Token* findToken(const std::string& serial);

// The ids a record added with that id carries for good, whatever the lists number it later.
std::vector<uint8_t> credentialIdOf(uint32_t addedId);
std::vector<uint8_t> certificateIdOf(uint32_t addedId);

int callsOf(const std::string& name);

}  // namespace fake_core

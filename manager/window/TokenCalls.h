#pragma once
// The core-library calls of the token-manager window beyond what the shell needs (CoreApi): the
// password checks and changes, the token settings, deletion and the maintenance operations. Any
// thread; each call passes the CoreGate so that "Quit" waits for calls in flight.
#include <memory>
#include <string>

#include "handler/VelqorDSCLibrary.h"

class TokenCalls {
 public:
  virtual ~TokenCalls() = default;
  virtual int deviceInitStatus() = 0;
  virtual int validatePassword(const std::string& serial, const std::string& password, int role,
                               int& attemptsLeft) = 0;
  virtual bool changeUserPassword(const std::string& serial, const std::string& oldPassword,
                                  const std::string& newPassword, int& attemptsLeft) = 0;
  virtual bool changeSOPassword(const std::string& serial, const std::string& oldPassword,
                                const std::string& newPassword) = 0;
  virtual int setTokenName(const std::string& serial, const std::string& name) = 0;
  virtual int setSingleSignOn(const std::string& serial, int value) = 0;
  virtual int initializeToken(const std::string& serial, const std::string& soPassword) = 0;
  virtual int zeroizeKey(const std::string& serial, const std::string& soPassword) = 0;
  virtual int deleteCertificate(const std::string& serial, const uint8_t* certificateId,
                                const std::string& password) = 0;
  virtual int deleteKeyPair(const std::string& serial, const uint8_t* credentialId, const std::string& password,
                            bool ownCredential) = 0;
  virtual int initFingerList(const std::string& serial) = 0;
};

std::unique_ptr<TokenCalls> makeCoreTokenCalls();

/*
 * Wipes a session's secrets on destruction and resets it in nested steps: dropConnection clears
 * the handle, then calls dropChannel and clearChannelKeys, leaving a 16-byte zero counter.
 */
#include "card/CardSession.h"

#include "common/SecureBuffer.h"

using secure::wipe;

CardSession::~CardSession() {
  wipe(sessionEncKey);
  wipe(sessionMacKey);
  wipe(pacePasswordKey);
  wipe(ssoPinHash);
}

void CardSession::clearChannelKeys() {
  wipe(sessionEncKey);
  wipe(sessionMacKey);
  sendSequenceCounter.assign(16, 0);
}

void CardSession::dropChannel() {
  paceEstablished = false;
  ssoVerified = false;
  selectedFileId = 0;
  forgetDeviceInfo();
}

void CardSession::dropConnection() {
  cardHandle = 0;
  protocol = 0;
  dropChannel();
  clearChannelKeys();
}

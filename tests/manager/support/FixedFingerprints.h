/*
 * Serves one serial's fingerprints as a fixed sample through the FingerprintCore interface. Any
 * other serial gets an empty TokenInfo and an empty finger list. Every change (delete, delete all,
 * begin or continue enrollment) returns -1 and leaves the names as they are.
 */
#pragma once
// A token's fingerprints as fixed sample content, for the gallery and the benchmark: a list of
// named fingers and a capacity; every change is refused.
#include <string>
#include <vector>

#include "manager/FingerprintCore.h"

namespace manager_tests {

class FixedFingerprints : public FingerprintCore {
 public:
  FixedFingerprints(std::string serial, unsigned capacity, std::vector<std::string> names)
      : serial_(std::move(serial)), capacity_(capacity), names_(std::move(names)) {}

  TokenInfo tokenInfo(const std::string& serial) override {
    TokenInfo info;
    if (serial != serial_) return info;
    info.serialNumber = serial_;
    info.userPasswordRetries = 10;
    info.fingerprintCapacity = capacity_;
    // Free slots never go below zero: capacity 3 with 5 names gives 0, and capacity 8 with 5 names
    // gives 3.
    info.fingerprintSlotsFree = capacity_ > names_.size() ? capacity_ - static_cast<unsigned>(names_.size()) : 0;
    return info;
  }
  std::vector<VelqorFingerPrint> fingerList(const std::string& serial) override {
    std::vector<VelqorFingerPrint> fingers;
    if (serial != serial_) return fingers;
    for (size_t i = 0; i < names_.size(); ++i) {
      VelqorFingerPrint finger;
      // Each id is 16 bytes, all equal to the index plus one, so the third finger gets sixteen 3s;
      // the byte wraps after 255 names.
      finger.fingerId.assign(16, static_cast<unsigned char>(i + 1));
      finger.friendlyName = names_[i];
      fingers.push_back(finger);
    }
    return fingers;
  }
  int deleteFinger(const std::string&, const std::string&, const std::vector<unsigned char>&) override { return -1; }
  int deleteAllFingers(const std::string&, const std::string&) override { return -1; }
  int beginEnroll(const std::string&, const std::string&, const std::string&, std::vector<unsigned char>&,
                  int&) override {
    return -1;
  }
  int continueEnroll(const std::string&, int&, const std::string&, const std::vector<unsigned char>&) override {
    return -1;
  }

 private:
  std::string serial_;
  unsigned capacity_;
  std::vector<std::string> names_;
};

}  // namespace manager_tests

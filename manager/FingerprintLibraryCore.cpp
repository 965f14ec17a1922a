// FingerprintCore on the core library's exported functions.
#include <memory>

#include "manager/CoreApi.h"
#include "manager/FingerprintCore.h"

namespace {

// Holds CoreGate entered for one core call and leaves it on every exit, exceptions included.
struct Inside {
  Inside() { CoreGate::instance().enter(); }
  ~Inside() { CoreGate::instance().leave(); }
};

// Each method enters CoreGate through Inside for the call and passes instance_ to the core
// function.
class LibraryFingerprints : public FingerprintCore {
 public:
  explicit LibraryFingerprints(void* instance) : instance_(instance) {}

  TokenInfo tokenInfo(const std::string& serial) override {
    Inside inside;
    return velqor_getTokenInfo(serial.c_str(), instance_);
  }
  std::vector<VelqorFingerPrint> fingerList(const std::string& serial) override {
    Inside inside;
    return velqor_getFingerList(serial.c_str(), instance_);
  }
  int deleteFinger(const std::string& serial, const std::string& password,
                   const std::vector<unsigned char>& fingerId) override {
    Inside inside;
    return velqor_deleteFinger(serial.c_str(), password, fingerId.data(), static_cast<int>(fingerId.size()),
                               instance_);
  }
  int deleteAllFingers(const std::string& serial, const std::string& password) override {
    Inside inside;
    return velqor_deleteAllFinger(serial.c_str(), password, instance_);
  }
  int beginEnroll(const std::string& serial, const std::string& password, const std::string& name,
                  std::vector<unsigned char>& fingerId, int& remaining) override {
    Inside inside;
    unsigned char* id = nullptr;
    int length = 0;
    // The core returns the id and its length through pointers and writes remaining directly into
    // the caller's variable.
    int rc = velqor_beginEnroll(serial.c_str(), password, name.c_str(), &id, &length, &remaining, instance_);
    // The core allocated the id with new[]; it is copied and released here, whatever the result.
    fingerId.assign(id, id + (id != nullptr && length > 0 ? length : 0));
    // delete[] on a null id does nothing.
    delete[] id;
    return rc;
  }
  int continueEnroll(const std::string& serial, int& remaining, const std::string& name,
                     const std::vector<unsigned char>& fingerId) override {
    Inside inside;
    // An empty fingerId passes a size of 0.
    return velqor_continueEnroll(serial.c_str(), &remaining, name.c_str(), fingerId.data(),
                                 static_cast<int>(fingerId.size()), instance_);
  }

 private:
  // Passed to the core as is; this class never frees it.
  void* instance_;
};

}  // namespace

// Each call makes a new object sharing the same handler pointer.
std::shared_ptr<FingerprintCore> makeCoreLibraryFingerprints(void* instance) {
  return std::make_shared<LibraryFingerprints>(instance);
}

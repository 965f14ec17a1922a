#pragma once
// The token handler behind the exported interface: one instance per caller that wants its own
// caches (the PKCS #11 module) plus the process-wide default handler. It chooses the active device
// interface (USB first, card reader otherwise) and keeps per-token caches of key pairs,
// certificates, AES keys and fingerprints.
//
// One handler is shared by several threads (every adapter runs a device-monitor thread): its
// caches, its cached TokenInfo and its choice of the active interface are guarded by one mutex
// that is held only while that state is read or written, never across a token exchange. List
// getters hand out a per-thread snapshot, so a caller never sees a list replaced under it.
#include <atomic>
#include <cstdint>
#include <map>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/Utils.h"
#include "crypto/CryptoHash.h"
#include "handler/CardDeviceInterface.h"
#include "handler/SessionTurn.h"
#include "handler/VelqorDSCLibrary.h"
#include "transport/ClientIdentity.h"
#include "transport/PKSC11DeviceInterface.h"

// Builds the two device interfaces of a handler for its client identity. The default makes the
// USB interface on the process's shared USB transport and the card interface; tests give
// interfaces over their own transports.
struct DeviceInterfaceFactory {
  std::function<std::unique_ptr<PKSC11DeviceInterface>(const ClientIdentity&)> usb;
  std::function<std::unique_ptr<CardDeviceInterface>(const ClientIdentity&)> card;

  static DeviceInterfaceFactory production();
};

class PKSC11Handler {
 public:
  PKSC11Handler();
  explicit PKSC11Handler(DeviceInterfaceFactory factory);
  virtual ~PKSC11Handler();
  PKSC11Handler(const PKSC11Handler&) = delete;
  PKSC11Handler& operator=(const PKSC11Handler&) = delete;

  // Initialisation and device selection.
  int init(int mode, void* cardHandle, int initType);
  std::vector<std::string> getConnectedDeviceList();
  int getDeviceInitStatus();
  TokenInfo getTokenInfo(const char* serial);
  bool hasUnserializedDevice();
  void setExternalSmartcardHandle(void* cardHandle);
  void clearExternalSmartcardHandle();
  P71ProvisionResult provisionDevice(const char* serial, const P71ProvisionConfig& config,
                                     ProvisionProgress progress);
  P71ProvisionResult provisionUnserializedDevice(const P71ProvisionConfig& config, ProvisionProgress progress);

  // The install folder (VELQOR_HOME, else the installed folder, else the program's folder).
  static std::string getInstallFolder();

  // The mode of the first init (which fixes the client identity for the handler's life); -1 before.
  int initialisedMode() const;

  // Object caches. initDevice answers 0, -1 without interface, or the code of a list, or of an
  // object a list names, that the token could not give (the caches then stay as they were).
  int initDevice(const char* serial, bool withCertificates);
  void deInitDevice(const char* serial);
  std::vector<VelqorKeyPair>& getKeyPairList(const char* serial);
  std::vector<VelqorCertificate>& getCertificateList(const char* serial);
  std::vector<VelqorSymmetricKey>& getAesKeyList(const char* serial);
  // Fresh lists read from the token, merged with the cached objects (the caches are not changed).
  // `listFailure`, when given, receives 0 when the token gave its list of ids and every object it
  // names, else the code of the failed read (-1 without interface or serial) with an empty list.
  std::vector<VelqorKeyPair> getKeyPairListDevice(const char* serial, int* listFailure = nullptr);
  std::vector<VelqorCertificate> getCertificateListDevice(const char* serial, int* listFailure = nullptr);
  // Reads one key pair from the token and appends it to the token's cache entry.
  int addKeypairToMap(const char* serial, const unsigned char* credentialId, VelqorKeyPair* out, bool ownFamily);
  void removeKeyPairFromMap(const char* serial, const unsigned char* credentialId);

  // Import, generation and deletion.
  int importPfx(const char* serial, const char* password, ImportPFXDetails* details);
  int importCertificate(const char* serial, const char* password, VelqorCertificate* certificate);
  int generateKeyPair(const char* serial, const char* password, VelqorKeyPair* keyPair);
  int updateKeyPairDetails(const char* serial, const unsigned char* credentialId, const char* password,
                           const char* label, const unsigned char* objectId, int objectIdLength);
  int deleteKeyPair(const char* serial, const unsigned char* credentialId, const char* password, bool ownCredential);
  int deleteCertificate(const char* serial, const unsigned char* certificateId, const char* password);

  // Signing and decryption on the token.
  int signHash(const char* serial, const unsigned char* credentialId, const char* password, const unsigned char* hash,
               int hashLength, unsigned char* signature, int* signatureLength, bool ownCredential);
  int signHash_pkcs7(const char* serial, const unsigned char* credentialId, const char* password,
                     const unsigned char* hash, int hashLength, unsigned char* signature, int* signatureLength,
                     bool ownCredential);
  int decrypt(const char* serial, const unsigned char* credentialId, const char* password,
              const unsigned char* cipher, int cipherLength, unsigned char** plain, int* plainLength,
              bool ownCredential);
  int generateRamdomNumber(const char* serial, int length, unsigned char* output, bool hostGenerator);
  // The hash inside a DER DigestInfo of MD5, SHA-1 or SHA-256/384/512: a pointer into `input`.
  static bool ExtractHashFromDigestInfo(const unsigned char* input, int inputLength, const unsigned char** hash,
                                        int* hashLength);
  // The largest signature any key of a token gives (RSA-4096).
  static constexpr int kMaxSignatureLength = 512;

  // AES keys.
  int generateAesKey(const char* serial, const char* password, VelqorSymmetricKey* key, int keyLength);
  int importAesKey(const char* serial, const char* password, VelqorSymmetricKey* key);
  int deleteAesKey(const char* serial, const unsigned char* keyId, const char* password, bool unused);
  int encryptAes(const char* serial, const unsigned char* key, int keyLength, const unsigned char* data,
                 int dataLength, unsigned char** output, int* outputLength, bool unused, const unsigned char* iv,
                 int ivLength, const unsigned char* aad, int aadLength, EncryptionType type);
  int decryptAes(const char* serial, const unsigned char* key, int keyLength, const unsigned char* data,
                 int dataLength, unsigned char** output, int* outputLength, bool unused, const unsigned char* iv,
                 int ivLength);

  // Host-side services.
  int encrypt(EncryptionType type, PaddingMode padding, const unsigned char* data, int dataLength,
              unsigned char* output, int* outputLength, const unsigned char* publicKey, int publicKeyLength);
  int verifySignature(const char* serial, const unsigned char* data, int dataLength, const unsigned char* publicKey,
                      int publicKeyLength, const unsigned char* signature, int signatureLength);
  int verifySignatureHash(uint32_t algorithm, const char* serial, const unsigned char* hash, int hashLength,
                          const unsigned char* publicKey, int publicKeyLength, const unsigned char* signature,
                          int signatureLength);
  int decryptSymetric(const char* serial, const unsigned char* cipher, int cipherLength, unsigned char* output,
                      int* outputLength, const unsigned char* iv, int ivLength, const unsigned char* key,
                      int keyLength);
  int initHash(const char* serial, int mechanism, void** hash);
  int updateHash(void* hash, const unsigned char* data, int dataLength);
  int finalHash(void* hash, unsigned char* digest, int* digestLength);
  int getCertificateDetails(const unsigned char* der, int length, CertificateDetails& details);
  std::vector<unsigned char> getCertificateSubject(const unsigned char* der, int length);
  std::vector<unsigned char> getCertificateIssuer(const unsigned char* der, int length);
  std::vector<unsigned char> getCertificateSerialDER(const unsigned char* der, int length);
  std::vector<VelqorFileDer> getFilesWithExtensionsAndConvertDER(const std::string& folder,
                                                                 const std::vector<std::string>& extensions);
  KeyDetails parsePfxFile(const std::string& path, const std::string& password);

  // Passwords and token administration.
  int validatePassword(const char* serial, const char* password, int role, int* attemptsLeft);
  bool changeUserPassword(const char* serial, const char* oldPassword, const char* newPassword, int* attemptsLeft,
                          bool unused1, bool unused2);
  bool changeSOPassword(const char* serial, std::string oldSoPassword, std::string newSoPassword);
  int setTokenName(const char* serial, std::string name);
  int setSingleSignOn(const char* serial, int value);
  int initializeToken(const char* serial, std::string soPassword);
  int zeroizeKey(const char* serial, std::string soPassword);

  // Fingerprints.
  int initFingerList(const char* serial);
  std::vector<VelqorFingerPrint> getFingerList(const char* serial);
  int beginEnroll(const char* serial, std::string password, const char* fingerName, unsigned char** fingerId,
                  int* fingerIdLength, int* remainingSamples);
  int continueEnroll(const char* serial, int* remainingSamples, const char* fingerName,
                     const unsigned char* fingerId, int fingerIdLength);
  int deleteFinger(const char* serial, std::string password, const unsigned char* fingerId, int fingerIdLength);
  int deleteAllFinger(const char* serial, std::string password);
  int setFingerInfo(const char* serial, const unsigned char* fingerId, int fingerIdLength, const char* name);

 private:
  void cacheNewCertificate(PKSC11DeviceInterface& device, const char* serial, VelqorCertificate record);
  // The answer of a token operation while the handler has no device interface.
  static int noInterface(const char* operation);
  static int notAvailable(const char* operation);

  // The interfaces as they stand, read under the state lock. The owned ones never change once
  // built, so the pointers stay valid for the handler's life.
  struct Interfaces {
    PKSC11DeviceInterface* usb = nullptr;
    CardDeviceInterface* card = nullptr;
    PKSC11DeviceInterface* active = nullptr;
  };
  Interfaces interfaces() const;
  PKSC11DeviceInterface* activeInterface() const;
  void setActiveInterface(PKSC11DeviceInterface* active);
  void buildInterfaces(int mode);

  // A turn with the USB tokens for a scope when `device` is the USB interface (see
  // handler/SessionTurn.h); nothing for the card interface. With the enumeration's time-out it
  // waits, and logs, as the enumeration (initDevice), else as a request (getDeviceResponse).
  session_turn::Turn usbTurn(const PKSC11DeviceInterface* device,
                             long timeoutMs = engine_locks::kRequestTimeoutMs) const;

  // TokenInfo of the token, from the cache when it describes that token, else fetched.
  TokenInfo tokenInfoFor(const char* serial);
  // Copies the DeviceInfo of one token; the interface's record is valid only until its next query.
  bool readDeviceInfo(PKSC11DeviceInterface& device, const char* serial, TokenInfo& info);
  // Empties the token's key-pair and certificate lists when it has entries (after a wipe).
  void emptyTokenLists(const std::string& serial);
  int attemptsOf(PKSC11DeviceInterface& device, const char* serial, bool soRole);
  int checkUserPassword(PKSC11DeviceInterface& device, const char* serial, const std::string& password,
                        int* attemptsLeft);
  int checkSoPassword(PKSC11DeviceInterface& device, const char* serial, const std::string& password,
                      int* attemptsLeft);

  // What the list getters hand out: each calling thread's own copy of a token's list, kept in
  // the handler (and not in thread-local storage, which would pin the library in memory). A
  // thread's copy of one kind of list lasts until that thread asks for that kind again; the copies
  // of threads that have ended are pruned, so a host's thread pool does not grow the memory.
  struct ThreadSnapshots {
    std::map<std::string, std::vector<VelqorKeyPair>> keyPairs;
    std::map<std::string, std::vector<VelqorCertificate>> certificates;
    std::map<std::string, std::vector<VelqorSymmetricKey>> aesKeys;
    long kernelThread = 0;  // the thread's id in /proc/self/task
  };
  // Call with the state lock held.
  ThreadSnapshots& snapshotsOfThisThread();
  void pruneEndedThreadSnapshots();
  // Wipes the AES keys a cache or snapshot held (call with the state lock held).
  void wipeAesKeyCopies();
 public:
  // How many threads currently have snapshots (for tests of the bound).
  size_t snapshotThreadCount() const;

 private:

  DeviceInterfaceFactory factory_;
  mutable std::mutex stateMutex_;   // guards every member below that is not atomic or const
  std::mutex buildMutex_;           // makes the interfaces exactly once
  // One device-information read at a time: the interface's record is replaced by each of its
  // getDeviceInfo, initDevices and getDevicePasswordFailureCount calls.
  std::mutex deviceInfoMutex_;

  CryptoHash cryptoHash_;
  TokenInfo tokenInfo_;
  PKSC11DeviceInterface* activeInterface_ = nullptr;  // one of the two below, or null
  std::map<std::string, std::vector<VelqorCertificate>> certificateCache_;
  std::map<std::string, std::vector<VelqorKeyPair>> keyPairCache_;
  std::map<std::string, std::vector<VelqorSymmetricKey>> aesKeyCache_;
  std::map<std::string, std::vector<VelqorFingerPrint>> fingerprintCache_;
  std::vector<VelqorCertificate> emptyCertificates_;
  std::vector<VelqorKeyPair> emptyKeyPairs_;
  std::vector<VelqorSymmetricKey> emptyAesKeys_;
  std::atomic<int32_t> initStatus_{0};
  Utils utils_;
  std::unique_ptr<PKSC11DeviceInterface> usbInterface_;
  std::unique_ptr<CardDeviceInterface> cardInterface_;
  int firstInitMode_ = -1;
  std::map<std::thread::id, ThreadSnapshots> snapshots_;
  size_t pruneSnapshotsAt_ = 16;  // the thread count at which ended threads' snapshots are pruned
};

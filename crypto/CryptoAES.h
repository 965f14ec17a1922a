#pragma once
// AES in CBC, ECB and GCM mode with 128- and 256-bit keys, incrementally (init/update/final) or in
// one call; 3DES-CBC decryption; random bytes from the system generator.
//
// Modes (EncryptionType): 1 AES-128-CBC, 2 AES-256-CBC, 3 AES-128-GCM, 4 AES-256-GCM,
// 5 AES-128-ECB, 6 AES-256-ECB. The key is read as 16 or 32 bytes by mode. GCM with a 12-byte nonce
// runs on the platform's GCM, any other (non-empty) nonce on the own GCM; the tag is 16 bytes and
// follows the ciphertext. Padding (any non-zero flag) is PKCS #7 and applies to CBC and ECB.
//
// Every output buffer comes with its capacity; an operation that would need more room fails.
// Room needed: CBC/ECB with padding: input rounded up to the next multiple of 16 (a whole block
// more when already aligned); without padding: the input length; GCM encryption: input + 16;
// decryption: the input length (less 16 for GCM).
//
// Result codes: 0 success; 11 every AES failure; 12 every 3DES failure; 13 random bytes failed.
// One object serves one operation at a time and one thread at a time; a new init starts clean.
#include <cstdint>

struct AesContext;

class CryptoAES {
 public:
  CryptoAES();
  virtual ~CryptoAES();
  CryptoAES(const CryptoAES&) = delete;
  CryptoAES& operator=(const CryptoAES&) = delete;

  int32_t ensureContext();
  int32_t releaseKey();

  bool initAlgo(int32_t mode);
  bool importKey(const unsigned char* key, uint32_t keyLength);

  int32_t aesEncryptInit(int32_t mode, uint32_t padding, const unsigned char* key, const unsigned char* iv,
                         int32_t ivLength, const unsigned char* aad, int32_t aadLength);
  int32_t aesDecryptInit(int32_t mode, uint32_t padding, const unsigned char* key, const unsigned char* iv,
                         int32_t ivLength, const unsigned char* aad, int32_t aadLength);

  int32_t aesEncryptUpdate(const unsigned char* input, uint64_t inputLength, unsigned char* output,
                           uint64_t outputCapacity, uint64_t* written);
  int32_t aesDecryptUpdate(const unsigned char* input, uint64_t inputLength, unsigned char* output,
                           uint64_t outputCapacity, uint64_t* written);

  int32_t aesEncryptFinal(unsigned char* output, uint64_t outputCapacity, uint64_t* written);
  int32_t aesDecryptFinal(unsigned char* output, uint64_t outputCapacity, uint64_t* written);

  // One-shot forms; the output length is stored only on success.
  int32_t aesEncrypt(int32_t mode, uint32_t padding, const unsigned char* input, uint64_t inputLength,
                     unsigned char* output, uint64_t outputCapacity, uint64_t* outputLength, const unsigned char* key,
                     const unsigned char* iv, int32_t ivLength, const unsigned char* aad, int32_t aadLength);
  // For GCM the last 16 bytes of the input are the tag; no plaintext is handed out unless the tag
  // verifies.
  int32_t aesDecrypt(int32_t mode, uint32_t padding, const unsigned char* input, uint64_t inputLength,
                     unsigned char* output, uint64_t outputCapacity, uint64_t* outputLength, const unsigned char* key,
                     const unsigned char* iv, int32_t ivLength, const unsigned char* aad, int32_t aadLength);

  // 3DES-CBC decryption with PKCS #7 padding removed; 24-byte key, 8-byte IV (left unchanged).
  int32_t decryp3des(const unsigned char* input, uint32_t inputLength, unsigned char* output,
                     uint32_t outputCapacity, uint32_t* outputLength, const unsigned char* key,
                     const unsigned char* iv, int32_t ivLength);

  int32_t generateRandomBytes(unsigned char* buffer, uint32_t length);

 private:
  int32_t initContext(bool encrypting, int32_t mode, uint32_t padding, const unsigned char* key,
                      const unsigned char* iv, int32_t ivLength, const unsigned char* aad, int32_t aadLength);
  bool runBlocks(bool encrypting, const unsigned char* input, uint64_t length, unsigned char* output,
                 uint64_t capacity);
  int32_t encryptFinalGcm(unsigned char* output, uint64_t outputCapacity, uint64_t* written);
  int32_t decryptFinalGcm(unsigned char* output, uint64_t outputCapacity, uint64_t* written);
  int32_t decryptFinalBlocks(unsigned char* output, uint64_t outputCapacity, uint64_t* written);

  AesContext* context_;
};

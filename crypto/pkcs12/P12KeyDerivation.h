#pragma once
// Password-based key derivation of PKCS #12 files: the PKCS #12 derivation (RFC 7292, appendix
// B.2) for MACs and the PKCS #12 PBE schemes, PBKDF2 (RFC 8018) for PBES2.
#include <cstddef>
#include <cstdint>
#include <vector>

// Counts above this are refused: a file could otherwise keep the reader busy for hours. Fuzzing
// builds set a lower bound, so that a mutated count cannot stall a run.
#ifndef VELQOR_P12_MAX_ITERATIONS
#define VELQOR_P12_MAX_ITERATIONS 10000000
#endif
inline constexpr uint64_t kP12MaxIterations = VELQOR_P12_MAX_ITERATIONS;

// Diversifier ids of the PKCS #12 derivation.
inline constexpr unsigned char kP12KeyMaterial = 1;
inline constexpr unsigned char kP12Iv = 2;
inline constexpr unsigned char kP12MacKey = 3;

// Hash names u"SHA1", u"SHA256", u"SHA384", u"SHA512"; anything else, a wanted length of 0 or an
// iteration count above kP12MaxIterations gives an empty vector. A count of 0 or 1 hashes once.
std::vector<unsigned char> pkcs12Kdf(const char16_t* hash, unsigned char id, const unsigned char* password,
                                     size_t passwordLength, const unsigned char* salt, size_t saltLength,
                                     uint32_t iterations, size_t wantedLength);

// The UTF-16BE form with a two-byte zero terminator that the PKCS #12 derivation hashes
// ("ab" -> 00 61 00 62 00 00). A null or empty password gives an empty vector. Invalid UTF-8
// sequences become U+FFFD; characters beyond the BMP become surrogate pairs.
std::vector<unsigned char> passwordToBmpString(const char* password);

// PBKDF2 with HMAC over the named hash. Empty for an unknown hash, a wanted length of 0, an
// iteration count above kP12MaxIterations, or a failed HMAC. A count of 0 works as 1.
std::vector<unsigned char> pbkdf2(const char16_t* hash, const unsigned char* password, size_t passwordLength,
                                  const unsigned char* salt, size_t saltLength, uint64_t iterations,
                                  size_t wantedLength);

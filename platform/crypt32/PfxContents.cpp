/*
 * Reads a PKCS #12 file into one key and a list of certificates. readPfx clears the output and
 * wraps readContents, which decodes the PFX in the library context, settles the password through
 * the MAC check, then walks every authenticated safe with a Reader that fills a Found. Keys and
 * certificates are gathered first; only after all bags are read is the first certificate that
 * matches the key moved to the leaf. Any failing step fails the whole read.
 */
#include "platform/crypt32/PfxContents.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include "platform/cng/LibraryContext.h"

namespace platform::crypt32 {

void PkeyRelease::operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
void X509Release::operator()(X509* certificate) const { X509_free(certificate); }

namespace {

struct Pkcs12Release {
  void operator()(PKCS12* p12) const { PKCS12_free(p12); }
};
struct AuthSafesRelease {
  void operator()(STACK_OF(PKCS7)* safes) const { sk_PKCS7_pop_free(safes, PKCS7_free); }
};
struct BagsRelease {
  void operator()(STACK_OF(PKCS12_SAFEBAG)* bags) const { sk_PKCS12_SAFEBAG_pop_free(bags, PKCS12_SAFEBAG_free); }
};
struct P8Release {
  void operator()(PKCS8_PRIV_KEY_INFO* p8) const { PKCS8_PRIV_KEY_INFO_free(p8); }
};
using Bags = std::unique_ptr<STACK_OF(PKCS12_SAFEBAG), BagsRelease>;

// What the bags gave, before the leaf is picked out.
struct Found {
  PfxKey key;
  std::vector<PfxCertificate> certificates;
};

class Reader {
 public:
  Reader(OSSL_LIB_CTX* context, const char* password) : context_(context), password_(password) {}

  // Plain data safes are unpacked directly and encrypted safes are decrypted with the password; a
  // safe whose bags cannot be obtained makes the whole read fail.
  bool readSafe(PKCS7* safe, Found& found) {
    const int type = OBJ_obj2nid(safe->type);
    if (type == NID_pkcs7_data) return readBags(Bags(PKCS12_unpack_p7data(safe)), found);
    if (type == NID_pkcs7_encrypted) return readBags(decryptBags(safe), found);
    return true;  // other content types carry nothing of ours
  }

 private:
  Bags decryptBags(PKCS7* safe) const {
    if (safe->d.encrypted == nullptr || safe->d.encrypted->enc_data == nullptr ||
        safe->d.encrypted->enc_data->enc_data == nullptr)
      return nullptr;
    const PKCS7_ENC_CONTENT* content = safe->d.encrypted->enc_data;
    // A password length of -1 has OpenSSL take the string's length, and the 1 asks it to wipe the
    // decrypted buffer after the bags are decoded.
    return Bags(static_cast<STACK_OF(PKCS12_SAFEBAG)*>(
        PKCS12_item_decrypt_d2i_ex(content->algorithm, ASN1_ITEM_rptr(PKCS12_SAFEBAGS), password_, -1,
                                   content->enc_data, 1, context_, nullptr)));
  }

  bool readBags(Bags bags, Found& found) {
    if (!bags) return false;
    for (int i = 0; i < sk_PKCS12_SAFEBAG_num(bags.get()); ++i) {
      if (!readBag(sk_PKCS12_SAFEBAG_value(bags.get(), i), found)) return false;
    }
    return true;
  }

  bool readBag(const PKCS12_SAFEBAG* bag, Found& found) {
    switch (PKCS12_SAFEBAG_get_nid(bag)) {
      case NID_keyBag:
        // Only the first key found is kept; later key bags are skipped without being decoded or
        // decrypted.
        if (found.key) return true;
        found.key.reset(EVP_PKCS82PKEY_ex(PKCS12_SAFEBAG_get0_p8inf(bag), context_, nullptr));
        return found.key != nullptr;
      case NID_pkcs8ShroudedKeyBag: {
        if (found.key) return true;
        std::unique_ptr<PKCS8_PRIV_KEY_INFO, P8Release> p8(
            PKCS12_decrypt_skey_ex(bag, password_, -1, context_, nullptr));
        if (!p8) return false;
        found.key.reset(EVP_PKCS82PKEY_ex(p8.get(), context_, nullptr));
        return found.key != nullptr;
      }
      case NID_certBag:
        return readCertificate(bag, found);
      // A nested safe-contents bag is read recursively in the same way, so its keys and
      // certificates join the same Found.
      case NID_safeContentsBag: {
        const STACK_OF(PKCS12_SAFEBAG)* inner = PKCS12_SAFEBAG_get0_safes(bag);
        for (int i = 0; i < sk_PKCS12_SAFEBAG_num(inner); ++i) {
          if (!readBag(sk_PKCS12_SAFEBAG_value(inner, i), found)) return false;
        }
        return true;
      }
      default:
        return true;
    }
  }

  // The certificate is decoded again in our context, so that its public key belongs there and can
  // be matched with the key (OpenSSL 3.0 decodes certificate bags in the default context only).
  bool readCertificate(const PKCS12_SAFEBAG* bag, Found& found) {
    // Certificate bags that hold anything other than an X.509 certificate are skipped without
    // error.
    if (PKCS12_SAFEBAG_get_bag_nid(bag) != NID_x509Certificate) return true;
    PfxCertificate decoded(PKCS12_SAFEBAG_get1_cert(bag));
    unsigned char* der = nullptr;
    const int length = decoded ? i2d_X509(decoded.get(), &der) : 0;
    const unsigned char* cursor = der;
    PfxCertificate certificate(length > 0 ? platform::cng::decodeCertificate(&cursor, length) : nullptr);
    OPENSSL_free(der);
    if (!certificate) return false;
    found.certificates.push_back(std::move(certificate));
    return true;
  }

  OSSL_LIB_CTX* context_;
  const char* password_;
};

// The password the MAC accepts (null stands for "no password"); false when none does.
bool checkMac(PKCS12* p12, const char*& password) {
  if (!PKCS12_mac_present(p12)) return true;
  if (password != nullptr && *password != '\0') return PKCS12_verify_mac(p12, password, -1) == 1;
  if (PKCS12_verify_mac(p12, nullptr, 0) == 1) {
    password = nullptr;
    return true;
  }
  password = "";
  return PKCS12_verify_mac(p12, "", 0) == 1;
}

PKCS12* decodePfx(OSSL_LIB_CTX* context, const uint8_t* pfx, size_t length) {
  // Made in the context first, so that the MAC is computed there; a failed decode frees it.
  PKCS12* p12 = PKCS12_init_ex(NID_pkcs7_data, context, nullptr);
  if (p12 == nullptr) return nullptr;
  const unsigned char* cursor = pfx;
  return d2i_PKCS12(&p12, &cursor, static_cast<long>(length));
}

bool readContents(const uint8_t* pfx, size_t length, const char* password, PfxContents& out) {
  OSSL_LIB_CTX* context = platform::cng::libraryContext();
  if (context == nullptr || pfx == nullptr || length == 0) return false;
  platform::cng::enableLegacyAlgorithms();  // RC2 and other old bag ciphers
  std::unique_ptr<PKCS12, Pkcs12Release> p12(decodePfx(context, pfx, length));
  if (!p12 || !checkMac(p12.get(), password)) return false;
  std::unique_ptr<STACK_OF(PKCS7), AuthSafesRelease> safes(PKCS12_unpack_authsafes(p12.get()));
  if (!safes) return false;
  Reader reader(context, password);
  Found found;
  for (int i = 0; i < sk_PKCS7_num(safes.get()); ++i) {
    if (!reader.readSafe(sk_PKCS7_value(safes.get(), i), found)) return false;
  }
  out.key = std::move(found.key);
  // Each certificate is checked against the key until one matches; with no key, every certificate
  // goes to others, keeping file order.
  for (PfxCertificate& certificate : found.certificates) {
    if (out.key && !out.leaf && X509_check_private_key(certificate.get(), out.key.get()) == 1) {
      out.leaf = std::move(certificate);
    } else {
      out.others.push_back(std::move(certificate));
    }
  }
  return true;
}

}  // namespace

bool readPfx(const uint8_t* pfx, size_t length, const char* password, PfxContents& out) {
  // The output is cleared both before and after a failed read, so a failure never leaves a partial
  // key or certificate list.
  out = PfxContents{};
  const bool read = readContents(pfx, length, password, out);
  if (!read) out = PfxContents{};
  // Clears OpenSSL's thread error queue so that errors from the passwords tried and the decodings
  // do not show up in later OpenSSL calls.
  ERR_clear_error();
  return read;
}

}  // namespace platform::crypt32

#pragma once
// A handler whose USB interface speaks the real claims protocol, through the request engine and a
// loopback transport, to emulated tokens in this process; its card interface sees no card reader.
#include <openssl/bn.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <vector>

#include "card/PKCS11CCIDDeviceInterface.h"
#include "handler/PKSC11Handler.h"
#include "tests/emulator/TokenEmulator.h"
#include "tests/transport_protocol/ProtocolFixture.h"
#include "tests/transport_usb/FakePcsc.h"
#include "transport/LoopbackTransport.h"
#include "transport/PKSC11USBDeviceInterface.h"

namespace handler_e2e {

namespace emu = velqor::emulator;
using Bytes = std::vector<uint8_t>;

class EmulatedHandler {
 public:
  explicit EmulatedHandler(std::vector<emu::TokenProfile> profiles) {
    const protocol_test::ProtocolEnvironment& environment = protocol_test::ProtocolEnvironment::instance();
    for (const emu::TokenProfile& profile : profiles) {
      auto token = std::make_unique<emu::TokenEmulator>(profile);
      environment.registerAll(*token);
      if (emu::usesLegacyChallenge(profile)) token->generateDeviceCertificate();
      protocol_test::attach(transport_, *token);
      tokens_.push_back(std::move(token));
    }
    DeviceInterfaceFactory factory;
    factory.usb = [this](const ClientIdentity& id) -> std::unique_ptr<PKSC11DeviceInterface> {
      auto device = std::make_unique<PKSC11USBDeviceInterface>(id.issuer, id.keyData, id.password, transport_);
      usb_ = device.get();
      ++usbBuilt_;
      return device;
    };
    factory.card = [this](const ClientIdentity&) -> std::unique_ptr<CardDeviceInterface> {
      return std::make_unique<PKCS11CCIDDeviceInterface>(noReaders_, CardEnvironment::system());
    };
    handler_ = std::make_unique<PKSC11Handler>(std::move(factory));
  }

  PKSC11Handler& handler() { return *handler_; }
  PKSC11USBDeviceInterface& usb() { return *usb_; }
  emu::TokenEmulator& token(size_t index = 0) { return *tokens_.at(index); }
  const char* serial(size_t index = 0) { return tokens_.at(index)->profile().serial.c_str(); }
  LoopbackTransport& transport() { return transport_; }
  int usbInterfacesBuilt() const { return usbBuilt_; }

 private:
  LoopbackTransport transport_;
  fakes::FakePcsc noReaders_;
  std::vector<std::unique_ptr<emu::TokenEmulator>> tokens_;
  std::unique_ptr<PKSC11Handler> handler_;  // destroyed before the transport and the tokens
  PKSC11USBDeviceInterface* usb_ = nullptr;
  int usbBuilt_ = 0;  // written under the handler's build lock
};

// A product-33 token of firmware 1.4.6 (signed requests, both credential families) and a
// product-49 token of firmware 1.5.0 (unsigned requests accepted, one family).
inline emu::TokenProfile olderToken() { return emu::makeProfile(33, "1.4.6", 1); }
inline emu::TokenProfile newerToken() { return emu::makeProfile(49, "1.5.0", 1); }

inline EVP_PKEY* publicKeyOf(const Bytes& der) {
  const unsigned char* cursor = der.data();
  return d2i_PUBKEY(nullptr, &cursor, static_cast<long>(der.size()));
}

// OpenSSL's judgement of a token signature over `hash`: PKCS #1 v1.5 with the DigestInfo of `md`
// for RSA (null md: the bare input), raw r || s ECDSA for EC.
inline bool verifies(const Bytes& publicKeyDer, const Bytes& hash, const Bytes& signature, const EVP_MD* md) {
  EVP_PKEY* key = publicKeyOf(publicKeyDer);
  if (key == nullptr || signature.empty()) {
    EVP_PKEY_free(key);
    return false;
  }
  Bytes checked = signature;
  bool rsa = EVP_PKEY_base_id(key) == EVP_PKEY_RSA;
  if (!rsa) {
    size_t half = signature.size() / 2;
    ECDSA_SIG* sig = ECDSA_SIG_new();
    ECDSA_SIG_set0(sig, BN_bin2bn(signature.data(), static_cast<int>(half), nullptr),
                   BN_bin2bn(signature.data() + half, static_cast<int>(half), nullptr));
    unsigned char* der = nullptr;
    int length = i2d_ECDSA_SIG(sig, &der);
    checked = length > 0 ? Bytes(der, der + length) : Bytes();
    OPENSSL_free(der);
    ECDSA_SIG_free(sig);
  }
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
  bool ok = EVP_PKEY_verify_init(ctx) == 1;
  if (ok && rsa) {
    ok = EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
         (md == nullptr || EVP_PKEY_CTX_set_signature_md(ctx, md) == 1);
  }
  ok = ok && EVP_PKEY_verify(ctx, checked.data(), checked.size(), hash.data(), hash.size()) == 1;
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(key);
  return ok;
}

inline Bytes digest(const EVP_MD* md, const std::string& text) {
  Bytes out(static_cast<size_t>(EVP_MD_get_size(md)));
  unsigned int length = 0;
  EVP_Digest(text.data(), text.size(), out.data(), &length, md, nullptr);
  return out;
}

// RSA PKCS #1 v1.5 encryption with a token key's public half.
inline Bytes encryptFor(const Bytes& publicKeyDer, const Bytes& plain) {
  EVP_PKEY* key = publicKeyOf(publicKeyDer);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
  size_t length = 0;
  Bytes out;
  if (EVP_PKEY_encrypt_init(ctx) == 1 && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
      EVP_PKEY_encrypt(ctx, nullptr, &length, plain.data(), plain.size()) == 1) {
    out.resize(length);
    if (EVP_PKEY_encrypt(ctx, out.data(), &length, plain.data(), plain.size()) == 1) {
      out.resize(length);
    } else {
      out.clear();
    }
  }
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(key);
  return out;
}

}  // namespace handler_e2e

// Signs a file with a key named by a pkcs11: URI through OpenSSL's pkcs11 engine, loaded with no
// module path (so through p11-kit's proxy), and writes the DER signature (SHA-256).
// The openssl program cannot serve here: its -engine option makes the engine the default for
// every algorithm, so the core library's own OpenSSL calls inside the module would be sent back
// to the token. Usage: engine_sign <uri> <input> <signature>
#include <openssl/engine.h>
#include <openssl/evp.h>

#include <fstream>
#include <iterator>
#include <vector>

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  ENGINE* engine = ENGINE_by_id("pkcs11");
  if (engine == nullptr || ENGINE_init(engine) != 1) return 3;
  EVP_PKEY* key = ENGINE_load_private_key(engine, argv[1], nullptr, nullptr);
  if (key == nullptr) return 4;
  std::ifstream in(argv[2], std::ios::binary);
  std::vector<unsigned char> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  size_t length = 0;
  std::vector<unsigned char> signature;
  bool ok = EVP_DigestSignInit(context, nullptr, EVP_sha256(), nullptr, key) == 1 &&
            EVP_DigestSign(context, nullptr, &length, data.data(), data.size()) == 1;
  if (ok) {
    signature.resize(length);
    ok = EVP_DigestSign(context, signature.data(), &length, data.data(), data.size()) == 1;
  }
  EVP_MD_CTX_free(context);
  EVP_PKEY_free(key);
  ENGINE_finish(engine);
  ENGINE_free(engine);
  if (!ok) return 5;
  std::ofstream(argv[3], std::ios::binary).write(reinterpret_cast<const char*>(signature.data()),
                                                 static_cast<std::streamsize>(length));
  return 0;
}

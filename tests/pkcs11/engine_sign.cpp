// Signs a file with a key named by a pkcs11: URI through OpenSSL's pkcs11 engine and writes the DER
// signature (SHA-256). Without options the engine is loaded with no module path (so through
// p11-kit's proxy), as a program that only names the engine does.
//   --module <path>        the engine loads this module instead
//   --default-for-all      the engine becomes OpenSSL's default for every algorithm before the key
//                          is loaded (and so before C_Login), as `openssl -engine` makes it: the
//                          module's core must keep its own OpenSSL work away from the engine
// Usage: engine_sign [--module <path>] [--default-for-all] <uri> <input> <signature>
#include <openssl/engine.h>
#include <openssl/evp.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

int main(int argc, char** argv) {
  const char* module = nullptr;
  bool defaultForAll = false;
  int at = 1;
  for (; at < argc && std::strncmp(argv[at], "--", 2) == 0; ++at) {
    if (std::strcmp(argv[at], "--module") == 0 && at + 1 < argc) {
      module = argv[++at];
    } else if (std::strcmp(argv[at], "--default-for-all") == 0) {
      defaultForAll = true;
    } else {
      return 2;
    }
  }
  if (argc - at != 3) return 2;
  const char* uri = argv[at];
  const char* inputPath = argv[at + 1];
  const char* signaturePath = argv[at + 2];

  ENGINE* engine = ENGINE_by_id("pkcs11");
  if (engine == nullptr) return 3;
  if (module != nullptr && ENGINE_ctrl_cmd_string(engine, "MODULE_PATH", module, 0) != 1) return 3;
  if (ENGINE_init(engine) != 1) return 3;
  if (defaultForAll && ENGINE_set_default(engine, ENGINE_METHOD_ALL) != 1) return 6;
  EVP_PKEY* key = ENGINE_load_private_key(engine, uri, nullptr, nullptr);
  if (key == nullptr) return 4;
  std::ifstream in(inputPath, std::ios::binary);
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
  std::ofstream(signaturePath, std::ios::binary).write(reinterpret_cast<const char*>(signature.data()),
                                                       static_cast<std::streamsize>(length));
  return 0;
}

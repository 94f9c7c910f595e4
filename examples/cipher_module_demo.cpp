// Encrypts and decrypts a message with both TEA chaining modes, shows an
// encrypted user number as text, and creates an object from the example
// module that sits next to this program.
#include <quendal/quendal.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>

#include "demo_greeter.h"

namespace av = halvik::av;

namespace {

void PrintHex(const char* label, const char* data, int n) {
  std::printf("%s (%d bytes):", label, n);
  for (int i = 0; i < n; ++i) std::printf(" %02x", static_cast<unsigned char>(data[i]));
  std::printf("\n");
}

bool RoundTrip(const char* name, const char* key, const char* message,
               void (*encrypt)(const char*, int, const char*, char*, int*),
               unsigned char (*decrypt)(const char*, int, const char*, char*, int*)) {
  const int n = static_cast<int>(std::strlen(message));
  std::string cipher(static_cast<size_t>(zr_symmetry_encrypt2_len(n)), '\0');
  int cipher_len = 0;
  encrypt(message, n, key, &cipher[0], &cipher_len);
  PrintHex(name, cipher.data(), cipher_len);

  std::string plain(static_cast<size_t>(n), '\0');
  int plain_len = n;  // capacity in, message length out
  if (!decrypt(cipher.data(), cipher_len, key, &plain[0], &plain_len) ||
      plain.compare(0, std::string::npos, message, static_cast<size_t>(plain_len)) != 0) {
    std::printf("%s: decryption failed\n", name);
    return false;
  }
  std::printf("%s: decrypted \"%.*s\"\n", name, plain_len, plain.data());
  return true;
}

}  // namespace

int main() {
  // A fresh key for this run; real callers bring their own.
  std::random_device rd;
  char key[16];
  for (char& k : key) k = static_cast<char>(rd());

  const char* message = "Meet me at the usual place at ten.";
  if (!RoundTrip("first mode", key, message, &zr_symmetry_encrypt, &zr_symmetry_decrypt) ||
      !RoundTrip("second mode", key, message, &zr_symmetry_encrypt2, &zr_symmetry_decrypt2)) {
    return 1;
  }

  av::qd::stream text;
  av::store_encrypt_uin_new(reinterpret_cast<const signed char*>(key), 123456789u, text);
  std::printf("user number 123456789 as text: %.*s\n", static_cast<int>(text.size()), text.tos8());

  void* object = nullptr;
  const av::HRESULT hr = av::QDCreateObjectFromFile(
      u"libquendal_demo_module.so", demo::CLSID_Greeter, demo::IID_IGreeter, &object);
  if (hr != av::S_OK) {
    std::printf("QDCreateObjectFromFile failed: 0x%08x\n", static_cast<unsigned>(hr));
    return 1;
  }
  auto* greeter = static_cast<demo::IGreeter*>(object);
  std::printf("%s\n", greeter->Greet("demo"));
  greeter->Release();
  return 0;
}

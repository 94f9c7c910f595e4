// quendal tea encrypt|decrypt [-k HEXKEY | --key-file FILE] [--mode 1|2]
//                             [FILE|-] [-o FILE]
// The key may also come from the environment (QUENDAL_TEA_KEY), which other
// users cannot see in the process list. It is never printed.
#include <stdlib.h>

#include <memory>
#include <vector>

#include "commands.h"
#include "failure.h"
#include "hex.h"
#include "io.h"
#include "quendal/tea.h"

namespace quendal_tool {

namespace {

const char kKeyVariable[] = "QUENDAL_TEA_KEY";

// Each subcommand has its own instance, filled by the parser and read by the run function. An
// empty key or keyFile means not given.
struct TeaOptions {
  std::string key;
  std::string keyFile;
  int mode = 2;
  std::string input = "-";
  std::string output = "-";
};

// 16 key bytes from 32 hexadecimal digits (surrounding white space ignored).
// The messages never repeat the key.
std::string ParseKey(std::string text, const std::string& where) {
  const char* space = " \t\r\n";
  const size_t first = text.find_first_not_of(space);
  // Text that is all white space becomes empty and then fails the length test. White space inside
  // the key stays and is refused.
  text = first == std::string::npos ? ""
                                    : text.substr(first, text.find_last_not_of(space) - first + 1);
  std::string key;
  if (text.size() != 32 || !FromHex(text, key)) {
    BadUsage(
        Format("%s: a key is 32 hexadecimal digits (16 bytes); this one is not (%zu characters)",
               where.c_str(), text.size()));
  }
  return key;
}

// The first source given decides: a bad key there is an error, not a reason to try the next. An
// environment variable that is set but empty counts as given and is refused.
std::string LoadKey(const TeaOptions& o) {
  if (!o.key.empty()) return ParseKey(o.key, "-k");
  if (!o.keyFile.empty()) return ParseKey(ReadInput(o.keyFile), o.keyFile);
  if (const char* env = getenv(kKeyVariable)) return ParseKey(env, kKeyVariable);
  BadUsage(Format("no key: give -k HEXKEY, --key-file FILE or %s", kKeyVariable));
}

void RunEncrypt(const TeaOptions& o) {
  const std::string key = LoadKey(o);
  const std::string plain = ReadInput(o.input);
  // The size is tested before the cast to int, so a larger input gives -1 instead of a wrapped
  // length. A negative length from the library ends in the same failure.
  const int len =
      plain.size() <= size_t(0x7FFFFFFF) ? zr_symmetry_encrypt2_len(int(plain.size())) : -1;
  if (len < 0)
    Fail(Format("%s: %zu bytes is more than one message can hold", InputName(o.input).c_str(),
                plain.size()));
  // Both modes write into a buffer of this size; outLen then tells how much of it to keep.
  std::string cipher(size_t(len), '\0');
  int outLen = 0;
  if (o.mode == 1) {
    zr_symmetry_encrypt(plain.data(), int(plain.size()), key.data(), &cipher[0], &outLen);
  } else {
    zr_symmetry_encrypt2(plain.data(), int(plain.size()), key.data(), &cipher[0], &outLen);
  }
  cipher.resize(size_t(outLen));
  WriteOutput(o.output, cipher);
}

void RunDecrypt(const TeaOptions& o) {
  const std::string key = LoadKey(o);
  const std::string name = InputName(o.input);
  const std::string cipher = ReadInput(o.input);
  // 16 bytes pass, 8 are too few and 20 leave a remainder of 4. The upper bound lets the size fit
  // the int casts below.
  if (cipher.size() < 16 || cipher.size() % 8 != 0 || cipher.size() > size_t(0x7FFFFFFF)) {
    Fail(Format("%s: %zu bytes is not a ciphertext (a multiple of 8 bytes, at least 16)",
                name.c_str(), cipher.size()));
  }
  std::string plain(cipher.size(), '\0');
  // Unlike in RunEncrypt, outLen goes in holding the buffer's size; it comes back as the length of
  // the plain text.
  int outLen = int(plain.size());
  const unsigned char ok =
      o.mode == 1
          ? zr_symmetry_decrypt(cipher.data(), int(cipher.size()), key.data(), &plain[0], &outLen)
          : zr_symmetry_decrypt2(cipher.data(), int(cipher.size()), key.data(), &plain[0], &outLen);
  // Failing here, before WriteOutput, keeps partly decrypted bytes out of the output.
  if (!ok) {
    Fail(
        Format("%s: the ciphertext does not check out under this key in mode %d "
               "(wrong key, wrong mode, or damaged data)",
               name.c_str(), o.mode));
  }
  plain.resize(size_t(outLen));
  WriteOutput(o.output, plain);
  // The warning follows every successful mode 1 run, since success there does not prove the data
  // intact.
  if (o.mode == 1)
    Warn("tea decrypt", name +
                            ": mode 1 has no check: damaged data decrypts to wrong bytes "
                            "without an error (only a broken padding is found)");
}

// The options are bound to the fields of *o, which are filled after this function has returned.
// The callback's copy of the shared pointer keeps them alive until then.
void AddDirection(CLI::App* tea, const char* name, const char* what,
                  const std::shared_ptr<TeaOptions>& o, void (*run)(const TeaOptions&)) {
  CLI::App* cmd = tea->add_subcommand(name, what);
  CLI::Option* key =
      cmd->add_option("-k,--key", o->key,
                      "the 16-byte key as 32 hexadecimal digits (visible to other users "
                      "in the process list: prefer --key-file or QUENDAL_TEA_KEY)");
  CLI::Option* file =
      cmd->add_option("--key-file", o->keyFile, "a file holding the key's 32 hexadecimal digits");
  // Giving both is refused while parsing. The environment variable is not part of this rule:
  // LoadKey just looks at it last.
  key->excludes(file);
  // The check limits mode to 1 and 2, which is why the run functions can treat whatever is not 1
  // as mode 2.
  cmd->add_option(
         "--mode", o->mode,
         "chaining mode: 1 = cipher-block chaining with a zero initial vector (no check: decrypt "
         "cannot tell damaged data, and warns so), 2 = the library's second mode, which also "
         "feeds each block's input forward and finds damage")
      ->check(CLI::IsMember({1, 2}))
      ->capture_default_str();
  cmd->add_option("input", o->input, "file to read (- or none: standard input)");
  cmd->add_option("-o,--output", o->output, "file to write (- or none: standard output)");
  cmd->footer(Format("The key is taken from -k, else --key-file, else the environment variable %s.",
                     kKeyVariable));
  cmd->callback([o, run] { run(*o); });
}

}  // namespace

void AddTeaCommand(CLI::App& app) {
  CLI::App* tea = app.add_subcommand(
      "tea", "Encrypt or decrypt with TEA in the library's padded chaining modes");
  // Exactly one direction must be named, so tea alone is a usage error.
  tea->require_subcommand(1);
  AddDirection(tea, "encrypt", "Encrypt standard input (or FILE): pad, randomise and chain",
               std::make_shared<TeaOptions>(), RunEncrypt);
  AddDirection(tea, "decrypt",
               "Decrypt and check a ciphertext; a wrong key or damaged data is an error",
               std::make_shared<TeaOptions>(), RunDecrypt);
}

}  // namespace quendal_tool

// User names and passwords for quendal get: from an option, a file or the
// environment. None of these functions ever puts a password in a message.
#ifndef QUENDAL_TOOLS_QUENDAL_CREDENTIALS_H
#define QUENDAL_TOOLS_QUENDAL_CREDENTIALS_H

#include <string>

namespace quendal_tool {

struct Credentials {
  bool given = false;
  std::string user;
  std::string password;
};

// Where one pair of credentials may come from, in this order: the option's
// text (when the option was given), the first line of the file named by the
// file option, the environment variable. Each holds "USER:PASSWORD" (split
// at the first colon; the password may be empty). A text without a colon or
// with an empty user name is bad usage (exit code 2); a file that cannot be
// read fails (exit code 1).
struct CredentialSources {
  const char* option;  // "--user"
  bool optionGiven;
  std::string optionText;
  const char* fileOption;  // "--user-file"
  std::string file;
  const char* variable;  // "QUENDAL_GET_USER"
};

Credentials LoadCredentials(const CredentialSources& from);

// RFC 4648 base64 with padding.
std::string Base64(const std::string& bytes);

}  // namespace quendal_tool

#endif  // QUENDAL_TOOLS_QUENDAL_CREDENTIALS_H

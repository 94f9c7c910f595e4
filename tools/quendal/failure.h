// How a command reports that it could not do its work.
#ifndef QUENDAL_TOOLS_QUENDAL_FAILURE_H
#define QUENDAL_TOOLS_QUENDAL_FAILURE_H

#include <stdexcept>
#include <string>

namespace quendal_tool {

// Exit codes of every command; quendal get tells the class of a failure by
// the codes from 3 on.
enum ExitCode {
  kExitOk = 0,
  kExitFailed = 1,  // anything without a class of its own
  kExitUsage = 2,
  kExitLookup = 3,     // a host name did not resolve
  kExitConnect = 4,    // no connection could be made
  kExitTls = 5,        // TLS failed (certificate, protocol)
  kExitProxy = 6,      // the proxy failed or refused
  kExitHttpError = 7,  // the server answered 4xx or 5xx
  kExitTransfer = 8,   // the transfer was cut or timed out
  kExitLocalFile = 9,  // a local file could not be read or written
};

// Thrown by a command: one line for standard error (main puts the command's
// name in front of it) and the exit code.
class Failure : public std::runtime_error {
 public:
  Failure(ExitCode code, const std::string& what) : std::runtime_error(what), m_code(code) {}
  ExitCode code() const { return m_code; }

 private:
  ExitCode m_code;
};

// The work failed (exit code 1).
[[noreturn]] void Fail(const std::string& what);
// The work failed with a failure of a class (exit code `code`).
[[noreturn]] void FailWith(ExitCode code, const std::string& what);
// The command line asks for something impossible (exit code 2).
[[noreturn]] void BadUsage(const std::string& what);
// One warning line on standard error: "quendal <command>: warning: <what>".
void Warn(const std::string& command, const std::string& what);

// printf-style formatting into a std::string.
std::string Format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

}  // namespace quendal_tool

#endif  // QUENDAL_TOOLS_QUENDAL_FAILURE_H

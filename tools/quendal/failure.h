// How a command reports that it could not do its work.
#ifndef QUENDAL_TOOLS_QUENDAL_FAILURE_H
#define QUENDAL_TOOLS_QUENDAL_FAILURE_H

#include <stdexcept>
#include <string>

namespace quendal_tool {

// Exit codes of every command.
enum ExitCode { kExitOk = 0, kExitFailed = 1, kExitUsage = 2 };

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
// The command line asks for something impossible (exit code 2).
[[noreturn]] void BadUsage(const std::string& what);
// One warning line on standard error: "quendal <command>: warning: <what>".
void Warn(const std::string& command, const std::string& what);

// printf-style formatting into a std::string.
std::string Format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

}  // namespace quendal_tool

#endif  // QUENDAL_TOOLS_QUENDAL_FAILURE_H

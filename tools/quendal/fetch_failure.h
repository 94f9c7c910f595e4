// The line that says why a download of quendal get did not succeed.
#ifndef QUENDAL_TOOLS_QUENDAL_FETCH_FAILURE_H
#define QUENDAL_TOOLS_QUENDAL_FETCH_FAILURE_H

#include <string>

#include "failure.h"
#include "http_fetch.h"

namespace quendal_tool {

// "404 Not Found", or "status 599" for a status without a known reason.
std::string StatusText(unsigned int status);

// What went wrong: the exit code of its class and one line.
struct Explained {
  ExitCode code;
  std::string line;
};

// What went wrong, for a download that did not succeed: which host, which
// status, which step, with the reason the client logged. held is what the
// response file held at the start, now what it holds at the end.
Explained ExplainFailure(const FetchRequest& request, const FetchState& s, unsigned long long held,
                         unsigned long long now);

}  // namespace quendal_tool

#endif  // QUENDAL_TOOLS_QUENDAL_FETCH_FAILURE_H

// The line that says why a download of quendal get did not succeed.
#ifndef QUENDAL_TOOLS_QUENDAL_FETCH_FAILURE_H
#define QUENDAL_TOOLS_QUENDAL_FETCH_FAILURE_H

#include <string>

#include "http_fetch.h"

namespace quendal_tool {

// "404 Not Found", or "status 599" for a status without a known reason.
std::string StatusText(unsigned int status);

// One line that says what went wrong, for a download that did not succeed:
// which host, which status, which step. held is what the response file held
// at the start, now what it holds at the end.
std::string ExplainFailure(const FetchRequest& request, const FetchState& s,
                           unsigned long long held, unsigned long long now);

}  // namespace quendal_tool

#endif  // QUENDAL_TOOLS_QUENDAL_FETCH_FAILURE_H

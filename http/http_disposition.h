// The file name a Content-Disposition field offers (RFC 6266).
//
// Pure functions; any thread.
#ifndef QUENDAL_HTTP_HTTP_DISPOSITION_H
#define QUENDAL_HTTP_HTTP_DISPOSITION_H

#include <string>
#include <string_view>

namespace halvik {
namespace av {

enum eDispositionName {
  eDispositionNameOk = 0,      // name holds the offered file name, in UTF-8
  eDispositionNameNone = 1,    // no filename or filename* parameter that parses
  eDispositionNameUnsafe = 2,  // the name holds a path separator, "..", or a control byte
};

// The file name of a Content-Disposition value such as
// `attachment; filename="a.txt"; filename*=UTF-8''%e2%82%ac.txt`: the
// filename* parameter (charset UTF-8 or ISO-8859-1, percent-encoded) when it
// decodes, else the filename parameter (a token or a quoted string with its
// escapes undone). Parameter names are matched without regard to case. A
// name that could reach outside a folder is refused, never trimmed.
eDispositionName DispositionFileName(std::string_view value, std::string& name);

}  // namespace av
}  // namespace halvik

#endif  // QUENDAL_HTTP_HTTP_DISPOSITION_H

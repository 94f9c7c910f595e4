// The library's text and byte values: qd::strutf8 (UTF-8 text), qd::strutf16
// (UTF-16 text of char16_t units) and qd::stream (bytes). Conversions between
// the encodings are in encoding.h.
#ifndef QUENDAL_QDSTRING_H
#define QUENDAL_QDSTRING_H

#include "quendal/stream.h"
#include "quendal/strutf16.h"
#include "quendal/strutf8.h"

#endif  // QUENDAL_QDSTRING_H

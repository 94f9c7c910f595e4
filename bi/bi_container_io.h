// Serialized form of the typed containers: writing an entry table (nested
// containers included) and reading one back from untrusted bytes.
#ifndef QUENDAL_BI_BI_CONTAINER_IO_H
#define QUENDAL_BI_BI_CONTAINER_IO_H

#include "bi/bi_entry.h"

namespace halvik {
namespace av {
namespace bi_detail {

// Two passes over the container: the first only measures, the second
// writes into one block of exactly that size, handed to the caller (freed
// with free). 0 for null outputs, a lack of memory, nesting deeper than
// kMaxNesting or a size of 2 GiB or more.
unsigned char SerializeContainer(const EntryTable& t, bool bundle, void** data, int* size);

// Replaces t's content with the container in (data, size). Every count and
// length is checked against the bytes left before anything is allocated
// for it, and nesting deeper than kMaxNesting is refused. Empties t on
// failure.
unsigned char DeserializeContainer(EntryTable& t, bool bundle, const void* data, int size);

}  // namespace bi_detail
}  // namespace av
}  // namespace halvik

#endif  // QUENDAL_BI_BI_CONTAINER_IO_H

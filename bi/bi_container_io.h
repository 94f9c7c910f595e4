// Serialized form of the typed containers: writing an entry table (nested
// containers included) to a stream, and reading one back from untrusted
// bytes.
#ifndef QUENDAL_BI_BI_CONTAINER_IO_H
#define QUENDAL_BI_BI_CONTAINER_IO_H

#include "bi/bi_entry.h"
#include "quendal/bi_serialize.h"

namespace halvik {
namespace av {
namespace bi_detail {

// Writes magic, count and entries (keys when bundle is set). False when the
// nesting goes deeper than kMaxNesting or the size passes 2 GiB.
bool WriteContainer(bi_serialize& s, const EntryTable& t, bool bundle, int depth);

// Reads a container of the given kind into the empty table t. Every count
// and length is checked against the bytes left before anything is allocated
// for it, and nesting deeper than kMaxNesting is refused. On false the table
// may hold part of the entries; the caller clears it.
bool ReadContainer(bi_serialize_impl& s, EntryTable& t, bool bundle, int depth);

// The two-pass serialization of a whole container into one exact block.
unsigned char SerializeContainer(const EntryTable& t, bool bundle, void** data, int* size);
// Replaces t's content with the container in (data, size); empties t on
// failure.
unsigned char DeserializeContainer(EntryTable& t, bool bundle, const void* data, int size);

}  // namespace bi_detail
}  // namespace av
}  // namespace halvik

#endif  // QUENDAL_BI_BI_CONTAINER_IO_H

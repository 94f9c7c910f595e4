// Round-trip check shared by the container fuzz targets: an accepted
// container must serialize, what it serializes to must read back, and that
// must serialize to the same bytes. Aborts on any difference.
#ifndef QUENDAL_FUZZ_ROUND_TRIP_H
#define QUENDAL_FUZZ_ROUND_TRIP_H

#include <stdlib.h>
#include <string.h>

template <typename C>
void CheckRoundTrip(C* c, unsigned char (*create)(C**)) {
  void* out = nullptr;
  int n = 0;
  if (!c->serialize(&out, &n)) abort();
  C* back = nullptr;
  if (!create(&back)) abort();
  if (!back->deserialize(out, n)) abort();
  void* again = nullptr;
  int m = 0;
  if (!back->serialize(&again, &m) || m != n || memcmp(out, again, size_t(n)) != 0) abort();
  free(out);
  free(again);
  back->Release();
}

#endif  // QUENDAL_FUZZ_ROUND_TRIP_H

// bi_object: the reference-counted base of every value that the typed
// containers (bi_bundler, bi_array) can hold as an object.
//
// Ownership: construction gives the creator one reference; Release deletes
// the object at zero. Do not delete directly. The count is atomic, so
// references may be taken and given back from any thread; the containers
// themselves are used by one thread at a time.
#ifndef QUENDAL_BI_OBJECT_H
#define QUENDAL_BI_OBJECT_H

#include "quendal/export.h"
#include "quendal/refcount.h"

namespace halvik {
namespace av {

class QD_EXPORT bi_object : public CRefCountSafe {
 public:
  // 1 when name is one of the type names of the object's class ("bi_object"
  // for every object); 0 for null.
  virtual unsigned char istype(const char* name) = 0;
  // Always 0 in this library: no other interfaces are offered.
  virtual unsigned char querytype(const char* name, bi_object** out) = 0;

 protected:
  bi_object() {}
  ~bi_object() override {}
};

}  // namespace av
}  // namespace halvik

#endif  // QUENDAL_BI_OBJECT_H

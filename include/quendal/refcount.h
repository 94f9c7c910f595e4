// Intrusive reference counting for long-lived shared objects.
//
// Construction gives the creator a count of 1; AddRef adds one; Release
// removes one and deletes the object when the count reaches 0. Reference
// counted objects are released, never deleted directly.
//
// CRefCount uses a plain count: use it only for objects that one thread at
// a time touches (or whose hand-over between threads is ordered by a lock).
// CRefCountSafe uses atomic operations and may be shared between threads.
#ifndef QUENDAL_REFCOUNT_H
#define QUENDAL_REFCOUNT_H

#include "quendal/export.h"

namespace halvik {
namespace av {

// Base of reference-counted objects. Virtual slots in order: destructor,
// AddRef, Release, SafeInstance, IsValid.
class QD_EXPORT CRefCount {
 public:
  virtual ~CRefCount();

  // Adds one reference; returns the new count.
  virtual int AddRef() const;

  // Removes one reference. When it was the last one, deletes the object and
  // returns 1; otherwise returns 0.
  virtual unsigned char Release() const;

  // The object that bound calls made for this object take as their holder
  // (see scope_call.h). This object by default.
  virtual CRefCount* SafeInstance();

  // Whether the object is still usable as the target of a call. 1 by default.
  virtual unsigned char IsValid();

  // The current count (an atomic read; only a hint while others hold
  // references too).
  int GetRefCount() const;

 protected:
  // Count 1. Only a base: derive from it.
  CRefCount();
  // A copy is a new object with its own count of 1.
  CRefCount(const CRefCount&);
  // Assignment leaves both counts alone.
  CRefCount& operator=(const CRefCount&) { return *this; }

  mutable int m_nRef;
};

// Reference counting with atomic increment and decrement, for objects shared
// between threads (tasks, holders, timers, channels, sockets).
class QD_EXPORT CRefCountSafe : public CRefCount {
 public:
  ~CRefCountSafe() override;

  // Atomically adds one reference; returns the new count.
  int AddRef() const override;

  // Atomically removes one reference; deletes the object and returns 1 when
  // the count reaches 0, else returns 0.
  unsigned char Release() const override;

 protected:
  CRefCountSafe();
  CRefCountSafe(const CRefCountSafe&);
  CRefCountSafe& operator=(const CRefCountSafe&) { return *this; }
};

}  // namespace av
}  // namespace halvik

#endif  // QUENDAL_REFCOUNT_H

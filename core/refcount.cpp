// Reference counting: the plain count of CRefCount and the atomic one of
// CRefCountSafe share the same field.
#include "quendal/refcount.h"

namespace halvik {
namespace av {

CRefCount::CRefCount() : m_nRef(1) {}

CRefCount::CRefCount(const CRefCount&) : m_nRef(1) {}

CRefCount::~CRefCount() {}

int CRefCount::AddRef() const {
  return ++m_nRef;
}

unsigned char CRefCount::Release() const {
  if (m_nRef-- == 1) {
    delete this;
    return 1;
  }
  return 0;
}

CRefCount* CRefCount::SafeInstance() {
  return this;
}

unsigned char CRefCount::IsValid() {
  return 1;
}

int CRefCount::GetRefCount() const {
  return __atomic_load_n(&m_nRef, __ATOMIC_ACQUIRE);
}

CRefCountSafe::CRefCountSafe() {}

CRefCountSafe::CRefCountSafe(const CRefCountSafe& other) : CRefCount(other) {}

CRefCountSafe::~CRefCountSafe() {}

int CRefCountSafe::AddRef() const {
  return __atomic_add_fetch(&m_nRef, 1, __ATOMIC_RELAXED);
}

unsigned char CRefCountSafe::Release() const {
  // Release order for the writes made under this reference, acquire for
  // the thread that deletes.
  if (__atomic_sub_fetch(&m_nRef, 1, __ATOMIC_ACQ_REL) == 0) {
    delete this;
    return 1;
  }
  return 0;
}

}  // namespace av
}  // namespace halvik

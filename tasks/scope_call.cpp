// Bound calls: reference handling and the call itself.
#include "quendal/scope_call.h"

namespace halvik {
namespace av {

namespace {
// The task loop drops a repeating call on this result, even when the bound method itself returned
// 9.
const int kResultGone = 9;

void Ref(CRefCount* p) {
  if (p) p->AddRef();
}
void Unref(CRefCount* p) {
  if (p) p->Release();
}
}  // namespace

CScopeCall::CScopeCall()
    : m_pHolder(nullptr), m_pObject(nullptr), m_pArg(nullptr), m_pResult(nullptr) {}

CScopeCall::CScopeCall(const CScopeCall& other)
    : m_pHolder(other.m_pHolder),
      m_pObject(other.m_pObject),
      m_method(other.m_method),
      m_pArg(other.m_pArg),
      m_pResult(other.m_pResult) {
  // Only the holder and the argument are counted; m_pObject and m_pResult are copied as bare
  // pointers, so their targets must still exist when the call runs.
  Ref(m_pHolder);
  Ref(m_pArg);
}

CScopeCall::CScopeCall(CScopeCall&& other) noexcept
    : m_pHolder(other.m_pHolder),
      m_pObject(other.m_pObject),
      m_method(other.m_method),
      m_pArg(other.m_pArg),
      m_pResult(other.m_pResult) {
  // Clearing the source hands over its two references without touching the counts, and its
  // destructor then releases nothing.
  other.m_pHolder = nullptr;
  other.m_pArg = nullptr;
}

CScopeCall& CScopeCall::operator=(const CScopeCall& other) {
  if (this == &other) return *this;
  Ref(other.m_pHolder);
  Ref(other.m_pArg);
  Unref(m_pHolder);
  Unref(m_pArg);
  m_pHolder = other.m_pHolder;
  m_pObject = other.m_pObject;
  m_method = other.m_method;
  m_pArg = other.m_pArg;
  m_pResult = other.m_pResult;
  return *this;
}

CScopeCall& CScopeCall::operator=(CScopeCall&& other) noexcept {
  if (this == &other) return *this;
  CRefCount* old_holder = m_pHolder;
  CRefCount* old_arg = m_pArg;
  m_pHolder = other.m_pHolder;
  m_pObject = other.m_pObject;
  m_method = other.m_method;
  m_pArg = other.m_pArg;
  m_pResult = other.m_pResult;
  other.m_pHolder = nullptr;
  other.m_pArg = nullptr;
  // Released last: their destructors may look at this call again.
  Unref(old_holder);
  Unref(old_arg);
  return *this;
}

CScopeCall::~CScopeCall() {
  Unref(m_pHolder);
  Unref(m_pArg);
}

void CScopeCall::setArg(CRefCount* p) {
  // Referenced before the old one is released: setting the same argument again takes a count of 1
  // to 2 and back, never to 0.
  Ref(p);
  CRefCount* old = m_pArg;
  m_pArg = p;
  Unref(old);
}

void CScopeCall::setHolder(CRefCount* p) {
  Ref(p);
  CRefCount* old = m_pHolder;
  m_pHolder = p;
  Unref(old);
}

int CScopeCall::operator()() const {
  // The holder is checked before the uncounted m_pObject is used; a skipped call leaves *m_pResult
  // unwritten.
  if (!m_pHolder || !m_method.IsSet() || !m_pHolder->IsValid()) return kResultGone;
  int r = m_method.Invoke(m_pObject, m_pArg);
  if (m_pResult) *m_pResult = r;
  return r;
}

}  // namespace av
}  // namespace halvik

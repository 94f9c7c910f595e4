// CFEventPump: loop registrations whose callback is a member function of a
// reference-counted object.
#include <new>

#include "net/fevent_internal.h"

namespace halvik {
namespace av {

namespace {

// The user data of one registration: the member function and a reference to
// its object, dropped by the release callback.
struct PumpRecord {
  CFEventPump::CFECallbackWraper::Method fn;
  CRefCount* obj;
};

void PumpEvent(qdfe_eventloop_t* loop, int fd, int events, void* data) {
  PumpRecord* rec = static_cast<PumpRecord*>(data);
  // The callback may unset its own registration, which frees the record.
  CRefCount* obj = rec->obj;
  CFEventPump::CFECallbackWraper::Method fn = rec->fn;
  obj->AddRef();
  (obj->*fn)(loop, fd, events);
  obj->Release();
}

void PumpRelease(qdfe_eventloop_t* loop, int fd, void* data) {
  (void)loop;
  (void)fd;
  PumpRecord* rec = static_cast<PumpRecord*>(data);
  rec->obj->Release();
  delete rec;
}

PumpRecord* NewRecord(const CFEventPump::CFECallbackWraper& cb, CRefCount* obj) {
  if (!cb.m_pfn || !obj) return nullptr;
  PumpRecord* rec = new (std::nothrow) PumpRecord{cb.m_pfn, obj};
  if (rec) obj->AddRef();
  return rec;
}

}  // namespace

CFEventPump::CFECallbackWraper::CFECallbackWraper(Method fn, CRefCount* obj)
    : m_pfn(fn), m_pObj(obj) {
  if (m_pObj) m_pObj->AddRef();
}

CFEventPump::CFECallbackWraper::CFECallbackWraper(const CFECallbackWraper& other)
    : m_pfn(other.m_pfn), m_pObj(other.m_pObj) {
  if (m_pObj) m_pObj->AddRef();
}

CFEventPump::CFECallbackWraper& CFEventPump::CFECallbackWraper::operator=(
    const CFECallbackWraper& other) {
  if (this == &other) return *this;
  if (other.m_pObj) other.m_pObj->AddRef();
  if (m_pObj) m_pObj->Release();
  m_pfn = other.m_pfn;
  m_pObj = other.m_pObj;
  return *this;
}

CFEventPump::CFECallbackWraper::~CFECallbackWraper() {
  if (m_pObj) m_pObj->Release();
}

CFEventPump::CFEventPump() : m_pLoop(qdfe_alloc()) {}

CFEventPump::~CFEventPump() {
  // Registrations still held give their records and references back.
  qdfe_release_all(m_pLoop);
  qdfe_free(m_pLoop);
}

// The wrapper is taken by value, as the exported declaration has it.
// NOLINTNEXTLINE(performance-unnecessary-value-param)
unsigned char CFEventPump::Add(int fd, int mask, int persist, CFECallbackWraper callback,
                               CRefCount* obj) {
  PumpRecord* rec = NewRecord(callback, obj);
  if (!rec) return 0;
  if (qdfe_add(m_pLoop, fd, mask, persist, &PumpEvent, rec, &PumpRelease) != 0) {
    PumpRelease(m_pLoop, fd, rec);
    return 0;
  }
  return 1;
}

// NOLINTNEXTLINE(performance-unnecessary-value-param)
unsigned char CFEventPump::AddOnce(int fd, int mask, CFECallbackWraper callback, CRefCount* obj,
                                   unsigned int timeout_ms) {
  PumpRecord* rec = NewRecord(callback, obj);
  if (!rec) return 0;
  if (qdfe_addonce(m_pLoop, fd, mask, &PumpEvent, rec, timeout_ms, &PumpRelease) != 0) {
    PumpRelease(m_pLoop, fd, rec);
    return 0;
  }
  return 1;
}

unsigned char CFEventPump::Set(int fd, int mask) {
  return qdfe_set(m_pLoop, fd, mask) == 0;
}

unsigned char CFEventPump::Unset(int fd, int mask) {
  return qdfe_unset(m_pLoop, fd, mask) == 0;
}

}  // namespace av
}  // namespace halvik

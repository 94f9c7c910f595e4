// CQDThreadModelBase: worker thread fed through a three-slot ring.
#include "quendal/thread_model.h"

#include <string.h>

#include "quendal/log.h"

namespace halvik {
namespace av {

namespace {
const char kTag[] = "threadmodel";
// Fixed ring size. The oldest waiting block is in slot 0 and the waiting ones fill slots 0 to
// m_uFilled - 1 without gaps; each method that touches the ring relies on this.
const unsigned kSlots = 3;

// Exchanges block and tag together, so that a tag stays with its data. The bytes are not copied
// one by one through the ring; the buffers trade places.
void SwapSlots(CBIBuffer& a, unsigned long long& ta, CBIBuffer& b, unsigned long long& tb) {
  a.Swap(b);
  unsigned long long t = ta;
  ta = tb;
  tb = t;
}
}  // namespace

CQDThreadModelBase::CQDThreadModelBase(const char* name)
    : m_slots(kSlots),
      m_uFilled(0),
      m_hWake(nullptr),
      m_hThread(nullptr),
      m_uRunning(0),
      m_uStartValue(0),
      m_strName(name) {}

CQDThreadModelBase::~CQDThreadModelBase() {
  Stop();
  // After a normal Stop the event is already gone. It is still here when Start created it but the
  // thread could not be created, because Stop then returns early.
  if (m_hWake != nullptr) {
    qdevent_destory(m_hWake);
    m_hWake = nullptr;
  }
}

// Turns the ring left by one through neighbour swaps: [A, B, C] becomes [B, A, C], then [B, C, A].
// The caller holds m_lock.
void CQDThreadModelBase::_Rotate() {
  for (unsigned i = 0; i + 1 < kSlots; ++i) {
    SwapSlots(m_slots[i].block, m_slots[i].tag, m_slots[i + 1].block, m_slots[i + 1].tag);
  }
}

// Gives the slot for a new block and counts it as waiting; the caller holds m_lock. With one block
// waiting it returns 1 and m_uFilled becomes 2. With three waiting the count stays 3 and the
// oldest block is lost, so a writer never waits for the worker.
unsigned int CQDThreadModelBase::_NextWritePos() {
  if (m_uFilled < kSlots) {
    ++m_uFilled;
    return m_uFilled - 1;
  }
  _Rotate();  // the oldest waiting block moves to the last slot and is overwritten
  return kSlots - 1;
}

unsigned int CQDThreadModelBase::Start(unsigned int a, unsigned int b) {
  m_uStartValue = a;
  {
    CQDAutolock guard(m_lock);
    if (m_hWake == nullptr) {
      m_hWake = qdevent_create(0, 0);
      if (m_hWake == nullptr) return 0;
    }
  }
  if (m_hThread != nullptr) return 1;
  {
    CQDAutolock guard(m_lock);
    // Blocks stored before this point are forgotten, but their buffers stay in the slots for
    // reuse. The worker does not run yet, so m_current may be touched here.
    m_uFilled = 0;
    m_current.block.Empty();
    m_current.tag = 0;
  }
  // Set before the thread starts, so that its first wake-up sees it.
  m_uRunning.store(1);
  m_hThread = qdthread_create(&CQDThreadModelBase::Thread, this, ethread_priority_normal);
  if (m_hThread == nullptr) {
    m_uRunning.store(0);
    return 0;
  }
  qdsyslog(4, kTag, __LINE__, "Thread[%p:%s]::Start(%u, %u)", static_cast<void*>(m_hThread),
           m_strName.c_str(), a, b);
  return 1;
}

unsigned int CQDThreadModelBase::Stop() {
  if (m_hThread == nullptr) return 1;
  qdsyslog(4, kTag, __LINE__, "Thread[%p:%s]::Stop()", static_cast<void*>(m_hThread),
           m_strName.c_str());
  // Cleared before the signal, so that the worker woken by it reads 0 and leaves. A worker that is
  // busy with blocks first empties the ring, since the flag is read only after a wait.
  m_uRunning.store(0);
  {
    CQDAutolock guard(m_lock);
    if (m_hWake != nullptr) qdevent_signal(m_hWake);
  }
  if (qdthread_waitfor(m_hThread) == 0) {
    qdthread_terminate(m_hThread, -1);
  } else {
    qdthread_closehandle(m_hThread);
  }
  CQDAutolock guard(m_lock);
  // Store and ForceTimeOut test and signal the event under this same lock, so they find either a
  // live event or null.
  if (m_hWake != nullptr) qdevent_destory(m_hWake);
  m_hWake = nullptr;
  m_hThread = nullptr;
  return 1;
}

unsigned int CQDThreadModelBase::Store(const unsigned char* const* parts, const unsigned* sizes,
                                       int count, unsigned long long tag) {
  // Summed in 64 bits, so that a total beyond the 32-bit size of a block is seen and refused
  // instead of wrapping to a small one.
  unsigned long long total = 0;
  for (int i = 0; i < count; ++i) total += sizes[i];
  if (total == 0 || total > 0xFFFFFFFFu) return 0;
  CQDAutolock guard(m_lock);
  Slot& slot = m_slots[_NextWritePos()];
  unsigned char* out = slot.block.Resize(static_cast<unsigned>(total));
  if (out == nullptr) {
    // No memory: the slot holds nothing and is not counted as waiting.
    --m_uFilled;
    return 0;
  }
  for (int i = 0; i < count; ++i) {
    // An empty part may come with a null pointer, such as an empty head, and is skipped.
    if (sizes[i] > 0) memcpy(out, parts[i], sizes[i]);
    out += sizes[i];
  }
  slot.tag = tag;
  if (m_hWake != nullptr) qdevent_signal(m_hWake);
  return 1;
}

unsigned int CQDThreadModelBase::Write(void* data, unsigned int len, unsigned long long tag) {
  if (data == nullptr || len == 0) return 0;
  const unsigned char* parts[1] = {static_cast<const unsigned char*>(data)};
  unsigned sizes[1] = {len};
  return Store(parts, sizes, 1, tag);
}

unsigned int CQDThreadModelBase::Write(const CBIBuffer& body, const CBIBuffer& head,
                                       unsigned long long tag) {
  if (body.GetNativeBuf() == nullptr) return 0;
  unsigned headLen = head.GetSize();
  // The block is laid out as head length (4 bytes, lowest first), head, body. A head of 258 bytes
  // starts the block with 02 01 00 00, and its body begins at offset 262.
  unsigned char lenBytes[4] = {
      static_cast<unsigned char>(headLen), static_cast<unsigned char>(headLen >> 8),
      static_cast<unsigned char>(headLen >> 16), static_cast<unsigned char>(headLen >> 24)};
  const unsigned char* parts[3] = {lenBytes, head.GetNativeBuf(), body.GetNativeBuf()};
  unsigned sizes[3] = {4, headLen, body.GetSize()};
  return Store(parts, sizes, 3, tag);
}

unsigned int CQDThreadModelBase::ForceTimeOut() {
  CQDAutolock guard(m_lock);
  if (m_hWake != nullptr) qdevent_signal(m_hWake);
  return 1;
}

void* CQDThreadModelBase::Thread(void* self) {
  if (self != nullptr) static_cast<CQDThreadModelBase*>(self)->OnThreadBase();
  return nullptr;
}

void CQDThreadModelBase::OnThreadBase() {
  qdevent_t wake;
  {
    CQDAutolock guard(m_lock);
    wake = m_hWake;  // lives until Stop has joined this thread
  }
  for (;;) {
    // Waiting blocks are not looked at when the flag is already 0: the thread ends at once.
    if (qdevent_wait(wake) != 0 || m_uRunning.load() == 0) return;
    // One wake-up may stand for several stored blocks, so the ring is emptied before the next
    // wait.
    for (;;) {
      {
        CQDAutolock guard(m_lock);
        if (m_uFilled > 0) {
          // The current slot takes the oldest block; its old buffer goes to
          // the end of the ring for reuse.
          SwapSlots(m_current.block, m_current.tag, m_slots[0].block, m_slots[0].tag);
          --m_uFilled;
          _Rotate();
        } else {
          m_current.block.Empty();
          m_current.tag = 0;
        }
      }
      if (m_current.block.GetNativeBuf() == nullptr) break;
      // Runs without the lock, so Store can go on meanwhile. The block stays valid during the call
      // because only this thread changes m_current while it runs.
      OnThreadHandle(m_current.block.GetNativeBuf(), m_current.block.GetSize(), 0, m_current.tag);
    }
  }
}

}  // namespace av
}  // namespace halvik

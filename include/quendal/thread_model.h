// CQDThreadModelBase: a producer/consumer worker. Producers on any thread
// hand it blocks of bytes with Write; its own thread passes each block, in
// order, to the handler that the deriving class implements. At most three
// blocks wait: a fourth that arrives before the worker has caught up drops
// the oldest waiting block.
//
// Threads: Write and ForceTimeOut may be called from any thread; the handler
// runs only on the worker thread, without the lock held, so a slow handler
// never blocks producers. Start and Stop are called by the owner, not
// concurrently with each other. A started object must be stopped before it
// is destroyed: the base destructor does it, but a deriving class whose
// handler uses its own members must call Stop() in its own destructor, as
// the worker may otherwise run the handler on a half-destroyed object.
#ifndef QUENDAL_THREAD_MODEL_H
#define QUENDAL_THREAD_MODEL_H

#include <atomic>
#include <vector>

#include "quendal/bi_buf.h"
#include "quendal/event.h"
#include "quendal/export.h"
#include "quendal/lock.h"
#include "quendal/strutf8.h"
#include "quendal/thread.h"

namespace halvik {
namespace av {

class QD_EXPORT CQDThreadModelBase {
 public:
  // Keeps the name (shown in the log lines); no thread yet.
  explicit CQDThreadModelBase(const char* name);
  // Stops the worker and releases everything.
  virtual ~CQDThreadModelBase();
  CQDThreadModelBase(const CQDThreadModelBase&) = delete;
  CQDThreadModelBase& operator=(const CQDThreadModelBase&) = delete;

  // Starts the worker (a is kept as the start value; a and b are logged).
  // Returns 1, also when it already runs; 0 when the event or the thread
  // cannot be made. Waiting blocks are dropped when a new worker starts.
  unsigned int Start(unsigned int a, unsigned int b);
  // Ends the worker and waits for it; always 1. Blocks still waiting stay.
  unsigned int Stop();
  // Queues a copy of the len bytes with the tag and wakes the worker. 0 for
  // null data or len 0 (nothing is woken), else 1.
  unsigned int Write(void* data, unsigned int len, unsigned long long tag);
  // Queues one block: the head's length as 4 little-endian bytes, the head's
  // bytes, then the body's. 0 when the body holds no data.
  unsigned int Write(const CBIBuffer& body, const CBIBuffer& head, unsigned long long tag);
  // Wakes the worker; with nothing waiting no handler is called. 1.
  unsigned int ForceTimeOut();

 protected:
  // Handles one block on the worker thread. data stays valid until the call
  // returns; zero is always 0.
  virtual void OnThreadHandle(void* data, unsigned int len, unsigned int zero,
                              unsigned long long tag) = 0;

  struct Slot {
    CBIBuffer block;
    unsigned long long tag = 0;
  };

  // Moves slot 0 to the end and every other slot one place forward.
  void _Rotate();
  // The slot to write next (see Write); called under the lock.
  unsigned int _NextWritePos();
  static void* Thread(void* self);
  void OnThreadBase();

 private:
  // Copies the pieces into the next slot and wakes the worker.
  unsigned int Store(const unsigned char* const* parts, const unsigned* sizes, int count,
                     unsigned long long tag);

  CQDLock m_lock;
  std::vector<Slot> m_slots;
  Slot m_current;
  unsigned int m_uFilled;
  qdevent_t m_hWake;
  qdthread_t m_hThread;
  std::atomic<unsigned long long> m_uRunning;
  unsigned long long m_uStartValue;
  qd::strutf8 m_strName;
};

}  // namespace av
}  // namespace halvik

#endif  // QUENDAL_THREAD_MODEL_H

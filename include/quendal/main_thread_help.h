// A process-wide queue of bound calls for the host's main thread (typically
// its user-interface thread), which is not a library task: any thread posts,
// the main thread drains the queue when it chooses, first in, first out.
#ifndef QUENDAL_MAIN_THREAD_HELP_H
#define QUENDAL_MAIN_THREAD_HELP_H

#include "quendal/export.h"
#include "quendal/scope_call.h"

namespace halvik {
namespace av {

// Virtual slots in order: Init, RunPendingCalls, GetMainThreadId, PostCall.
class QD_EXPORT MainThreadHelp {
 public:
  // The one instance, created on first use. Call it first from one thread
  // (usually with Init on the main thread). At process exit the calls still
  // queued are released without running.
  static MainThreadHelp* GetInstance();

  // On the first call records the calling thread as the main thread; later
  // calls change nothing. Returns 1.
  virtual unsigned char Init() = 0;

  // Runs queued calls, oldest first, on the calling thread (meant to be the
  // main thread; not checked), until the queue is empty: calls posted
  // meanwhile, also by the calls themselves, run in the same call. No lock is
  // held while a call runs.
  virtual void RunPendingCalls() = 0;

  // The thread id recorded by Init, 0 before.
  virtual unsigned int GetMainThreadId() = 0;

  // Queues a copy of call (holder and argument referenced). Returns 1. Any
  // thread.
  virtual unsigned char PostCall(const CScopeCall& call) = 0;

 protected:
  MainThreadHelp() {}
  ~MainThreadHelp() {}
  MainThreadHelp(const MainThreadHelp&) = delete;
  MainThreadHelp& operator=(const MainThreadHelp&) = delete;
};

}  // namespace av
}  // namespace halvik

#endif  // QUENDAL_MAIN_THREAD_HELP_H

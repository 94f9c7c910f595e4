// The one implementation of MainThreadHelp.
#ifndef QUENDAL_TASKS_MAIN_THREAD_HELP_IMPL_H
#define QUENDAL_TASKS_MAIN_THREAD_HELP_IMPL_H

#include <atomic>
#include <deque>

#include "quendal/lock.h"
#include "quendal/main_thread_help.h"

namespace halvik {
namespace av {

class MainThreadHelpImpl : public MainThreadHelp, public CQDLock {
 public:
  MainThreadHelpImpl();
  ~MainThreadHelpImpl();

  unsigned char Init() override;
  void RunPendingCalls() override;
  unsigned int GetMainThreadId() override;
  unsigned char PostCall(const CScopeCall& call) override;

 private:
  std::atomic<unsigned int> m_dwMainThreadId;
  int m_nPending;                  // guarded by the lock
  std::deque<CScopeCall> m_calls;  // oldest at the front; guarded by the lock
  std::atomic<unsigned char> m_bInited;
};

}  // namespace av
}  // namespace halvik

#endif  // QUENDAL_TASKS_MAIN_THREAD_HELP_IMPL_H

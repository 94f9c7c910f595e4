// The main-thread bridge: a locked first-in, first-out queue of calls.
#include "quendal/thread.h"
#include "tasks/main_thread_help_impl.h"

namespace halvik {
namespace av {

MainThreadHelp* MainThreadHelp::GetInstance() {
  static MainThreadHelpImpl instance;
  return &instance;
}

MainThreadHelpImpl::MainThreadHelpImpl() : m_dwMainThreadId(0), m_nPending(0), m_bInited(0) {}

MainThreadHelpImpl::~MainThreadHelpImpl() {
  // Process exit: drop what is left without running it.
  std::deque<CScopeCall> left;
  Lock();
  left.swap(m_calls);
  m_nPending = 0;
  Unlock();
}

unsigned char MainThreadHelpImpl::Init() {
  unsigned char expected = 0;
  if (m_bInited.compare_exchange_strong(expected, 1)) m_dwMainThreadId.store(qdthread_selfid());
  return 1;
}

unsigned int MainThreadHelpImpl::GetMainThreadId() {
  return m_dwMainThreadId.load();
}

unsigned char MainThreadHelpImpl::PostCall(const CScopeCall& call) {
  CScopeCall copy(call);  // references taken outside the lock
  CQDAutolock lock(*this);
  m_calls.push_back(std::move(copy));
  ++m_nPending;
  return 1;
}

void MainThreadHelpImpl::RunPendingCalls() {
  for (;;) {
    CScopeCall call;
    {
      CQDAutolock lock(*this);
      if (m_nPending <= 0) return;
      call = std::move(m_calls.front());
      m_calls.pop_front();
      --m_nPending;
    }
    call();
    // The copy is released here, outside the lock.
  }
}

}  // namespace av
}  // namespace halvik

// Proxied calls: the proxy runs a record only while its host lives.
#include "quendal/asyn_call.h"

#include <new>

#include "quendal/log.h"

namespace halvik {
namespace av {

CAsynCallArg::~CAsynCallArg() {
  delete m_pRecord;
}

CAsynCall::CAsynCall() : m_pProxy(new CAsynCallProxy) {
  m_pProxy->SetHost(this);
}

CAsynCall::~CAsynCall() {
  m_pProxy->SetHost(nullptr);
  m_pProxy->Release();
  m_pProxy = nullptr;
}

unsigned int CAsynCall::PostAsynCall(CQDTaskBase* task, qd_task_call_base* record) {
  CAsynCallArg* arg = new (std::nothrow) CAsynCallArg(record);
  if (!arg) {
    delete record;
    return 0;
  }
  CScopeCall call;
  call.setHolder(m_pProxy);
  call.setMethod<CAsynCallProxy, CAsynCallArg>(m_pProxy, &CAsynCallProxy::AsynCall);
  call.m_pArg = arg;  // its one reference moves into the queue
  return CQDTaskBase::PushTask(task, std::move(call));
}

int CAsynCallProxy::AsynCall(CAsynCallArg* arg) {
  if (!arg) return 0;
  qd_task_call_base* record = arg->m_pRecord;
  arg->m_pRecord = nullptr;
  if (record && GetHost() && record->m_pfnThunk) record->m_pfnThunk(record);
  delete record;
  return 0;
}

}  // namespace av
}  // namespace halvik

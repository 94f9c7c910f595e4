// Cross-thread method records: the record base, its carrier and the post.
#include "quendal/task_call.h"

#include <new>

#include "quendal/event.h"
#include "quendal/log.h"

namespace halvik {
namespace av {

namespace {
const char kTag[] = "task";
}

qd_task_call_base::~qd_task_call_base() {}

tagCallTaskArg::~tagCallTaskArg() {
  delete m_pRecord;
}

int tagCallTaskArg::Run() {
  qd_task_call_base* record = m_pRecord;
  if (!record) return 0;
  if (record->m_pfnThunk) record->m_pfnThunk(record);
  if (record->m_pDoneEvent) record->m_pDoneEvent->Post();
  return 0;
}

unsigned int qd_task_call_push(CQDTaskBase* task, CRefCount* holder, void* object,
                               const CScopeMethod& dispatch, qd_task_call_base* record) {
  if (!record) return 0;
  const char* name = record->m_szMethod ? record->m_szMethod : "";
  tagCallTaskArg* arg = new (std::nothrow) tagCallTaskArg(record);
  if (!arg) {
    delete record;
    qdsyslog(1, kTag, __LINE__, "task call %s dropped: out of memory", name);
    return 0;
  }
  CScopeCall call;
  call.setHolder(holder);
  call.m_pObject = object;
  call.m_method = dispatch;
  call.m_pArg = arg;  // the new argument's reference moves into the queue
  // The name is static text (the method's name), so it outlives the
  // record that a refused push frees.
  unsigned int id = CQDTaskBase::PushTask(task, std::move(call));
  if (id == 0) qdsyslog(1, kTag, __LINE__, "task call %s dropped: the task refused it", name);
  return id;
}

}  // namespace av
}  // namespace halvik

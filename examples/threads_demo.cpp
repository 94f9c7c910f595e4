// Threads, locks and events: three named worker threads share a counter
// under a mutex, read a table under a reader/writer lock, and report to the
// main thread through events; the log goes to the terminal. Ends by itself
// after about a second and exits 0.
#include <quendal/quendal.h>
#include <stdio.h>

using halvik::av::CQDAutolock;
using halvik::av::CQDEvent;
using halvik::av::CQDLock;

namespace {

int PrintLine(int, const char*, int, const char* text, int) {
  printf("%s\n", text);
  fflush(stdout);
  return 0;
}

struct Shared {
  CQDLock counter_lock;  // guards counter
  long counter = 0;
  qdlock_t plain_lock;  // guards table_writes
  int table_writes = 0;
  qdrwlock_t table_lock = nullptr;  // guards table
  int table[4] = {0, 0, 0, 0};
  CQDEvent ready;            // a worker has started (auto reset)
  CQDEvent go{true, false};  // the main thread lets them run (manual reset)
};

struct Worker {
  const char* name;
  Shared* shared;
  long rounds = 0;
};

void* WorkerMain(void* arg) {
  Worker* w = static_cast<Worker*>(arg);
  Shared* s = w->shared;
  qdthread_setname(w->name);
  qdsyslog(3, "demo", __LINE__, "started, waiting for go");
  s->ready.Post();
  s->go.Wait(-1);
  while (!qdthread_signaled()) {
    {
      CQDAutolock guard(s->counter_lock);
      ++s->counter;
    }
    qdrwlock_rdlock(s->table_lock);
    int sum = s->table[0] + s->table[1] + s->table[2] + s->table[3];
    qdrwlock_unlock(s->table_lock);
    if (++w->rounds % 50 == 0) {
      qdrwlock_wrlock(s->table_lock);
      s->table[w->rounds / 50 % 4] += 1;
      qdrwlock_unlock(s->table_lock);
      qdlock_lock(&s->plain_lock);
      ++s->table_writes;
      qdlock_unlock(&s->plain_lock);
    }
    if (w->rounds % 200 == 0)
      qdsyslog(4, "demo", __LINE__, "round %ld, table sum %d", w->rounds, sum);
    qd_msleep(1);
  }
  qdsyslog(3, "demo", __LINE__, "stop request seen after %ld rounds", w->rounds);
  return nullptr;
}

}  // namespace

int main() {
  if (syslog_hook(&PrintLine) != 0) return 1;
  qdthread_setname("main");
  Shared shared;
  qdlock_init(&shared.plain_lock);
  shared.table_lock = qdrwlock_alloc();
  if (!shared.table_lock) return 1;

  Worker workers[] = {{"worker-a", &shared}, {"worker-b", &shared}, {"worker-c", &shared}};
  qdthread_t threads[3] = {nullptr, nullptr, nullptr};
  for (int i = 0; i < 3; ++i) {
    threads[i] = qdthread_create(WorkerMain, &workers[i], ethread_priority_normal);
    if (!threads[i]) return 1;
    if (!shared.ready.Wait(5000)) return 1;  // handshake: the worker is up
  }
  qdsyslog(3, "demo", __LINE__, "all workers up at tick %llu, go", qd_gettickcount());
  shared.go.Post();
  qd_msleep(1000);

  int failures = 0;
  for (qdthread_t t : threads) failures += qdthread_terminate(t, 2000) != 0;
  long rounds = workers[0].rounds + workers[1].rounds + workers[2].rounds;
  qdsyslog(3, "demo", __LINE__, "counter %ld, rounds %ld, table writes %d", shared.counter, rounds,
           shared.table_writes);
  bool ok = failures == 0 && shared.counter == rounds && rounds > 0;
  qdrwlock_destroy(shared.table_lock);
  qdlock_destroy(&shared.plain_lock);
  printf("threads_demo: %s\n", ok ? "ok" : "FAILED");
  return ok ? 0 : 1;
}

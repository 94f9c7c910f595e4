// The peers of the task benchmarks, each wrapped as "a loop thread that runs
// posted no-argument functions": Quendal's task, an Asio io_context with one
// thread in run(), and a libuv loop woken by uv_async_send with a locked
// queue of functions (libuv's own way to hand work to its loop thread).
#ifndef QUENDAL_BENCH_TASKS_PEERS_H
#define QUENDAL_BENCH_TASKS_PEERS_H

#include <quendal/quendal.h>
#include <time.h>
#include <uv.h>

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace bench {

inline uint64_t NowNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

// A one-shot latch.
class Latch {
 public:
  void Open() {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_open = true;
    }
    m_cv.notify_all();
  }
  void Wait() {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_cv.wait(lock, [this] { return m_open; });
    m_open = false;
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_cv;
  bool m_open = false;
};

// ---- Quendal ----

// A call target whose method runs a plain function pointer with a context:
// no allocation per post (the call is copied into the task's queue).
class QdFn : public halvik::av::CRefCountSafe {
 public:
  typedef void (*Fn)(void*);
  QdFn(Fn fn, void* ctx) : m_fn(fn), m_ctx(ctx) {}
  int Run(halvik::av::CRefCount*) {
    m_fn(m_ctx);
    return 0;
  }

 private:
  Fn m_fn;
  void* m_ctx;
};

class QdLoop {
 public:
  QdLoop() : m_task(halvik::av::QDTaskCreate("bench", 1000, ethread_priority_normal)) {
    m_task->Start();
  }
  ~QdLoop() {
    m_task->Stop();
    m_task->Release();
  }
  // A reusable call running fn(ctx) on the task.
  static halvik::av::CScopeCall Bind(QdFn::Fn fn, void* ctx) {
    QdFn* target = new QdFn(fn, ctx);
    halvik::av::CScopeCall call =
        halvik::av::CScopeCall::Make<QdFn, halvik::av::CRefCount>(target, target, &QdFn::Run);
    target->Release();
    return call;
  }
  void Post(const halvik::av::CScopeCall& call) { halvik::av::CQDTaskBase::PushTask(m_task, call); }
  halvik::av::CQDTaskBase* task() { return m_task; }

 private:
  halvik::av::CQDTaskBase* m_task;
};

// ---- Asio ----

class AsioLoop {
 public:
  AsioLoop() : m_work(boost::asio::make_work_guard(m_io)), m_thread([this] { m_io.run(); }) {}
  ~AsioLoop() {
    m_work.reset();
    m_io.stop();
    m_thread.join();
  }
  boost::asio::io_context& io() { return m_io; }

 private:
  boost::asio::io_context m_io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> m_work;
  std::thread m_thread;
};

// ---- libuv ----

class UvLoop {
 public:
  typedef void (*Fn)(void*);
  UvLoop() {
    uv_loop_init(&m_loop);
    m_async.data = this;
    uv_async_init(&m_loop, &m_async, &UvLoop::OnAsync);
    m_stop.data = this;
    uv_async_init(&m_loop, &m_stop, &UvLoop::OnStop);
    m_thread = std::thread([this] { uv_run(&m_loop, UV_RUN_DEFAULT); });
  }
  ~UvLoop() {
    uv_async_send(&m_stop);
    m_thread.join();
    uv_loop_close(&m_loop);
  }
  // Queues fn(ctx) and wakes the loop.
  void Post(Fn fn, void* ctx) {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_queue.push_back(Item{fn, ctx});
    }
    uv_async_send(&m_async);
  }
  uv_loop_t* loop() { return &m_loop; }

 private:
  struct Item {
    Fn fn;
    void* ctx;
  };
  static void OnAsync(uv_async_t* h) {
    UvLoop* self = static_cast<UvLoop*>(h->data);
    {
      std::lock_guard<std::mutex> lock(self->m_mutex);
      self->m_running.swap(self->m_queue);
    }
    for (const Item& item : self->m_running) item.fn(item.ctx);
    self->m_running.clear();
  }
  static void OnStop(uv_async_t* h) {
    UvLoop* self = static_cast<UvLoop*>(h->data);
    uv_close(reinterpret_cast<uv_handle_t*>(&self->m_async), nullptr);
    uv_close(reinterpret_cast<uv_handle_t*>(&self->m_stop), nullptr);
  }

  uv_loop_t m_loop;
  uv_async_t m_async;
  uv_async_t m_stop;
  std::mutex m_mutex;
  std::vector<Item> m_queue;
  std::vector<Item> m_running;
  std::thread m_thread;
};

}  // namespace bench

#endif  // QUENDAL_BENCH_TASKS_PEERS_H

// qdfe_*: the readiness loop. A sorted table of at most 64 registrations,
// polled with poll(2).
#include <errno.h>
#include <poll.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "core/monotonic_clock.h"
#include "net/fevent_internal.h"
#include "quendal/log.h"

namespace {

const char kTag[] = "fevent";
const int kMaxRegistrations = 64;

struct Registration {
  int fd;
  int mask;     // interest still wanted
  int persist;  // bits that stay after they fired
  qdfe_event_proc proc;
  qdfe_release_proc release;
  void* data;
  uint64_t deadline_us;  // monotonic; 0 = none
  uint64_t serial;       // tells a registration from a later one on the same handle
};

}  // namespace

// What the last idle wait saw: the handles it found ready, in handle order.
struct Waited {
  int fd;
  short revents;
  uint64_t serial;
};

struct qdfe_eventloop {
  int count;
  uint64_t next_serial;
  Registration regs[kMaxRegistrations];  // sorted by fd, ascending
  // Results of the last qdfe_wait, until dispatched or superseded by a poll.
  bool waited_valid;
  int waited_count;
  Waited waited[kMaxRegistrations];
};

namespace {

// Index of `fd`, or -(insertion point) - 1.
int Find(const qdfe_eventloop* loop, int fd) {
  int lo = 0, hi = loop->count - 1;
  while (lo <= hi) {
    int mid = lo + (hi - lo) / 2;
    int v = loop->regs[mid].fd;
    if (v == fd) return mid;
    if (v < fd)
      lo = mid + 1;
    else
      hi = mid - 1;
  }
  return -lo - 1;
}

void RemoveAt(qdfe_eventloop* loop, int i) {
  memmove(&loop->regs[i], &loop->regs[i + 1],
          sizeof(Registration) * static_cast<size_t>(loop->count - i - 1));
  --loop->count;
}

int Fail(int code, const char* text) {
  if (text) qdsyslog(1, kTag, __LINE__, "%s", text);
  errno = code;
  return code;
}

int AddRegistration(qdfe_eventloop* loop, int fd, int mask, int persist, qdfe_event_proc proc,
                    void* data, qdfe_release_proc release, uint64_t deadline_us,
                    const char* illegal) {
  if (!loop || mask == 0 || !proc || fd < 0) return Fail(EINVAL, illegal);
  int pos = Find(loop, fd);
  if (pos >= 0) return Fail(EEXIST, "file aready existed!");
  if (loop->count >= kMaxRegistrations) return Fail(ENOMEM, "out of memory!");
  pos = -pos - 1;
  memmove(&loop->regs[pos + 1], &loop->regs[pos],
          sizeof(Registration) * static_cast<size_t>(loop->count - pos));
  Registration& r = loop->regs[pos];
  r.fd = fd;
  r.mask = mask;
  r.persist = persist;
  r.proc = proc;
  r.release = release;
  r.data = data;
  r.deadline_us = deadline_us;
  r.serial = ++loop->next_serial;
  ++loop->count;
  return 0;
}

// One entry of a dispatch: the registration as it was when its events were
// collected, and the bits that fired.
struct Fired {
  Registration copy;
  int bits;
};

// Earliest deadline, 0 when none.
uint64_t EarliestDeadline(const qdfe_eventloop* loop) {
  uint64_t best = 0;
  for (int i = 0; i < loop->count; ++i) {
    uint64_t d = loop->regs[i].deadline_us;
    if (d && (!best || d < best)) best = d;
  }
  return best;
}

// Fills `fds` with one entry per registration (a null loop has none), in
// table order, plus `extra_fd` for reading as the last entry when not -1.
// Returns the number of entries.
int FillPollTable(const qdfe_eventloop* loop, struct pollfd* fds, int extra_fd) {
  int n = loop ? loop->count : 0;
  for (int i = 0; i < n; ++i) {
    const Registration& r = loop->regs[i];
    fds[i].fd = r.fd;
    fds[i].events = 0;
    if (r.mask & QDSOCKET_EVENT_READ) fds[i].events |= POLLIN;
    if (r.mask & QDSOCKET_EVENT_WRITE) fds[i].events |= POLLOUT;
    fds[i].revents = 0;
  }
  if (extra_fd != -1) {
    fds[n].fd = extra_fd;
    fds[n].events = POLLIN;
    fds[n].revents = 0;
    ++n;
  }
  return n;
}

// Polls the table; returns poll's result (EINTR retried).
int PollTable(const qdfe_eventloop* loop, struct pollfd* fds, int timeout_ms) {
  int n = FillPollTable(loop, fds, -1);
  for (;;) {
    int r = poll(fds, static_cast<nfds_t>(n), timeout_ms);
    if (r >= 0 || errno != EINTR) return r;
  }
}

int Dispatch(qdfe_eventloop* loop, Fired* list, int n) {
  for (int k = 0; k < n; ++k) {
    const Registration& copy = list[k].copy;
    int i = Find(loop, copy.fd);
    // Gone, or the handle now belongs to a newer registration: skip.
    if (i < 0 || loop->regs[i].serial != copy.serial) continue;
    Registration& live = loop->regs[i];
    int fired = list[k].bits;
    int report = fired & (QDSOCKET_EVENT_TIMEOUT | QDSOCKET_EVENT_EXCEPT);
    report |= fired & live.mask & (QDSOCKET_EVENT_READ | QDSOCKET_EVENT_WRITE);
    if (fired & (QDSOCKET_EVENT_TIMEOUT | QDSOCKET_EVENT_EXCEPT))
      live.mask = 0;
    else
      live.mask &= ~(report & ~live.persist);

    copy.proc(loop, copy.fd, report, copy.data);

    i = Find(loop, copy.fd);
    if (i >= 0 && loop->regs[i].serial == copy.serial && loop->regs[i].mask == 0) {
      RemoveAt(loop, i);
      if (copy.release) copy.release(loop, copy.fd, copy.data);
    }
  }
  return n;
}

}  // namespace

QD_BEGIN_EXTERN_C

qdfe_eventloop_t* qdfe_alloc(void) {
  qdfe_eventloop* loop = static_cast<qdfe_eventloop*>(calloc(1, sizeof(qdfe_eventloop)));
  return loop;
}

void qdfe_free(qdfe_eventloop_t* loop) {
  free(loop);
}

qdfe_eventloop_t* qdfe_clearup(qdfe_eventloop_t* loop) {
  if (loop) {
    loop->count = 0;
    loop->waited_valid = false;
  }
  return loop;
}

int qdfe_fdsize(qdfe_eventloop_t* loop) {
  return loop ? loop->count : 0;
}

int qdfe_is_added(qdfe_eventloop_t* loop, int fd) {
  return loop && Find(loop, fd) >= 0 ? 1 : 0;
}

int qdfe_add(qdfe_eventloop_t* loop, int fd, int mask, int persist, qdfe_event_proc proc,
             void* data, qdfe_release_proc release) {
  return AddRegistration(loop, fd, mask, persist, proc, data, release, 0, "add illegal argument!");
}

int qdfe_addonce(qdfe_eventloop_t* loop, int fd, int mask, qdfe_event_proc proc, void* data,
                 unsigned int timeout_ms, qdfe_release_proc release) {
  uint64_t deadline =
      timeout_ms ? qd_monotonic_us() + static_cast<uint64_t>(timeout_ms) * 1000u : 0;
  return AddRegistration(loop, fd, mask, 0, proc, data, release, deadline,
                         "addonce illegal argument!");
}

int qdfe_set(qdfe_eventloop_t* loop, int fd, int mask) {
  int i = loop ? Find(loop, fd) : -1;
  if (i < 0) return Fail(EBADF, "file not found!");
  loop->regs[i].mask |= mask;
  return 0;
}

int qdfe_unset(qdfe_eventloop_t* loop, int fd, int mask) {
  int i = loop ? Find(loop, fd) : -1;
  if (i < 0) return Fail(EBADF, nullptr);
  Registration& r = loop->regs[i];
  r.mask &= ~mask;
  if (r.mask == 0) {
    Registration gone = r;
    RemoveAt(loop, i);
    if (gone.release) gone.release(loop, fd, gone.data);
  }
  return 0;
}

int qdfe_loop(qdfe_eventloop_t* loop) {
  return qdfe_loop_timeout(loop, 1);
}

QD_END_EXTERN_C

namespace {

// Turns poll results (`revents[i]` for the registration at index i) and the
// deadlines into a dispatch, and runs it.
int CollectAndDispatch(qdfe_eventloop* loop, const short* revents) {
  const uint64_t now = qd_monotonic_us();
  Fired list[kMaxRegistrations];
  int n = 0;
  for (int i = 0; i < loop->count; ++i) {
    const Registration& reg = loop->regs[i];
    int bits = 0;
    short re = revents[i];
    if ((reg.mask & QDSOCKET_EVENT_READ) && (re & POLLIN)) bits |= QDSOCKET_EVENT_READ;
    if ((reg.mask & QDSOCKET_EVENT_WRITE) && (re & POLLOUT)) bits |= QDSOCKET_EVENT_WRITE;
    if (re & (POLLERR | POLLHUP | POLLNVAL)) bits |= QDSOCKET_EVENT_EXCEPT;
    if (bits == 0 && reg.deadline_us && now >= reg.deadline_us) bits = QDSOCKET_EVENT_TIMEOUT;
    if (bits) {
      list[n].copy = reg;
      list[n].bits = bits;
      ++n;
    }
  }
  if (n == 0) return 0;
  return Dispatch(loop, list, n);
}

}  // namespace

int qdfe_loop_timeout(qdfe_eventloop_t* loop, int timeout_ms) {
  if (!loop) return 0;
  loop->waited_valid = false;  // this poll is newer
  if (loop->count == 0) return 0;
  struct pollfd fds[kMaxRegistrations];
  int r = PollTable(loop, fds, timeout_ms);
  if (r < 0) {
    // poll reports bad handles per entry (POLLNVAL); a failing call means a
    // resource shortage: back off briefly instead of spinning.
    struct timespec ts = {0, 10 * 1000 * 1000};
    nanosleep(&ts, nullptr);
    return 0;
  }
  short revents[kMaxRegistrations];
  for (int i = 0; i < loop->count; ++i) revents[i] = r > 0 ? fds[i].revents : 0;
  return CollectAndDispatch(loop, revents);
}

int qdfe_dispatch_waited(qdfe_eventloop_t* loop) {
  if (!loop || !loop->waited_valid) return -1;
  loop->waited_valid = false;
  if (loop->count == 0) return 0;
  // Match the saved results to the live table (both in handle order); a
  // registration made since the wait, or a handle registered anew, has none.
  short revents[kMaxRegistrations];
  int k = 0;
  for (int i = 0; i < loop->count; ++i) {
    const Registration& reg = loop->regs[i];
    while (k < loop->waited_count && loop->waited[k].fd < reg.fd) ++k;
    bool same = k < loop->waited_count && loop->waited[k].fd == reg.fd &&
                loop->waited[k].serial == reg.serial;
    revents[i] = same ? loop->waited[k].revents : 0;
  }
  return CollectAndDispatch(loop, revents);
}

void qdfe_forget_waited(qdfe_eventloop_t* loop) {
  if (loop) loop->waited_valid = false;
}

int qdfe_wait(qdfe_eventloop_t* loop, int wake_fd, int64_t timeout_us) {
  int count = loop ? loop->count : 0;
  if (count > 0) {
    uint64_t deadline = EarliestDeadline(loop);
    if (deadline) {
      // A deadline already reached still gets a look at the sockets (a poll
      // that does not block), so that what this wait saw covers both.
      uint64_t now = qd_monotonic_us();
      uint64_t left = now >= deadline ? 0 : deadline - now;
      if (timeout_us < 0 || left < static_cast<uint64_t>(timeout_us))
        timeout_us = static_cast<int64_t>(left);
    }
  }
  struct pollfd fds[kMaxRegistrations + 1];
  int n = FillPollTable(loop, fds, wake_fd);
  struct timespec ts;
  struct timespec* tsp = nullptr;
  if (timeout_us >= 0) {
    ts.tv_sec = static_cast<time_t>(timeout_us / 1000000);
    ts.tv_nsec = static_cast<long>((timeout_us % 1000000) * 1000);
    tsp = &ts;
  }
  if (loop) loop->waited_valid = false;
  int r = ppoll(fds, static_cast<nfds_t>(n), tsp, nullptr);
  if (r < 0) return 0;  // EINTR or a shortage: the caller looks again
  int result = 0;
  if (loop) {
    loop->waited_count = 0;
    loop->waited_valid = true;
  }
  if (r > 0) {
    for (int i = 0; i < count; ++i) {
      if (!fds[i].revents) continue;
      result |= 1;
      Waited& w = loop->waited[loop->waited_count++];
      w.fd = loop->regs[i].fd;
      w.revents = fds[i].revents;
      w.serial = loop->regs[i].serial;
    }
    if (wake_fd != -1 && fds[n - 1].revents) result |= 2;
  }
  if (!(result & 1) && count > 0) {
    uint64_t deadline = EarliestDeadline(loop);
    if (deadline && qd_monotonic_us() >= deadline) result |= 1;
  }
  return result;
}

void qdfe_release_all(qdfe_eventloop_t* loop) {
  while (loop && loop->count > 0) {
    Registration gone = loop->regs[loop->count - 1];
    --loop->count;
    if (gone.release) gone.release(loop, gone.fd, gone.data);
  }
}

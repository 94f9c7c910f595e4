// qdfe_*: the readiness loop on epoll(7). The table grows with its
// registrations; each wake costs work in proportion to the handles that are
// ready, not to the handles registered.
//
// Registrations live in a dense array with an index by handle. The kernel's
// copy of each interest is brought up to date lazily, just before the next
// wait, so that a one-shot write bit that fires and is set again within one
// dispatch costs no system call. Write interest the kernel does not have yet
// is first checked with one poll(2) over those handles: a socket that can
// take more (the usual case) is reported at once, and only one that cannot
// is added to the kernel's set; an owner whose send just took everything
// may say so (qdfe_note_writable), which answers the check of that dispatch
// without the poll. A registration that asks for writing again
// while its writable event is dispatched (a stream that keeps sending)
// keeps its write interest in the kernel's set instead, until it stops. Every kernel event carries
// the handle and the low half of the registration's serial number, so that an event of a
// registration removed since (and perhaps replaced under the same number) is
// dropped.
//
// Handles epoll cannot watch keep the rules of poll(2): one that is not open
// (or whose file was closed behind the loop's back) reports the exception
// bit; a file that is always ready (a regular file) reports its interest on
// every poll. A handle closed while registered leaves the kernel's set
// silently; a check of the whole table (one poll(2) call, at most once a
// second, only when a wait found nothing ready) finds it and reports it.
#include <errno.h>
#include <poll.h>
#include <stdint.h>
#include <string.h>
#include <sys/epoll.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <new>
#include <set>
#include <unordered_map>
#include <vector>

#include "core/monotonic_clock.h"
#include "net/fevent_internal.h"
#include "quendal/log.h"

namespace {

const char kTag[] = "fevent";
// Kernel events taken per wait; more ready handles are served by the next one.
const size_t kMaxEventsPerWait = 1024;
// Handles below this are indexed by a plain array; larger ones (never open
// under the system's default limit) by a hash map.
const int kDirectIndexLimit = 1 << 20;
// The user data of the wake-up handle's kernel registration.
const uint64_t kWakeTag = UINT64_MAX;
// The least spacing of two checks for handles closed while registered.
const uint64_t kSweepSpacingUs = 1000000;

enum class Watch : unsigned char {
  kKernel,      // in the epoll set
  kBad,         // not open: reports the exception bit
  kAlwaysReady  // a file epoll refuses (regular file): always readable and writable
};

struct Registration {
  int fd;
  int mask;     // interest still wanted
  int persist;  // bits that stay after they fired
  qdfe_event_proc proc;
  qdfe_release_proc release;
  void* data;
  uint64_t deadline_us;  // monotonic; 0 = none
  uint64_t serial;       // tells a registration from a later one on the same handle
  uint64_t fired_round;  // the collection that last gave it an event
  size_t fired_index;    // its entry in that collection
  uint32_t kernel_events;
  Watch watch;
  bool queued;    // waiting in the loop's list of kernel updates
  bool keep_out;  // write interest goes to the kernel, not to the write check
  // The owner saw the handle take more in this collection's dispatch (a
  // send that took all it was given): its write check needs no poll.
  bool writable_seen;
  uint64_t writable_round;
};

struct DeadlineKey {
  uint64_t due_us;
  uint64_t serial;
  int fd;
  bool operator<(const DeadlineKey& o) const {
    return due_us != o.due_us ? due_us < o.due_us : serial < o.serial;
  }
};

// One entry of a dispatch: what the registration was when its events were
// collected, and the bits that fired.
struct Fired {
  int fd;
  int bits;
  uint64_t serial;
  qdfe_event_proc proc;
  qdfe_release_proc release;
  void* data;
};

// A handle and the serial of the registration it was noted for.
struct Noted {
  int fd;
  uint64_t serial;
};

// What the write check found for a registration (poll(2) bits).
struct Probed {
  int fd;
  uint64_t serial;
  short revents;
};

std::atomic<bool> g_no_pwait2{false};

}  // namespace

struct qdfe_eventloop {
  int epfd = -1;
  uint64_t next_serial = 0;
  uint64_t round = 0;
  std::vector<Registration> regs;
  std::vector<int32_t> index;                  // handle -> position in regs, -1 for none
  std::unordered_map<int, int32_t> far_index;  // handles >= kDirectIndexLimit
  std::vector<Noted> queued;                   // interests to bring to the kernel
  std::vector<Noted> probe;  // write interest to check before the kernel hears of it
  std::vector<pollfd> probe_fds;
  std::vector<Probed> probed;    // what the last check found ready, for the next collection
  std::vector<Noted> unwatched;  // registrations outside the epoll set
  std::set<DeadlineKey> deadlines;
  std::vector<epoll_event> events;  // the last wait's results
  int event_count = 0;
  bool waited_valid = false;  // events hold an idle wait's results, not yet dispatched
  std::vector<Fired> fired;
  std::vector<pollfd> sweep;
  uint64_t last_sweep_us = 0;
  bool kernel_skipped = false;  // the last poll served write-check results alone
  int wake_fd = -1;             // the wake-up handle in the epoll set, -1 for none
};

namespace {

int Fail(int code, const char* text) {
  if (text) qdsyslog(1, kTag, __LINE__, "%s", text);
  errno = code;
  return code;
}

int FarPosOf(const qdfe_eventloop* loop, int fd) {
  if (fd < kDirectIndexLimit) return -1;
  auto it = loop->far_index.find(fd);
  return it == loop->far_index.end() ? -1 : it->second;
}

// Looked up for every event: the plain array inline, the rest apart.
inline int PosOf(const qdfe_eventloop* loop, int fd) {
  if (static_cast<unsigned>(fd) < loop->index.size()) return loop->index[static_cast<size_t>(fd)];
  return fd < 0 ? -1 : FarPosOf(loop, fd);
}

Registration* Lookup(qdfe_eventloop* loop, int fd) {
  int pos = PosOf(loop, fd);
  return pos < 0 ? nullptr : &loop->regs[static_cast<size_t>(pos)];
}

// The live registration an event or note was made for, or null when it is gone.
Registration* LookupSerial(qdfe_eventloop* loop, int fd, uint64_t serial) {
  Registration* r = Lookup(loop, fd);
  return r && r->serial == serial ? r : nullptr;
}

// Grows `v` geometrically to hold at least `n` elements. May throw
// std::bad_alloc.
template <class T>
void EnsureRoom(std::vector<T>* v, size_t n) {
  if (v->capacity() < n) v->reserve(std::max(n, 2 * v->capacity()));
}

// May throw std::bad_alloc (only for a handle not seen before).
void SetPos(qdfe_eventloop* loop, int fd, int32_t pos) {
  if (fd < kDirectIndexLimit) {
    size_t i = static_cast<size_t>(fd);
    if (i >= loop->index.size()) {
      size_t n = std::max<size_t>(64, loop->index.size());
      while (n <= i) n *= 2;
      loop->index.resize(std::min<size_t>(n, kDirectIndexLimit), -1);
    }
    loop->index[i] = pos;
  } else if (pos < 0) {
    loop->far_index.erase(fd);
  } else {
    loop->far_index[fd] = pos;
  }
}

uint32_t KernelEvents(int mask) {
  uint32_t ev = 0;
  if (mask & QDSOCKET_EVENT_READ) ev |= EPOLLIN;
  if (mask & QDSOCKET_EVENT_WRITE) ev |= EPOLLOUT;
  return ev;
}

epoll_event KernelEntry(const Registration& r, uint32_t events) {
  epoll_event ev;
  memset(&ev, 0, sizeof(ev));
  ev.events = events;
  ev.data.u64 =
      (static_cast<uint64_t>(static_cast<uint32_t>(r.serial)) << 32) | static_cast<uint32_t>(r.fd);
  return ev;
}

void Unwatch(qdfe_eventloop* loop, Registration* r, Watch why) {
  r->watch = why;
  try {
    loop->unwatched.push_back({r->fd, r->serial});
  } catch (const std::bad_alloc&) {
    // Cannot be noted: report it as gone from the next poll's view instead.
    // The table itself still answers for it.
  }
}

// Brings the kernel's copy of `r`'s interest up to date now.
void SyncOne(qdfe_eventloop* loop, Registration* r) {
  if (r->watch != Watch::kKernel) return;
  uint32_t want = KernelEvents(r->mask);
  if (want == r->kernel_events) return;
  epoll_event ev = KernelEntry(*r, want);
  if (epoll_ctl(loop->epfd, EPOLL_CTL_MOD, r->fd, &ev) == 0) {
    if (!(want & EPOLLOUT)) r->keep_out = false;  // the stream stopped writing
    r->kernel_events = want;
  } else if (errno == ENOENT || errno == EBADF) {
    // The file was closed (and the number perhaps reused) while registered.
    Unwatch(loop, r, Watch::kBad);
  }
}

// Notes that `r`'s interest changed; the kernel hears of it before the next wait.
void Touch(qdfe_eventloop* loop, Registration* r) {
  if (r->watch != Watch::kKernel || r->queued) return;
  try {
    loop->queued.push_back({r->fd, r->serial});
    r->queued = true;
  } catch (const std::bad_alloc&) {
    SyncOne(loop, r);
  }
}

// The write check's answer for `r` without a poll, when its owner saw the
// handle take more since the last collection; false when it has to ask.
bool TakeSeenWritable(qdfe_eventloop* loop, Registration* r) {
  bool seen = r->writable_seen && r->writable_round == loop->round;
  r->writable_seen = false;
  if (!seen) return false;
  try {
    loop->probed.push_back({r->fd, r->serial, POLLOUT});
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

// Brings the noted interests to the kernel, except write interest added to
// a registration the kernel watches for reading only (or for nothing): that
// waits for the write check.
void SyncQueued(qdfe_eventloop* loop) {
  for (const Noted& n : loop->queued) {
    Registration* r = LookupSerial(loop, n.fd, n.serial);
    if (!r) continue;
    r->queued = false;
    if (r->watch != Watch::kKernel) continue;
    uint32_t want = KernelEvents(r->mask);
    if (want == r->kernel_events) continue;
    if (want == (r->kernel_events | EPOLLOUT) && !r->keep_out) {
      if (!TakeSeenWritable(loop, r))
        loop->probe.push_back(n);  // room for every registration is reserved
    } else {
      SyncOne(loop, r);
    }
  }
  loop->queued.clear();
}

// The write check: one poll(2) over the handles whose write interest the
// kernel does not have. Those that can take more are kept for the next
// collection; the others join the kernel's set. True when the next
// collection has any such result (of this check or an earlier one).
bool ProbeWrites(qdfe_eventloop* loop) {
  if (loop->probe.empty()) return !loop->probed.empty();
  nfds_t n = 0;
  try {
    loop->probe_fds.resize(loop->probe.size());
  } catch (const std::bad_alloc&) {
    for (const Noted& p : loop->probe)
      if (Registration* r = LookupSerial(loop, p.fd, p.serial)) SyncOne(loop, r);
    loop->probe.clear();
    return false;
  }
  // Readability too, for those that read: a stream that has more to read
  // is then served both ways in one dispatch, as the kernel's set would.
  for (const Noted& p : loop->probe) {
    const Registration* r = LookupSerial(loop, p.fd, p.serial);
    short events = r && (r->mask & QDSOCKET_EVENT_READ) ? POLLOUT | POLLIN : POLLOUT;
    loop->probe_fds[n++] = {p.fd, events, 0};
  }
  int got = poll(loop->probe_fds.data(), n, 0);
  for (nfds_t i = 0; i < n; ++i) {
    const Noted& p = loop->probe[i];
    Registration* r = LookupSerial(loop, p.fd, p.serial);
    if (!r || r->watch != Watch::kKernel) continue;
    short re = got > 0 ? loop->probe_fds[i].revents : 0;
    bool kept = false;
    if (re & (POLLOUT | POLLERR | POLLHUP | POLLNVAL)) {
      try {
        loop->probed.push_back({p.fd, p.serial, re});
        kept = true;
      } catch (const std::bad_alloc&) {
        // Not kept: the kernel's set reports it instead.
      }
    }
    if (!kept) SyncOne(loop, r);
  }
  loop->probe.clear();
  return !loop->probed.empty();
}

// Takes the registration at `pos` out of the table and the kernel's set;
// returns it (for its release callback).
Registration RemoveAt(qdfe_eventloop* loop, int pos) {
  Registration gone = loop->regs[static_cast<size_t>(pos)];
  if (gone.watch == Watch::kKernel) epoll_ctl(loop->epfd, EPOLL_CTL_DEL, gone.fd, nullptr);
  if (gone.deadline_us) loop->deadlines.erase({gone.deadline_us, gone.serial, gone.fd});
  size_t last = loop->regs.size() - 1;
  if (static_cast<size_t>(pos) != last) {
    loop->regs[static_cast<size_t>(pos)] = loop->regs[last];
    SetPos(loop, loop->regs[static_cast<size_t>(pos)].fd, pos);  // known handle: no growth
  }
  loop->regs.pop_back();
  SetPos(loop, gone.fd, -1);
  return gone;
}

int AddRegistration(qdfe_eventloop* loop, int fd, int mask, int persist, qdfe_event_proc proc,
                    void* data, qdfe_release_proc release, uint64_t deadline_us,
                    const char* illegal) {
  if (!loop || mask == 0 || !proc || fd < 0) return Fail(EINVAL, illegal);
  if (PosOf(loop, fd) >= 0) return Fail(EEXIST, "file aready existed!");
  Registration r;
  r.fd = fd;
  r.mask = mask;
  r.persist = persist;
  r.proc = proc;
  r.release = release;
  r.data = data;
  r.deadline_us = deadline_us;
  r.serial = ++loop->next_serial;
  r.fired_round = 0;
  r.fired_index = 0;
  r.kernel_events = KernelEvents(mask);
  r.watch = Watch::kKernel;
  r.queued = false;
  r.keep_out = false;
  r.writable_seen = false;
  r.writable_round = 0;
  // Room first, so that a shortage leaves the kernel's set untouched and
  // nothing below allocates.
  bool far = fd >= kDirectIndexLimit;
  try {
    size_t n = loop->regs.size() + 1;
    EnsureRoom(&loop->regs, n);
    EnsureRoom(&loop->fired, n);
    EnsureRoom(&loop->queued, n);
    EnsureRoom(&loop->probe, n);
    EnsureRoom(&loop->unwatched, loop->unwatched.size() + 1);
    if (loop->events.size() < std::min(n + 1, kMaxEventsPerWait))
      loop->events.resize(std::min(std::max<size_t>(2 * n, 16), kMaxEventsPerWait));
    if (far)
      loop->far_index.emplace(fd, -1);
    else
      SetPos(loop, fd, -1);
    if (deadline_us) loop->deadlines.insert({deadline_us, r.serial, fd});
  } catch (const std::bad_alloc&) {
    if (far) loop->far_index.erase(fd);
    return Fail(ENOMEM, "out of memory!");
  }
  epoll_event ev = KernelEntry(r, r.kernel_events);
  int rc = epoll_ctl(loop->epfd, EPOLL_CTL_ADD, fd, &ev);
  if (rc != 0 && errno == EEXIST) rc = epoll_ctl(loop->epfd, EPOLL_CTL_MOD, fd, &ev);
  bool unwatched = false;
  if (rc != 0) {
    if (errno == ENOMEM || errno == ENOSPC) {
      if (deadline_us) loop->deadlines.erase({deadline_us, r.serial, fd});
      if (far) loop->far_index.erase(fd);
      return Fail(ENOMEM, "out of memory!");
    }
    // EPERM: a file that is always ready. Anything else (not open, the
    // loop's own handle): reported as a bad handle.
    r.watch = errno == EPERM ? Watch::kAlwaysReady : Watch::kBad;
    r.kernel_events = 0;
    unwatched = true;
  }
  loop->regs.push_back(r);
  SetPos(loop, fd, static_cast<int32_t>(loop->regs.size() - 1));
  if (unwatched) {
    Registration* live = &loop->regs.back();
    Unwatch(loop, live, live->watch);
  }
  return 0;
}

// Runs the write check. Sockets it found ready are served by this poll
// without asking the kernel, unless the previous poll did so already: the
// kernel's events are never left for more than one poll.
bool SkipKernel(qdfe_eventloop* loop) {
  bool skip = ProbeWrites(loop) && !loop->kernel_skipped;
  loop->kernel_skipped = skip;
  return skip;
}

// Microseconds until the earliest deadline (0 when reached), -1 when none.
int64_t UntilEarliestDeadline(const qdfe_eventloop* loop) {
  if (loop->deadlines.empty()) return -1;
  uint64_t due = loop->deadlines.begin()->due_us;
  uint64_t now = qd_monotonic_us();
  return due > now ? static_cast<int64_t>(due - now) : 0;
}

// `*ts` set to `timeout_us` microseconds, or null for a negative time-out
// (no limit).
struct timespec* ToTimespec(int64_t timeout_us, struct timespec* ts) {
  if (timeout_us < 0) return nullptr;
  ts->tv_sec = static_cast<time_t>(timeout_us / 1000000);
  ts->tv_nsec = static_cast<long>((timeout_us % 1000000) * 1000);
  return ts;
}

// epoll_wait with a time-out in microseconds (negative: no limit); EINTR
// is returned as -1 like any other failure.
int WaitKernel(qdfe_eventloop* loop, int64_t timeout_us) {
  int room = static_cast<int>(loop->events.size());
  if (!g_no_pwait2.load(std::memory_order_relaxed)) {
    struct timespec ts;
    int n =
        epoll_pwait2(loop->epfd, loop->events.data(), room, ToTimespec(timeout_us, &ts), nullptr);
    if (n >= 0 || errno != ENOSYS) return n;
    g_no_pwait2.store(true, std::memory_order_relaxed);
  }
  // Rounded up, so that a wait for a deadline never ends before it.
  int ms = timeout_us < 0
               ? -1
               : static_cast<int>(std::min<int64_t>((timeout_us + 999) / 1000, INT32_MAX));
  return epoll_wait(loop->epfd, loop->events.data(), room, ms);
}

// Finds registrations whose file was closed behind the loop's back (poll(2)
// reports POLLNVAL for them) and reports them as bad handles. True when it
// found one.
bool SweepClosed(qdfe_eventloop* loop) {
  uint64_t now = qd_monotonic_us();
  if (loop->last_sweep_us && now - loop->last_sweep_us < kSweepSpacingUs) return false;
  loop->last_sweep_us = now;
  try {
    loop->sweep.resize(loop->regs.size());
  } catch (const std::bad_alloc&) {
    return false;
  }
  nfds_t n = 0;
  for (const Registration& r : loop->regs) {
    if (r.watch != Watch::kKernel) continue;
    loop->sweep[n].fd = r.fd;
    loop->sweep[n].events = 0;
    loop->sweep[n].revents = 0;
    ++n;
  }
  if (n == 0 || poll(loop->sweep.data(), n, 0) <= 0) return false;
  bool found = false;
  for (nfds_t i = 0; i < n; ++i) {
    if (!(loop->sweep[i].revents & POLLNVAL)) continue;
    Registration* r = Lookup(loop, loop->sweep[i].fd);
    if (r && r->watch == Watch::kKernel) {
      Unwatch(loop, r, Watch::kBad);
      found = true;
    }
  }
  return found;
}

// Adds `bits` to the registration's entry of this collection (made on its
// first event).
void AddFired(qdfe_eventloop* loop, Registration* r, int bits) {
  if (r->fired_round == loop->round) {
    loop->fired[r->fired_index].bits |= bits;
    return;
  }
  r->fired_round = loop->round;
  r->fired_index = loop->fired.size();
  // Room for every registration was reserved when it was added.
  loop->fired.push_back({r->fd, bits, r->serial, r->proc, r->release, r->data});
}

// Turns the first `n` kernel events, the registrations outside the kernel's
// set and the reached deadlines into the loop's list of fired entries, in
// ascending handle order.
void Collect(qdfe_eventloop* loop, int n) {
  ++loop->round;
  loop->fired.clear();
  // The room reserved by the registrations; only a poll from inside a
  // callback of this loop (whose dispatch holds the list) has to make it.
  try {
    EnsureRoom(&loop->fired, loop->regs.size());
  } catch (const std::bad_alloc&) {
    return;
  }
  for (int i = 0; i < n; ++i) {
    const epoll_event& ev = loop->events[static_cast<size_t>(i)];
    if (ev.data.u64 == kWakeTag) continue;
    int fd = static_cast<int>(static_cast<uint32_t>(ev.data.u64));
    Registration* r = Lookup(loop, fd);
    if (!r || static_cast<uint32_t>(r->serial) != static_cast<uint32_t>(ev.data.u64 >> 32) ||
        r->watch != Watch::kKernel)
      continue;  // an event of a registration that is gone
    int bits = 0;
    if ((r->mask & QDSOCKET_EVENT_READ) && (ev.events & EPOLLIN)) bits |= QDSOCKET_EVENT_READ;
    if ((r->mask & QDSOCKET_EVENT_WRITE) && (ev.events & EPOLLOUT)) bits |= QDSOCKET_EVENT_WRITE;
    if (ev.events & (EPOLLERR | EPOLLHUP)) bits |= QDSOCKET_EVENT_EXCEPT;
    if (bits) AddFired(loop, r, bits);
  }
  for (const Probed& p : loop->probed) {
    Registration* r = LookupSerial(loop, p.fd, p.serial);
    if (!r) continue;
    int bits = 0;
    if ((r->mask & QDSOCKET_EVENT_READ) && (p.revents & POLLIN)) bits |= QDSOCKET_EVENT_READ;
    if ((r->mask & QDSOCKET_EVENT_WRITE) && (p.revents & POLLOUT)) bits |= QDSOCKET_EVENT_WRITE;
    if (p.revents & (POLLERR | POLLHUP | POLLNVAL)) bits |= QDSOCKET_EVENT_EXCEPT;
    if (bits) AddFired(loop, r, bits);
  }
  loop->probed.clear();
  if (!loop->unwatched.empty()) {
    size_t keep = 0;
    for (const Noted& u : loop->unwatched) {
      Registration* r = LookupSerial(loop, u.fd, u.serial);
      if (!r || r->watch == Watch::kKernel) continue;
      loop->unwatched[keep++] = u;
      int bits = r->watch == Watch::kBad ? QDSOCKET_EVENT_EXCEPT
                                         : r->mask & (QDSOCKET_EVENT_READ | QDSOCKET_EVENT_WRITE);
      if (bits && r->fired_round != loop->round) AddFired(loop, r, bits);
    }
    loop->unwatched.resize(keep);
  }
  if (!loop->deadlines.empty()) {
    uint64_t now = qd_monotonic_us();
    for (const DeadlineKey& d : loop->deadlines) {
      if (d.due_us > now) break;
      Registration* r = LookupSerial(loop, d.fd, d.serial);
      if (r && r->fired_round != loop->round) AddFired(loop, r, QDSOCKET_EVENT_TIMEOUT);
    }
  }
  if (loop->fired.size() > 1)
    std::sort(loop->fired.begin(), loop->fired.end(),
              [](const Fired& a, const Fired& b) { return a.fd < b.fd; });
}

// Runs the collected entries; returns their number.
int Dispatch(qdfe_eventloop* loop) {
  // The list is taken out, so that a callback that polls this loop again
  // works on a list of its own.
  std::vector<Fired> list;
  list.swap(loop->fired);
  for (const Fired& f : list) {
    Registration* live = LookupSerial(loop, f.fd, f.serial);
    // Gone, or the handle now belongs to a newer registration: skip.
    if (!live) continue;
    int report = f.bits & (QDSOCKET_EVENT_TIMEOUT | QDSOCKET_EVENT_EXCEPT);
    report |= f.bits & live->mask & (QDSOCKET_EVENT_READ | QDSOCKET_EVENT_WRITE);
    int before = live->mask;
    if (f.bits & (QDSOCKET_EVENT_TIMEOUT | QDSOCKET_EVENT_EXCEPT))
      live->mask = 0;
    else
      live->mask &= ~(report & ~live->persist);
    if (live->mask != before && live->mask != 0) Touch(loop, live);

    f.proc(loop, f.fd, report, f.data);

    int pos = PosOf(loop, f.fd);
    if (pos < 0 || loop->regs[static_cast<size_t>(pos)].serial != f.serial) continue;
    Registration* after = &loop->regs[static_cast<size_t>(pos)];
    if (after->mask == 0) {
      RemoveAt(loop, pos);
      if (f.release) f.release(loop, f.fd, f.data);
    } else if (KernelEvents(after->mask) != after->kernel_events) {
      // Write interest set again while its writable event was handled (or
      // kept as persistent): a stream that keeps writing, which the
      // kernel's set serves best.
      if ((report & QDSOCKET_EVENT_WRITE) && (after->mask & QDSOCKET_EVENT_WRITE))
        after->keep_out = true;
      Touch(loop, after);
    }
  }
  int n = static_cast<int>(list.size());
  if (loop->fired.capacity() < list.capacity()) {
    list.clear();
    list.swap(loop->fired);
  }
  return n;
}

}  // namespace

QD_BEGIN_EXTERN_C

qdfe_eventloop_t* qdfe_alloc(void) {
  qdfe_eventloop* loop = new (std::nothrow) qdfe_eventloop;
  if (!loop) return nullptr;
  loop->epfd = epoll_create1(EPOLL_CLOEXEC);
  if (loop->epfd < 0) {
    delete loop;
    return nullptr;
  }
  return loop;
}

void qdfe_free(qdfe_eventloop_t* loop) {
  if (!loop) return;
  close(loop->epfd);
  delete loop;
}

qdfe_eventloop_t* qdfe_clearup(qdfe_eventloop_t* loop) {
  if (!loop) return loop;
  for (const Registration& r : loop->regs)
    if (r.watch == Watch::kKernel) epoll_ctl(loop->epfd, EPOLL_CTL_DEL, r.fd, nullptr);
  loop->regs.clear();
  loop->index.clear();
  loop->far_index.clear();
  loop->queued.clear();
  loop->probe.clear();
  loop->probed.clear();
  loop->unwatched.clear();
  loop->deadlines.clear();
  loop->waited_valid = false;
  return loop;
}

int qdfe_fdsize(qdfe_eventloop_t* loop) {
  return loop ? static_cast<int>(loop->regs.size()) : 0;
}

int qdfe_is_added(qdfe_eventloop_t* loop, int fd) {
  return loop && PosOf(loop, fd) >= 0 ? 1 : 0;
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
  Registration* r = loop ? Lookup(loop, fd) : nullptr;
  if (!r) return Fail(EBADF, "file not found!");
  if ((r->mask | mask) != r->mask) {
    r->mask |= mask;
    Touch(loop, r);
  }
  return 0;
}

int qdfe_unset(qdfe_eventloop_t* loop, int fd, int mask) {
  int pos = loop ? PosOf(loop, fd) : -1;
  if (pos < 0) return Fail(EBADF, nullptr);
  Registration* r = &loop->regs[static_cast<size_t>(pos)];
  // A registration whose interest is empty already (a callback of the
  // dispatch that cleared it) is removed here too, at once.
  if (r->mask != 0 && (r->mask & ~mask) == r->mask) return 0;
  r->mask &= ~mask;
  if (r->mask != 0) {
    Touch(loop, r);
    return 0;
  }
  Registration gone = RemoveAt(loop, pos);
  if (gone.release) gone.release(loop, fd, gone.data);
  return 0;
}

int qdfe_loop(qdfe_eventloop_t* loop) {
  return qdfe_loop_timeout(loop, 1);
}

QD_END_EXTERN_C

uint64_t qdfe_rounds(qdfe_eventloop_t* loop) {
  return loop ? loop->round : 0;
}

void qdfe_note_writable(qdfe_eventloop_t* loop, int fd, int took_all) {
  Registration* r = loop ? Lookup(loop, fd) : nullptr;
  if (!r) return;
  r->writable_seen = took_all != 0;
  r->writable_round = loop->round;
}

int qdfe_loop_timeout(qdfe_eventloop_t* loop, int timeout_ms) {
  if (!loop) return 0;
  loop->waited_valid = false;  // this poll is newer
  if (loop->regs.empty()) return 0;
  SyncQueued(loop);
  int n = 0;
  if (!SkipKernel(loop)) {
    int64_t timeout_us = loop->unwatched.empty() && loop->probed.empty()
                             ? static_cast<int64_t>(timeout_ms) * 1000
                             : 0;
    do {
      n = WaitKernel(loop, timeout_us);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
      // A failing wait means a resource shortage: back off briefly instead
      // of spinning.
      struct timespec ts = {0, 10L * 1000 * 1000};
      nanosleep(&ts, nullptr);
      return 0;
    }
    if (n == 0) SweepClosed(loop);
  }
  Collect(loop, n);
  if (loop->fired.empty()) return 0;
  return Dispatch(loop);
}

int qdfe_dispatch_waited(qdfe_eventloop_t* loop) {
  if (!loop || !loop->waited_valid) return -1;
  loop->waited_valid = false;
  if (loop->regs.empty()) return 0;
  Collect(loop, loop->event_count);
  if (loop->fired.empty()) return 0;
  return Dispatch(loop);
}

int qdfe_dispatch_known(qdfe_eventloop_t* loop) {
  if (!loop || loop->regs.empty() || loop->kernel_skipped) return -1;
  // No interest changed and no check is pending (the usual idle pass).
  if (loop->queued.empty() && loop->probe.empty() && loop->probed.empty()) return -1;
  SyncQueued(loop);
  // As a poll that skips the kernel would: only write-check results, and
  // never twice in a row.
  if (loop->kernel_skipped || !ProbeWrites(loop)) return -1;
  loop->kernel_skipped = true;
  loop->waited_valid = false;  // this collection is newer
  Collect(loop, 0);
  if (loop->fired.empty()) return 0;
  return Dispatch(loop);
}

void qdfe_forget_waited(qdfe_eventloop_t* loop) {
  if (loop) loop->waited_valid = false;
}

namespace {

// Waits on `wake_fd` alone (a null loop, or one whose kernel set cannot
// take the wake-up handle).
int WaitWakeOnly(int wake_fd, int epfd, int64_t timeout_us) {
  struct pollfd fds[2];
  nfds_t n = 0;
  if (epfd != -1) fds[n++] = {epfd, POLLIN, 0};
  if (wake_fd != -1) fds[n++] = {wake_fd, POLLIN, 0};
  struct timespec ts;
  if (ppoll(fds, n, ToTimespec(timeout_us, &ts), nullptr) <= 0) return 0;
  int result = 0;
  for (nfds_t i = 0; i < n; ++i) {
    if (!fds[i].revents) continue;
    result |= fds[i].fd == wake_fd ? 2 : 1;
  }
  return result;
}

// Puts `wake_fd` into the loop's kernel set (replacing an earlier one).
bool WatchWake(qdfe_eventloop* loop, int wake_fd) {
  if (loop->wake_fd == wake_fd) return true;
  if (loop->wake_fd != -1) epoll_ctl(loop->epfd, EPOLL_CTL_DEL, loop->wake_fd, nullptr);
  loop->wake_fd = -1;
  if (wake_fd == -1) return true;
  epoll_event ev;
  memset(&ev, 0, sizeof(ev));
  ev.events = EPOLLIN;
  ev.data.u64 = kWakeTag;
  if (epoll_ctl(loop->epfd, EPOLL_CTL_ADD, wake_fd, &ev) != 0) return false;
  loop->wake_fd = wake_fd;
  return true;
}

}  // namespace

int qdfe_wait(qdfe_eventloop_t* loop, int wake_fd, int64_t timeout_us) {
  if (!loop) return WaitWakeOnly(wake_fd, -1, timeout_us);
  loop->waited_valid = false;
  int64_t until_deadline = UntilEarliestDeadline(loop);
  // A deadline already reached still gets a look at the sockets (a wait
  // that does not block), so that what this wait saw covers both.
  if (until_deadline >= 0 && (timeout_us < 0 || until_deadline < timeout_us))
    timeout_us = until_deadline;
  if (!loop->unwatched.empty()) timeout_us = 0;
  SyncQueued(loop);
  if (SkipKernel(loop)) {
    loop->event_count = 0;
    loop->waited_valid = true;
    return 1;
  }
  if (!loop->probed.empty()) timeout_us = 0;
  if (loop->events.empty()) {
    try {
      loop->events.resize(16);
    } catch (const std::bad_alloc&) {
      return WaitWakeOnly(wake_fd, -1, timeout_us);
    }
  }
  if (!WatchWake(loop, wake_fd)) {
    // The wake-up handle stays outside the set: watch both from poll(2),
    // then take the set's events without blocking.
    int r = WaitWakeOnly(wake_fd, loop->epfd, timeout_us);
    if (!(r & 1)) return r;
    timeout_us = 0;
  }
  int n = WaitKernel(loop, timeout_us);
  if (n < 0) return 0;  // EINTR or a shortage: the caller looks again
  loop->event_count = n;
  loop->waited_valid = true;
  int result = 0;
  for (int i = 0; i < n; ++i)
    result |= loop->events[static_cast<size_t>(i)].data.u64 == kWakeTag ? 2 : 1;
  if (!loop->unwatched.empty()) result |= 1;
  if (!(result & 1) && !loop->regs.empty()) {
    if (SweepClosed(loop)) result |= 1;
    int64_t left = UntilEarliestDeadline(loop);
    if (left == 0) result |= 1;
  }
  return result;
}

void qdfe_release_all(qdfe_eventloop_t* loop) {
  while (loop && !loop->regs.empty()) {
    Registration gone = RemoveAt(loop, static_cast<int>(loop->regs.size() - 1));
    if (gone.release) gone.release(loop, gone.fd, gone.data);
  }
}

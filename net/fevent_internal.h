// Internal steps of the readiness loop used by the IO task: a poll with a
// chosen time-out, and an idle wait that also watches a wake-up handle.
#ifndef QUENDAL_NET_FEVENT_INTERNAL_H
#define QUENDAL_NET_FEVENT_INTERNAL_H

#include <stdint.h>

#include "quendal/fevent.h"

// One poll with `timeout_ms` (0: just look) and dispatch; returns the number
// of handles dispatched. Returns 0 at once for an empty loop.
int qdfe_loop_timeout(qdfe_eventloop_t* loop, int timeout_ms);

// Blocks until a registered handle is ready, `wake_fd` (when not -1) is
// readable (it joins the loop's kernel set, replacing an earlier one), the earliest one-shot
// deadline is reached or `timeout_us` microseconds pass (negative: no limit). Dispatches nothing,
// but keeps what it saw for qdfe_dispatch_waited (until the next poll of the loop). Returns a bit
// set: 1 a handle is ready or a deadline reached, 2 `wake_fd` is readable (it is not drained); 0
// when the time passed or the wait was interrupted. A null loop waits on `wake_fd` alone.
int qdfe_wait(qdfe_eventloop_t* loop, int wake_fd, int64_t timeout_us);

// Dispatches what the last qdfe_wait saw (plus reached deadlines), as
// qdfe_loop_timeout would after a poll of its own, without polling again.
// Only sound when nothing read or wrote the loop's sockets since the wait.
// Returns the number of handles dispatched, or -1 when there is nothing
// kept (no wait since the last poll or dispatch).
int qdfe_dispatch_waited(qdfe_eventloop_t* loop);

// Dispatches now what the next poll would report without asking the
// kernel's set: write interest that the write check finds writable (with
// no system call at all for a handle whose send took everything, see
// qdfe_note_writable), unless the last poll did that already. Returns the
// number of handles dispatched, or -1 when the next poll has to ask the
// kernel (nothing was dispatched). On the loop's thread.
int qdfe_dispatch_known(qdfe_eventloop_t* loop);

// Drops what the last qdfe_wait saw.
void qdfe_forget_waited(qdfe_eventloop_t* loop);

// Tells the loop what a send on `fd` just found: `took_all` 1 when the
// handle took everything it was given, 0 when it did not. Write interest
// added in the same dispatch is then reported by the next poll without a
// system call of its own (a socket that took all of a send can usually take
// more); after 0, or from a later dispatch, the loop asks the system as
// usual. Call it on the loop's thread, after the interest is set.
void qdfe_note_writable(qdfe_eventloop_t* loop, int fd, int took_all);

// Removes every registration, calling each release callback.
void qdfe_release_all(qdfe_eventloop_t* loop);

// How many times the loop has collected events (each poll, and each
// dispatch of what a wait saw): a loop that sleeps between its timers adds
// a few a second, one that polls without pause adds thousands. 0 for a
// null loop. On the loop's thread.
uint64_t qdfe_rounds(qdfe_eventloop_t* loop);

#endif  // QUENDAL_NET_FEVENT_INTERNAL_H

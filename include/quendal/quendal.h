// Umbrella header: `#include <quendal/quendal.h>` and link `-lquendal` to get
// the whole interface of the library.
#ifndef QUENDAL_QUENDAL_H
#define QUENDAL_QUENDAL_H

#include "quendal/export.h"
#include "quendal/log.h"
#include "quendal/lock.h"
#include "quendal/event.h"
#include "quendal/rwlock.h"
#include "quendal/thread.h"
#include "quendal/clock.h"
#include "quendal/random.h"
#include "quendal/numbers.h"
#include "quendal/pair.h"
#include "quendal/map.h"
#include "quendal/vector.h"
#include "quendal/list.h"
#include "quendal/lockrw.h"
#include "quendal/file.h"
#include "quendal/cfile.h"
#include "quendal/directory.h"
#include "quendal/stream_reader.h"
#include "quendal/qdstring.h"
#include "quendal/encoding.h"
#include "quendal/refcount.h"
#include "quendal/scope_call.h"
#include "quendal/task.h"
#include "quendal/net.h"
#include "quendal/fevent.h"
#include "quendal/task_io.h"
#include "quendal/socket.h"
#include "quendal/combine_socket.h"
#include "quendal/task_call.h"
#include "quendal/timer.h"
#include "quendal/main_thread_help.h"
#include "quendal/asyn_call.h"

#endif  // QUENDAL_QUENDAL_H

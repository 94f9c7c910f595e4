// A small pseudo-random generator (not for secrets). Any thread may call it;
// the state is shared by the whole process.
#ifndef QUENDAL_RANDOM_H
#define QUENDAL_RANDOM_H

#include "quendal/export.h"

QD_BEGIN_EXTERN_C

// The next value, 0 to 32767. Seeded from the time, the process id and the
// tick on first use.
QD_EXPORT int qd_rand(void);

// A new block of four values from four successive qd_rand calls; the caller
// releases it with free. Null when memory runs out.
QD_EXPORT unsigned int* qd_rand16(void);

QD_END_EXTERN_C

#endif  // QUENDAL_RANDOM_H

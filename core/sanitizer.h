// Sanitizer helpers (internal).
#ifndef QUENDAL_CORE_SANITIZER_H
#define QUENDAL_CORE_SANITIZER_H

// For the library's cancellation points (sleeps and event waits). A thread
// ended by force unwinds from inside them; AddressSanitizer would otherwise
// find the redzones of their dead frames still poisoned while it handles
// the unwinding, and stop the process.
#if defined(__clang__) || defined(__GNUC__)
#define QD_NO_SANITIZE_ADDRESS __attribute__((no_sanitize_address))
#else
#define QD_NO_SANITIZE_ADDRESS
#endif

#endif  // QUENDAL_CORE_SANITIZER_H

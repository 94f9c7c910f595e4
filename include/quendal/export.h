// Export macro of the Quendal library.
//
// Everything in the library is hidden unless marked QD_EXPORT: exported
// functions, exported classes (on the class: `class QD_EXPORT CQDTaskBase`)
// and exported template instances. Consumers see the same macro as a
// default-visibility attribute, which is harmless for them.
#ifndef QUENDAL_EXPORT_H
#define QUENDAL_EXPORT_H

#if defined(QUENDAL_STATIC)
#define QD_EXPORT
#else
#define QD_EXPORT __attribute__((visibility("default")))
#endif

// C linkage for the plain operating-system layer.
#ifdef __cplusplus
#define QD_EXTERN_C extern "C"
#define QD_BEGIN_EXTERN_C extern "C" {
#define QD_END_EXTERN_C }
#else
#define QD_EXTERN_C
#define QD_BEGIN_EXTERN_C
#define QD_END_EXTERN_C
#endif

#endif  // QUENDAL_EXPORT_H

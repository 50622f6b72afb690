// Clang's thread-safety attributes, so the compiler checks that shared state
// is touched only with the lock that guards it (the linux-clang-tsa preset
// builds with -Wthread-safety). Other compilers see nothing.
#pragma once

#if defined(__clang__)
#define ZP_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define ZP_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) ZP_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY ZP_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) ZP_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) ZP_THREAD_ANNOTATION(pt_guarded_by(x))
#define REQUIRES(...) ZP_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) ZP_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) ZP_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) ZP_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) ZP_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define RETURN_CAPABILITY(x) ZP_THREAD_ANNOTATION(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS ZP_THREAD_ANNOTATION(no_thread_safety_analysis)

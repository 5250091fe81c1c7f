/*
 * Gives short names to clang's thread-safety attributes, which state what a lock protects and
 * which locks a function needs, takes or gives up. A lock class carries CAPABILITY, its methods
 * ACQUIRE or RELEASE, and the data it protects GUARDED_BY; the compiler compares these along each
 * path. They have no effect at run time, so none of them takes or tests a lock.
 */
#pragma once

// Clang thread-safety annotations. Under clang with -Wthread-safety the compiler checks that
// guarded fields are only touched with their lock held; elsewhere the macros expand to nothing.

#if defined(__clang__)
#define MARROWICK_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define MARROWICK_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) MARROWICK_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY MARROWICK_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) MARROWICK_THREAD_ANNOTATION(guarded_by(x))
// For pointers: guards the data pointed to, where GUARDED_BY guards the pointer itself.
#define PT_GUARDED_BY(x) MARROWICK_THREAD_ANNOTATION(pt_guarded_by(x))
#define ACQUIRED_AFTER(...) MARROWICK_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define ACQUIRED_BEFORE(...) MARROWICK_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define REQUIRES(...) MARROWICK_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) MARROWICK_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) MARROWICK_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) MARROWICK_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) MARROWICK_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ACQUIRE_SHARED(...) MARROWICK_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) MARROWICK_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) MARROWICK_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define ASSERT_SHARED_CAPABILITY(x) MARROWICK_THREAD_ANNOTATION(assert_shared_capability(x))
// The analysis takes the lock as held after such a call.
#define ASSERT_CAPABILITY(x) MARROWICK_THREAD_ANNOTATION(assert_capability(x))
#define RETURN_CAPABILITY(x) MARROWICK_THREAD_ANNOTATION(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS MARROWICK_THREAD_ANNOTATION(no_thread_safety_analysis)

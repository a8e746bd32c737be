// Lock annotations for clang's -Wthread-safety analysis.
//
// A member marked GUARDED_BY(mutex_) may be touched only while mutex_ is held, a function marked
// REQUIRES(mutex_) only called with it held, one marked EXCLUDES(mutex_) only without it; clang
// checks every such access at compile time (make thread-safety). Compilers without the analysis
// (GCC) see empty macros, so the annotations cost nothing there.
#pragma once

#if defined(__clang__)
#define DD_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define DD_THREAD_ANNOTATION(x)
#endif

// On a class: its objects are locks that the analysis tracks ("mutex" names them in messages).
#define CAPABILITY(name) DD_THREAD_ANNOTATION(capability(name))

// On a class: an RAII holder that acquires in its constructor and releases in its destructor.
#define SCOPED_CAPABILITY DD_THREAD_ANNOTATION(scoped_lockable)

// On a data member: read or written only while the given lock is held.
#define GUARDED_BY(x) DD_THREAD_ANNOTATION(guarded_by(x))

// On a pointer member: the pointer itself is free, what it points to needs the lock.
#define PT_GUARDED_BY(x) DD_THREAD_ANNOTATION(pt_guarded_by(x))

// On a lock member: it is always taken before (after) the given ones, never the other way.
#define ACQUIRED_BEFORE(...) DD_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) DD_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))

// On a function: the caller holds the locks exclusively (shared) on the way in and out.
#define REQUIRES(...) DD_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) DD_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))

// On a function: it takes the locks (or the lock of `this` when none is named) and returns
// holding them.
#define ACQUIRE(...) DD_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) DD_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))

// On a function: it is entered holding the locks and returns without them.
#define RELEASE(...) DD_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) DD_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))

// On a function: it tries to take the locks and holds them when it returns the given value.
#define TRY_ACQUIRE(...) DD_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))

// On a function: the caller must not hold the locks, since the function takes them itself.
#define EXCLUDES(...) DD_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))

// On a function: it aborts (in checked builds) unless the lock is held, and tells the analysis
// the lock is held from there on.
#define ASSERT_CAPABILITY(x) DD_THREAD_ANNOTATION(assert_capability(x))

// On a function: it returns a reference to the given lock, so that locking the result counts.
#define RETURN_CAPABILITY(x) DD_THREAD_ANNOTATION(lock_returned(x))

// On a function: the analysis skips its body. For locking it cannot follow, with the reason
// said at the use.
#define NO_THREAD_SAFETY_ANALYSIS DD_THREAD_ANNOTATION(no_thread_safety_analysis)

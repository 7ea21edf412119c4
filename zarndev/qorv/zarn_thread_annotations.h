#ifndef ZARNDEV_QORV_ZARN_THREAD_ANNOTATIONS_H_
#define ZARNDEV_QORV_ZARN_THREAD_ANNOTATIONS_H_

// The attributes of clang's thread-safety analysis (-Wthread-safety), so that the rule "this
// member is read and written only under that mutex" is checked by the compiler rather than kept
// in a comment. Other compilers see nothing.
#if defined(__clang__)
#define ZARN_THREAD_ATTRIBUTE(x) __attribute__((x))
#else
#define ZARN_THREAD_ATTRIBUTE(x)
#endif

// A type that is a lock (ZarnMutex) or holds one for a scope (ZarnLock).
#define ZARN_CAPABILITY(name) ZARN_THREAD_ATTRIBUTE(capability(name))
#define ZARN_SCOPED_CAPABILITY ZARN_THREAD_ATTRIBUTE(scoped_lockable)

// A member read and written only with the mutex held; for a pointer, what it points to.
#define ZARN_GUARDED_BY(mutex) ZARN_THREAD_ATTRIBUTE(guarded_by(mutex))
#define ZARN_PT_GUARDED_BY(mutex) ZARN_THREAD_ATTRIBUTE(pt_guarded_by(mutex))

// A function called with the mutexes held, or never with them held (it takes them itself, or
// calls out to code that may come back).
#define ZARN_REQUIRES(...) ZARN_THREAD_ATTRIBUTE(requires_capability(__VA_ARGS__))
#define ZARN_EXCLUDES(...) ZARN_THREAD_ATTRIBUTE(locks_excluded(__VA_ARGS__))

// A function that takes or gives back the mutexes (no argument: the object itself).
#define ZARN_ACQUIRE(...) ZARN_THREAD_ATTRIBUTE(acquire_capability(__VA_ARGS__))
#define ZARN_RELEASE(...) ZARN_THREAD_ATTRIBUTE(release_capability(__VA_ARGS__))
#define ZARN_TRY_ACQUIRE(...) ZARN_THREAD_ATTRIBUTE(try_acquire_capability(__VA_ARGS__))
#define ZARN_ASSERT_CAPABILITY(mutex) ZARN_THREAD_ATTRIBUTE(assert_capability(mutex))
#define ZARN_RETURN_CAPABILITY(mutex) ZARN_THREAD_ATTRIBUTE(lock_returned(mutex))

// A function the analysis cannot follow; every use says at its line why.
#define ZARN_NO_THREAD_SAFETY_ANALYSIS ZARN_THREAD_ATTRIBUTE(no_thread_safety_analysis)

#endif  // ZARNDEV_QORV_ZARN_THREAD_ANNOTATIONS_H_

// Capability annotations for clang's -Wthread-safety. They compile to nothing elsewhere.
#pragma once

#if defined(__clang__)
#define FW_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define FW_THREAD_ANNOTATION(x)
#endif

#define FW_CAPABILITY(x) FW_THREAD_ANNOTATION(capability(x))
#define FW_SCOPED_CAPABILITY FW_THREAD_ANNOTATION(scoped_lockable)
// Guards the variable itself; FW_PT_GUARDED_BY guards what a pointer points to, leaving the
// pointer unguarded.
#define FW_GUARDED_BY(x) FW_THREAD_ANNOTATION(guarded_by(x))
#define FW_PT_GUARDED_BY(x) FW_THREAD_ANNOTATION(pt_guarded_by(x))
// The caller must already hold the capability, and still holds it afterwards.
#define FW_REQUIRES(...) FW_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define FW_REQUIRES_SHARED(...) FW_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define FW_ACQUIRE(...) FW_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define FW_ACQUIRE_SHARED(...) FW_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define FW_RELEASE(...) FW_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define FW_RELEASE_SHARED(...) FW_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
// Releases a capability whether it was held shared or exclusively.
#define FW_RELEASE_GENERIC(...) FW_THREAD_ANNOTATION(release_generic_capability(__VA_ARGS__))
// The first argument is the return value that means success; the capabilities follow it.
#define FW_TRY_ACQUIRE(...) FW_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
// The caller must not hold these, which guards against locking the same mutex twice.
#define FW_EXCLUDES(...) FW_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define FW_RETURN_CAPABILITY(x) FW_THREAD_ANNOTATION(lock_returned(x))
// Turns off the checks inside one function's body.
#define FW_NO_THREAD_SAFETY_ANALYSIS FW_THREAD_ANNOTATION(no_thread_safety_analysis)

// Clang's thread-safety attributes under short names, so that the compiler
// checks the locking that comments used to describe: which mutex guards a
// member, which functions must be called with it held and which must not.
// Clang builds turn -Wthread-safety into an error (the root CMakeLists.txt);
// with any other compiler every macro here expands to nothing.
//
// Use them with Mutex and MutexLock (src/base/mutex.h): libstdc++'s
// std::mutex carries no attributes, so the analysis cannot see it.
#ifndef VLM_SRC_BASE_THREAD_ANNOTATIONS_H_
#define VLM_SRC_BASE_THREAD_ANNOTATIONS_H_

#if defined(__clang__)
#define TARN_THREAD_ANNOTATION(attribute) __attribute__((attribute))
#else
#define TARN_THREAD_ANNOTATION(attribute)
#endif

// On a class: its objects are a capability (a lock); `kind` names it in
// diagnostics.
#define CAPABILITY(kind) TARN_THREAD_ANNOTATION(capability(kind))
// On a class: an object of it holds a capability from its construction
// (ACQUIRE) to its destruction (RELEASE).
#define SCOPED_CAPABILITY TARN_THREAD_ANNOTATION(scoped_lockable)
// On a member: read and written only with `mutex` held.
#define GUARDED_BY(mutex) TARN_THREAD_ANNOTATION(guarded_by(mutex))
// On a pointer member: what it points to is read and written only with
// `mutex` held (the pointer itself is not guarded).
#define PT_GUARDED_BY(mutex) TARN_THREAD_ANNOTATION(pt_guarded_by(mutex))
// On a function: its callers hold the capabilities named.
#define REQUIRES(...) TARN_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
// On a function: its callers do not hold the capabilities named (it takes
// them itself).
#define EXCLUDES(...) TARN_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
// On a function: it takes the capabilities named (none named: `this`) and
// returns with them held.
#define ACQUIRE(...) TARN_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
// On a function: it gives back the capabilities named (none named: `this`).
#define RELEASE(...) TARN_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
// On a function: its body is not checked. Each use says why.
#define NO_THREAD_SAFETY_ANALYSIS TARN_THREAD_ANNOTATION(no_thread_safety_analysis)

#endif  // VLM_SRC_BASE_THREAD_ANNOTATIONS_H_

/* Allocation-failure injector for the out-of-memory tests, loaded with
 * LD_PRELOAD into a child interpreter.
 *
 * Disarmed it only forwards to glibc. failalloc_arm(n) starts counting the
 * allocations of the whole process (every thread): the n-th one (1-based)
 * gets NULL (ENOMEM), every other one is served as usual. failalloc_disarm()
 * stops counting and returns how many allocations were counted, so a sweep
 * over n = 1, 2, ... knows it has passed the last allocation of the call when
 * failalloc_fired() stays 0.
 *
 * C++ operator new reaches malloc, so a NULL there becomes std::bad_alloc.
 * free is not replaced: every block still comes from glibc's allocator.
 *
 * With FAILALLOC_TRACE set, the refused allocation prints its call stack to
 * stderr (for finding out which allocation a failing n was).
 *
 * Built as C++ with -DFAILALLOC_NEXT it runs in front of a sanitizer runtime
 * (LD_PRELOAD lists this library first): every allocation is served by the
 * next definition (the sanitizer's allocator) instead of glibc's, and C++
 * operator new is replaced too, because the sanitizer's own operator new
 * never calls malloc; a refused operator new throws std::bad_alloc, as the
 * C++ library's would.
 */
#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif
#include <errno.h>
#include <execinfo.h>
#include <stddef.h>
#include <stdlib.h>

#ifdef FAILALLOC_NEXT
#include <dlfcn.h>
#include <string.h>

#include <atomic>
#include <new>
using std::atomic_int;
using std::atomic_long;
#define EXPORT extern "C" __attribute__((visibility("default")))

/* The next definitions, looked up on first use. dlsym may allocate before
 * they are known; those few blocks come from a static arena and are never
 * handed to the next free. */
static void *(*next_malloc)(size_t);
static void *(*next_calloc)(size_t, size_t);
static void *(*next_realloc)(void *, size_t);
static void *(*next_memalign)(size_t, size_t);
static void (*next_free)(void *);
static void *(*next_new)(size_t);
static void *(*next_new_array)(size_t);
static void *(*next_new_aligned)(size_t, std::align_val_t);
static void *(*next_new_array_aligned)(size_t, std::align_val_t);
alignas(64) static char boot[1 << 16];
static std::atomic<size_t> boot_used;
static std::atomic<int> resolving;

static void *boot_alloc(size_t size) {
  const size_t n = (size + 63) & ~(size_t)63;
  const size_t at = boot_used.fetch_add(n);
  if (at + n > sizeof boot) return NULL;
  memset(boot + at, 0, n);
  return boot + at;
}

static bool from_boot(const void *p) { return (const char *)p >= boot && (const char *)p < boot + sizeof boot; }

static void resolve(void) {
  if (next_free != NULL) return;
  resolving.store(1);
  next_malloc = (void *(*)(size_t))dlsym(RTLD_NEXT, "malloc");
  next_calloc = (void *(*)(size_t, size_t))dlsym(RTLD_NEXT, "calloc");
  next_realloc = (void *(*)(void *, size_t))dlsym(RTLD_NEXT, "realloc");
  next_memalign = (void *(*)(size_t, size_t))dlsym(RTLD_NEXT, "memalign");
  next_new = (void *(*)(size_t))dlsym(RTLD_NEXT, "_Znwm");
  next_new_array = (void *(*)(size_t))dlsym(RTLD_NEXT, "_Znam");
  next_new_aligned = (void *(*)(size_t, std::align_val_t))dlsym(RTLD_NEXT, "_ZnwmSt11align_val_t");
  next_new_array_aligned = (void *(*)(size_t, std::align_val_t))dlsym(RTLD_NEXT, "_ZnamSt11align_val_t");
  void (*f)(void *) = (void (*)(void *))dlsym(RTLD_NEXT, "free");
  resolving.store(0);
  next_free = f;
}
#define REAL(name, ...) (resolve(), next_##name(__VA_ARGS__))
#else
#include <stdatomic.h>
#define EXPORT
extern void *__libc_malloc(size_t size);
extern void *__libc_calloc(size_t count, size_t size);
extern void *__libc_realloc(void *ptr, size_t size);
extern void *__libc_memalign(size_t alignment, size_t size);
#define REAL(name, ...) __libc_##name(__VA_ARGS__)
#endif

static atomic_int armed;
static atomic_long target;
static atomic_long counted;
static atomic_int fired;

static int trace;

EXPORT void failalloc_arm(long n) {
  trace = getenv("FAILALLOC_TRACE") != NULL;
  if (trace) {
    /* The first backtrace() loads the unwinder, which allocates. */
    void *warm[1];
    backtrace(warm, 1);
  }
  atomic_store(&counted, 0);
  atomic_store(&fired, 0);
  atomic_store(&target, n);
  atomic_store(&armed, 1);
}

EXPORT long failalloc_disarm(void) {
  atomic_store(&armed, 0);
  return atomic_load(&counted);
}

EXPORT int failalloc_fired(void) { return atomic_load(&fired); }

/* True when this allocation is the one to refuse. */
static int refuse(void) {
  if (!atomic_load(&armed)) return 0;
  const long c = atomic_fetch_add(&counted, 1) + 1;
  if (c != atomic_load(&target)) return 0;
  atomic_store(&fired, 1);
  if (trace) {
    void *frames[64];
    backtrace_symbols_fd(frames, backtrace(frames, 64), 2);
  }
  return 1;
}

EXPORT void *malloc(size_t size) {
#ifdef FAILALLOC_NEXT
  if (resolving.load()) return boot_alloc(size);
#endif
  if (refuse()) {
    errno = ENOMEM;
    return NULL;
  }
  return REAL(malloc, size);
}

EXPORT void *calloc(size_t count, size_t size) {
#ifdef FAILALLOC_NEXT
  if (resolving.load()) return boot_alloc(count * size);
#endif
  if (refuse()) {
    errno = ENOMEM;
    return NULL;
  }
  return REAL(calloc, count, size);
}

EXPORT void *realloc(void *ptr, size_t size) {
  /* realloc(p, 0) frees p; it allocates nothing, so it is never refused. */
  if (size != 0 && refuse()) {
    errno = ENOMEM;
    return NULL;
  }
#ifdef FAILALLOC_NEXT
  if (from_boot(ptr)) {
    /* A block of the lookup's arena moves to the real allocator. */
    void *out = REAL(malloc, size);
    const size_t left = (size_t)(boot + sizeof boot - (char *)ptr);
    if (out != NULL) memcpy(out, ptr, size < left ? size : left);
    return out;
  }
#endif
  return REAL(realloc, ptr, size);
}

EXPORT void *memalign(size_t alignment, size_t size) {
  if (refuse()) {
    errno = ENOMEM;
    return NULL;
  }
  return REAL(memalign, alignment, size);
}

EXPORT void *aligned_alloc(size_t alignment, size_t size) { return memalign(alignment, size); }

EXPORT int posix_memalign(void **out, size_t alignment, size_t size) {
  if (alignment < sizeof(void *) || (alignment & (alignment - 1)) != 0) return EINVAL;
  void *p = memalign(alignment, size);
  if (p == NULL) return ENOMEM;
  *out = p;
  return 0;
}

EXPORT void *valloc(size_t size) { return memalign(4096, size); }

EXPORT void *pvalloc(size_t size) { return memalign(4096, (size + 4095) & ~(size_t)4095); }

#ifdef FAILALLOC_NEXT
EXPORT void free(void *p) {
  if (p == NULL || from_boot(p)) return;
  REAL(free, p);
}

/* operator new in its throwing forms, each forwarded to the same form of
 * the next definition (the sanitizer pairs every form with its delete). The
 * nothrow forms are the sanitizer's own: the C++ code under test uses none. */
void *operator new(size_t size) {
  if (refuse()) throw std::bad_alloc();
  return REAL(new, size);
}

void *operator new[](size_t size) {
  if (refuse()) throw std::bad_alloc();
  return REAL(new_array, size);
}

void *operator new(size_t size, std::align_val_t al) {
  if (refuse()) throw std::bad_alloc();
  return REAL(new_aligned, size, al);
}

void *operator new[](size_t size, std::align_val_t al) {
  if (refuse()) throw std::bad_alloc();
  return REAL(new_array_aligned, size, al);
}
#endif

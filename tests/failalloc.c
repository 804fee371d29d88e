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
 */
#define _GNU_SOURCE
#include <errno.h>
#include <execinfo.h>
#include <stdatomic.h>
#include <stddef.h>
#include <stdlib.h>

extern void *__libc_malloc(size_t size);
extern void *__libc_calloc(size_t count, size_t size);
extern void *__libc_realloc(void *ptr, size_t size);
extern void *__libc_memalign(size_t alignment, size_t size);

static atomic_int armed;
static atomic_long target;
static atomic_long counted;
static atomic_int fired;

static int trace;

void failalloc_arm(long n) {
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

long failalloc_disarm(void) {
  atomic_store(&armed, 0);
  return atomic_load(&counted);
}

int failalloc_fired(void) { return atomic_load(&fired); }

/* True when this allocation is the one to refuse. */
static int refuse(void) {
  if (!atomic_load_explicit(&armed, memory_order_relaxed)) return 0;
  const long c = atomic_fetch_add(&counted, 1) + 1;
  if (c != atomic_load(&target)) return 0;
  atomic_store(&fired, 1);
  if (trace) {
    void *frames[64];
    backtrace_symbols_fd(frames, backtrace(frames, 64), 2);
  }
  return 1;
}

void *malloc(size_t size) {
  if (refuse()) {
    errno = ENOMEM;
    return NULL;
  }
  return __libc_malloc(size);
}

void *calloc(size_t count, size_t size) {
  if (refuse()) {
    errno = ENOMEM;
    return NULL;
  }
  return __libc_calloc(count, size);
}

void *realloc(void *ptr, size_t size) {
  /* realloc(p, 0) frees p; it allocates nothing, so it is never refused. */
  if (size != 0 && refuse()) {
    errno = ENOMEM;
    return NULL;
  }
  return __libc_realloc(ptr, size);
}

void *memalign(size_t alignment, size_t size) {
  if (refuse()) {
    errno = ENOMEM;
    return NULL;
  }
  return __libc_memalign(alignment, size);
}

void *aligned_alloc(size_t alignment, size_t size) { return memalign(alignment, size); }

int posix_memalign(void **out, size_t alignment, size_t size) {
  if (alignment < sizeof(void *) || (alignment & (alignment - 1)) != 0) return EINVAL;
  void *p = memalign(alignment, size);
  if (p == NULL) return ENOMEM;
  *out = p;
  return 0;
}

void *valloc(size_t size) { return memalign(4096, size); }

void *pvalloc(size_t size) { return memalign(4096, (size + 4095) & ~(size_t)4095); }

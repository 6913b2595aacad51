/* Preloaded into a test process: once qv_refuse_threads(1) has been called,
 * pthread_create of the process fails with EAGAIN, as it does in a container
 * at its pids limit (where even root meets the limit). Tests turn it on after
 * the interpreter and the module have started.
 *
 * QV_THREAD_STARTS_BEFORE_REFUSAL=N (read when turned on; 0 when unset) lets
 * the first N starts after that succeed and refuses every later one: a limit
 * reached part-way through a call. qv_thread_starts() counts the starts asked
 * for since the shim was turned on (refused ones included). */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdlib.h>

static atomic_int refusing;
static atomic_long allowed;
static atomic_long asked;

void qv_refuse_threads(int on) {
  long n = 0;
  const char* v = getenv("QV_THREAD_STARTS_BEFORE_REFUSAL");
  if (on && v && *v) n = strtol(v, NULL, 10);
  atomic_store(&allowed, n < 0 ? 0 : n);
  atomic_store(&asked, 0);
  atomic_store(&refusing, on);
}

long qv_thread_starts(void) { return atomic_load(&asked); }

int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*), void* arg) {
  static int (*real)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
  if (atomic_load(&refusing)) {
    atomic_fetch_add(&asked, 1);
    if (atomic_fetch_sub(&allowed, 1) <= 0) return EAGAIN;
  }
  if (!real) *(void**)&real = dlsym(RTLD_NEXT, "pthread_create");
  return real(thread, attr, start, arg);
}

/* Preloaded into a test process: once qv_refuse_threads(1) has been called,
 * every pthread_create of the process fails with EAGAIN, as it does in a
 * container at its pids limit (where even root meets the limit). Tests turn it
 * on after the interpreter and the module have started. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <stdatomic.h>

static atomic_int refusing;

void qv_refuse_threads(int on) { atomic_store(&refusing, on); }

int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*), void* arg) {
  static int (*real)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
  if (atomic_load(&refusing)) return EAGAIN;
  if (!real) *(void**)&real = dlsym(RTLD_NEXT, "pthread_create");
  return real(thread, attr, start, arg);
}

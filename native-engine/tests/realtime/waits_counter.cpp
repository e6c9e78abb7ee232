// The counting hooks of this test program: every allocation, free, mutex lock and wait of a thread
// marked as rendering (`plugins::on_audio_thread`), while that thread counts. Allocations are
// seen through the sanitizer's allocation hooks, or, in a build without it, through glibc's own
// allocator entry points; locks and waits by wrapping the POSIX calls, which forward to the next
// definition (the C library's).
#include "realtime/waits_counter.hpp"

#include <dlfcn.h>
#include <pthread.h>
#include <semaphore.h>

#include <atomic>
#include <cstddef>
#include <cstdlib>

#include "plugins/main_thread.hpp"

namespace {

constinit thread_local bool counting = false;
constinit std::atomic<std::size_t> allocations{0};
constinit std::atomic<std::size_t> locks{0};
constinit std::atomic<std::size_t> waits{0};

void note(std::atomic<std::size_t>& counter) noexcept {
  if (counting && native_engine::plugins::on_audio_thread()) counter.fetch_add(1, std::memory_order_relaxed);
}

template <class F>
F next(const char* name, const char* version = nullptr) {
  void* found = version ? ::dlvsym(RTLD_NEXT, name, version) : nullptr;
  if (found == nullptr) found = ::dlsym(RTLD_NEXT, name);
  if (found == nullptr) std::abort();
  return reinterpret_cast<F>(found);
}

// Found once, before any test runs, so that no lookup happens on a counted thread.
struct Next {
  int (*mutex_lock)(pthread_mutex_t*) = next<decltype(mutex_lock)>("pthread_mutex_lock");
  int (*rwlock_rdlock)(pthread_rwlock_t*) = next<decltype(rwlock_rdlock)>("pthread_rwlock_rdlock");
  int (*rwlock_wrlock)(pthread_rwlock_t*) = next<decltype(rwlock_wrlock)>("pthread_rwlock_wrlock");
  int (*cond_wait)(pthread_cond_t*, pthread_mutex_t*) = next<decltype(cond_wait)>("pthread_cond_wait", "GLIBC_2.3.2");
  int (*cond_timedwait)(pthread_cond_t*, pthread_mutex_t*, const timespec*) =
      next<decltype(cond_timedwait)>("pthread_cond_timedwait", "GLIBC_2.3.2");
  int (*cond_clockwait)(pthread_cond_t*, pthread_mutex_t*, clockid_t, const timespec*) =
      next<decltype(cond_clockwait)>("pthread_cond_clockwait");
  int (*semaphore_wait)(sem_t*) = next<decltype(semaphore_wait)>("sem_wait");
  int (*semaphore_timedwait)(sem_t*, const timespec*) = next<decltype(semaphore_timedwait)>("sem_timedwait");
};

const Next& real() {
  static const Next found;
  return found;
}
[[maybe_unused]] const Next& found_at_start = real();

}  // namespace

extern "C" {

int pthread_mutex_lock(pthread_mutex_t* mutex) {
  note(locks);
  return real().mutex_lock(mutex);
}
int pthread_rwlock_rdlock(pthread_rwlock_t* lock) {
  note(locks);
  return real().rwlock_rdlock(lock);
}
int pthread_rwlock_wrlock(pthread_rwlock_t* lock) {
  note(locks);
  return real().rwlock_wrlock(lock);
}
int pthread_cond_wait(pthread_cond_t* cond, pthread_mutex_t* mutex) {
  note(waits);
  return real().cond_wait(cond, mutex);
}
int pthread_cond_timedwait(pthread_cond_t* cond, pthread_mutex_t* mutex, const timespec* until) {
  note(waits);
  return real().cond_timedwait(cond, mutex, until);
}
int pthread_cond_clockwait(pthread_cond_t* cond, pthread_mutex_t* mutex, clockid_t clock, const timespec* until) {
  note(waits);
  return real().cond_clockwait(cond, mutex, clock, until);
}
int sem_wait(sem_t* semaphore) {
  note(waits);
  return real().semaphore_wait(semaphore);
}
int sem_timedwait(sem_t* semaphore, const timespec* until) {
  note(waits);
  return real().semaphore_timedwait(semaphore, until);
}

#if defined(__SANITIZE_ADDRESS__)
// Called by the sanitizer's allocator for every block it hands out or takes back.
void __sanitizer_malloc_hook(const volatile void*, std::size_t) { note(allocations); }
void __sanitizer_free_hook(const volatile void*) { note(allocations); }
#else
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void* __libc_memalign(std::size_t, std::size_t);
void __libc_free(void*);

void* malloc(std::size_t size) {
  note(allocations);
  return __libc_malloc(size);
}
void* calloc(std::size_t count, std::size_t size) {
  note(allocations);
  return __libc_calloc(count, size);
}
void* realloc(void* block, std::size_t size) {
  note(allocations);
  return __libc_realloc(block, size);
}
void* aligned_alloc(std::size_t alignment, std::size_t size) {
  note(allocations);
  return __libc_memalign(alignment, size);
}
int posix_memalign(void** into, std::size_t alignment, std::size_t size) {
  note(allocations);
  *into = __libc_memalign(alignment, size);
  return *into ? 0 : 12;  // ENOMEM
}
void free(void* block) {
  if (block) note(allocations);
  __libc_free(block);
}
#endif
}

namespace test_support {

CountedWaits::CountedWaits() noexcept
    : allocations_(allocations.load()), locks_(locks.load()), waits_(waits.load()) {
  counting = true;
}

CountedWaits::~CountedWaits() { counting = false; }

WaitCounts CountedWaits::counts() const noexcept {
  return {allocations.load() - allocations_, locks.load() - locks_, waits.load() - waits_};
}

}  // namespace test_support

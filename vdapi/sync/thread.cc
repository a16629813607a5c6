// Thread starts and the pool behind them.
//
// A start hands its body to an idle pool thread or creates a new one. While
// MAX_THREADS bodies run, starts wait in a queue and each thread that ends
// a body takes the next one, so work handed to the library always runs.
// Up to kIdleKept threads stay idle for later starts; more end.
#include "vdapi/sync/thread.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <vector>

#include "vdapi/base/text.h"
#include "vdapi/log/dprintf.h"
#include "vdapi/log/printer.h"
#include "vdapi/sync/blocking_region.h"

namespace {

Thread origin_record;
thread_local Thread* current_record = nullptr;
// Whether this thread is its process's main thread: 0 not yet known, 1
// yes, 2 no. Known after the first question, which costs two system calls
// that every lock taken on the main thread would otherwise repeat; a fork
// makes it unknown again in the child (its forking thread is the child's
// main thread).
thread_local int main_thread_known = 0;
[[maybe_unused]] const int kForkForgetsMain = pthread_atfork(nullptr, nullptr, [] { main_thread_known = 0; });
void (*body_end_hook)() = nullptr;

const char* const kStart1Signature = "static int Thread::start(ThreadAttrs&, void (*)(void*), void*, int, char*)";
const char* const kStart2Signature =
    "static int Thread::start(ThreadAttrs&, void (*)(void*, void*), void*, void*, int, char*)";

}  // namespace

Thread* Thread::origin_thread = &origin_record;
ThreadAttrs Thread::default_attrs;

namespace vd {

struct ThreadWork {
  void (*body1)(void*) = nullptr;
  void (*body2)(void*, void*) = nullptr;
  void* arg = nullptr;
  void* arg2 = nullptr;
  int flag = 0;
  const char* name = nullptr;
};

class ThreadPool {
 public:
  static ThreadPool& get() {
    // Never destroyed: pool threads outlive the program's statics.
    static ThreadPool* pool = new ThreadPool;
    return *pool;
  }

  int start(const ThreadAttrs& attrs, const ThreadWork& work);
  void synchronize();
  int running() {
    std::lock_guard<std::mutex> lk(m_);
    return running_;
  }

 private:
  struct Worker {
    Thread record;
    size_t stack_size = 0;
    std::condition_variable cv;
    ThreadWork work;   // under the pool's m_
    bool has_work = false;  // under m_
    bool ready = false;     // under m_: the number is known
  };

  static void* main(void* worker);
  void runWorker(Worker* w);
  void handTo(Worker* w, const ThreadWork& work);

  std::mutex m_;
  std::condition_variable ready_cv_;
  std::condition_variable settled_cv_;
  std::vector<Worker*> idle_;       // under m_
  std::deque<ThreadWork> queued_;   // under m_: starts waiting at the limit
  int running_ = 0;                 // under m_: bodies handed out and not ended
  int handed_ = 0;                  // under m_: handed out, not yet taken up
};

void ThreadPool::handTo(Worker* w, const ThreadWork& work) {
  w->work = work;
  w->has_work = true;
  handed_++;
  w->cv.notify_one();
}

int ThreadPool::start(const ThreadAttrs& attrs, const ThreadWork& work) {
  std::unique_lock<std::mutex> lk(m_);
  if (running_ >= Thread::MAX_THREADS) {
    queued_.push_back(work);
    return Thread::kQueued;
  }
  for (size_t i = idle_.size(); i-- > 0;) {
    Worker* w = idle_[i];
    if (w->stack_size != attrs.stack_size) continue;
    idle_.erase(idle_.begin() + static_cast<long>(i));
    running_++;
    handTo(w, work);
    return w->record.number();
  }

  Worker* w = new Worker;
  w->stack_size = attrs.stack_size;
  pthread_attr_t pattr;
  pthread_attr_init(&pattr);
  pthread_attr_setdetachstate(&pattr, PTHREAD_CREATE_DETACHED);
  int rc = 0;
  if (attrs.stack_size > 0) rc = pthread_attr_setstacksize(&pattr, attrs.stack_size);
  pthread_t id;
  if (rc == 0) rc = pthread_create(&id, &pattr, &ThreadPool::main, w);
  pthread_attr_destroy(&pattr);
  if (rc != 0) {
    delete w;
    // Threads that are busy now will free: queue rather than drop the work.
    if (running_ > 0 && rc == EAGAIN) {
      queued_.push_back(work);
      return Thread::kQueued;
    }
    return -rc;
  }
  running_++;
  // The number is the new thread's own "TI-n", known once it has run. The
  // work is handed over only after it is read: a thread that had its work
  // could end its body, find the idle pool full and be gone before this
  // wait woke.
  handed_++;
  ready_cv_.wait(lk, [&] { return w->ready; });
  int number = w->record.number();
  handed_--;
  handTo(w, work);
  return number;
}

void* ThreadPool::main(void* worker) {
  get().runWorker(static_cast<Worker*>(worker));
  return nullptr;
}

void ThreadPool::runWorker(Worker* w) {
  w->record.number_ = vd::threadIndex();
  w->record.tid_ = static_cast<pid_t>(gettid());
  current_record = &w->record;
  std::unique_lock<std::mutex> lk(m_);
  w->ready = true;
  ready_cv_.notify_all();
  for (;;) {
    w->cv.wait(lk, [&] { return w->has_work; });
    ThreadWork work = w->work;
    w->has_work = false;
    handed_--;
    if (handed_ == 0) settled_cv_.notify_all();
    lk.unlock();

    w->record.clearRecord();
    w->record.name_ = work.name;
    if (work.flag) Thread::gainControl();
    if (work.body2) {
      work.body2(work.arg, work.arg2);
    } else {
      work.body1(work.arg);
    }
    // Whatever the body left held must not stay with an idle thread.
    Thread::loseControl();
    if (body_end_hook) body_end_hook();
    w->record.clearRecord();
    w->record.name_ = nullptr;

    lk.lock();
    if (!queued_.empty()) {
      ThreadWork next = queued_.front();
      queued_.pop_front();
      handTo(w, next);
      continue;
    }
    running_--;
    if (idle_.size() >= static_cast<size_t>(Thread::kIdleKept)) break;
    idle_.push_back(w);
  }
  lk.unlock();
  current_record = nullptr;
  delete w;
}

void ThreadPool::synchronize() {
  vd::BlockingRegion region;
  std::unique_lock<std::mutex> lk(m_);
  settled_cv_.wait(lk, [&] { return handed_ == 0; });
}

}  // namespace vd

namespace {

int startWork(ThreadAttrs& attrs, const vd::ThreadWork& work, const char* signature) {
  int rc = vd::ThreadPool::get().start(attrs, work);
  if (rc == Thread::kQueued) return rc;
  if (rc < 0) {
    char reason[128];
    dprintfx(D_ALWAYS, "%s: Unable to allocate thread, running thread count = %d.  Reason is %s\n", signature,
             Thread::runningCount(), vd_linux_strerror_r(-rc, reason, sizeof reason));
  } else if (vd::debugEnabled(D_THREAD)) {
    dprintfx(D_ALWAYS, "%s: Allocated new thread, running thread count = %d\n", signature, Thread::runningCount());
  }
  return rc;
}

}  // namespace

int Thread::start(ThreadAttrs& attrs, void (*body)(void*), void* arg, int flag, const char* name) {
  if (!body) return -EINVAL;
  vd::ThreadWork work;
  work.body1 = body;
  work.arg = arg;
  work.flag = flag;
  work.name = name;
  return startWork(attrs, work, kStart1Signature);
}

int Thread::start(ThreadAttrs& attrs, void (*body)(void*, void*), void* arg, void* arg2, int flag,
                  const char* name) {
  if (!body) return -EINVAL;
  vd::ThreadWork work;
  work.body2 = body;
  work.arg = arg;
  work.arg2 = arg2;
  work.flag = flag;
  work.name = name;
  return startWork(attrs, work, kStart2Signature);
}

void Thread::synchronize() { vd::ThreadPool::get().synchronize(); }

int Thread::runningCount() { return vd::ThreadPool::get().running(); }

Thread* Thread::currentThread() {
  if (current_record) return current_record;
  if (main_thread_known == 0) main_thread_known = gettid() == getpid() ? 1 : 2;
  if (main_thread_known == 1) {
    // The main thread's record learns its number and id on first use.
    if (origin_record.tid_ == 0) {
      origin_record.number_ = vd::threadIndex();
      origin_record.tid_ = static_cast<pid_t>(gettid());
    }
    return &origin_record;
  }
  return nullptr;
}

void Thread::setBodyEndHook(void (*hook)()) { body_end_hook = hook; }

namespace {
// Atomic: a daemon may register from any thread while the framework starts.
std::atomic<Thread::SignalRegistrar> signal_registrar{nullptr};
}  // namespace

int Thread::register_signal_handler(int sig, void (*handler)(int)) {
  SignalRegistrar registrar = signal_registrar.load(std::memory_order_acquire);
  return registrar ? registrar(sig, handler) : -1;
}

void Thread::setSignalHandlerHook(SignalRegistrar hook) { signal_registrar.store(hook, std::memory_order_release); }

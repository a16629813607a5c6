// Threads and the thread control.
//
// Daemon code runs one thread at a time: a thread runs the system's code
// only while it holds the thread control (gainControl), a single run lock
// of the process. The library gives the control up around every wait that
// can block (a contended lock, Event::wait, timer waits, sleeps, stream
// I/O, child waits; see vd::BlockingRegion) and takes it back after, so the
// control is never held by a blocked thread and never joins a deadlock.
//
// Threads come from a pool. A start beyond MAX_THREADS running bodies is
// queued and its body runs as soon as a thread frees (result -99).
#ifndef VDAPI_SYNC_THREAD_H
#define VDAPI_SYNC_THREAD_H

#include <sys/types.h>

#include <cstddef>

class TransAction;
class Machine;
namespace vd {
class ThreadPool;
}

// How a thread is created. Threads are always detached.
struct ThreadAttrs {
  size_t stack_size = 0;  // 0: the system's default
};

class Thread {
 public:
  static constexpr int MAX_THREADS = 512;  // bodies running at once
  static constexpr int kIdleKept = 32;     // idle pool threads kept
  static constexpr int kQueued = -99;      // start queued at the limit

  // The main thread's object; the starts go through it. Never null.
  static Thread* origin_thread;
  static ThreadAttrs default_attrs;

  // Starts `body(arg)` (or `body(arg, arg2)`) on a pool thread named `name`.
  // A non-zero `flag` runs the body holding the thread control (taken on
  // the new thread before the body; daemon code), 0 without it (a thread
  // that only waits, such as a child's supervisor). Whatever the body
  // leaves held is given up when it returns.
  // Returns the thread's number (its "TI-n" in the log) when a thread took
  // the body at once. Returns -99 when MAX_THREADS bodies run: the start is
  // queued, the body WILL run, and the arguments belong to it as on
  // success. Any other negative result is -errno: no thread exists for the
  // start, the body never runs, and the arguments stay the caller's to free.
  // Logs "...Unable to allocate thread..." at D_ALWAYS for such a failure
  // and "...Allocated new thread..." when D_THREAD is on; -99 logs nothing.
  // Any thread; never blocks on the control.
  static int start(ThreadAttrs& attrs, void (*body)(void*), void* arg, int flag, const char* name);
  static int start(ThreadAttrs& attrs, void (*body)(void*, void*), void* arg, void* arg2, int flag,
                   const char* name);

  // Takes the thread control for the calling thread; returns 1, or 0 at
  // once when the caller holds it already (the transaction passes call it
  // again). Waits in arrival order.
  static int gainControl();
  // Gives the control up; returns 1, or 0 when the caller does not hold it
  // (nothing happens).
  static int loseControl();
  // True when the calling thread holds the control.
  static bool holdsControl();

  // Waits until every thread started before the call has taken its body
  // up (the listeners and timers of start-up are running); starts queued at
  // the limit are not waited for. Gives the control up while waiting.
  static void synchronize();
  // Bodies running now (the "running thread count" of the log lines).
  static int runningCount();

  // The calling thread's record: its pool thread's, the origin thread's on
  // the main thread, null on threads the library did not start.
  static Thread* currentThread();

  // Called on a pool thread after each body, before the thread is reused
  // or kept idle (the identity switch puts the thread's ids back there).
  // Set once during start-up; null for none.
  static void setBodyEndHook(void (*hook)());

  // Registers `handler` for signal `sig` with the running daemon framework,
  // which calls it from its dispatcher, never in signal context. 0 on
  // success; -1 when no framework runs or it does not take `sig`. Any
  // thread.
  static int register_signal_handler(int sig, void (*handler)(int));
  // The framework's registration, installed by the framework when its
  // process object is made (null: none, register_signal_handler gives -1).
  // A hook rather than a call: this layer sits below the framework and
  // includes none of its headers, so the framework hands its function down
  // as the identity switch hands down setBodyEndHook's. Any thread.
  using SignalRegistrar = int (*)(int sig, void (*handler)(int));
  static void setSignalHandlerHook(SignalRegistrar hook);

  // Per-thread state of the daemon code, cleared for each new body: the
  // transaction the thread runs, that transaction's machine, and a word the
  // daemon code saves and restores around work that must not see it.
  TransAction* runningTransaction() const { return transaction_; }
  void setRunningTransaction(TransAction* t) { transaction_ = t; }
  Machine* machine() const { return machine_; }
  void setMachine(Machine* m) { machine_ = m; }
  int word() const { return word_; }
  void setWord(int w) { word_ = w; }

  // The thread's number (its "TI-n"), its name (null when idle) and its
  // kernel thread id.
  int number() const { return number_; }
  const char* name() const { return name_; }
  pid_t tid() const { return tid_; }

  Thread() = default;
  virtual ~Thread() {}
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;

 private:
  friend class vd::ThreadPool;
  void clearRecord() { transaction_ = nullptr; machine_ = nullptr; word_ = 0; }

  TransAction* transaction_ = nullptr;
  Machine* machine_ = nullptr;
  int word_ = 0;
  int number_ = 0;
  const char* name_ = nullptr;
  pid_t tid_ = 0;
};

#endif

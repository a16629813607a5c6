// Output objects: where a Printer hands each finished message. A message is
// a heap `string` that the output object owns from the call on.
#ifndef VDAPI_LOG_PRINTER_OBJ_H
#define VDAPI_LOG_PRINTER_OBJ_H

#include <cstdio>
#include <mutex>

#include "vdapi/base/vd_string.h"

template <class T>
class UiList;

class PrinterObj {
 public:
  // `owned` (may be null) is deleted with this object.
  explicit PrinterObj(PrinterObj* owned = nullptr) : owned_(owned) {}
  PrinterObj(const PrinterObj&) = delete;
  PrinterObj& operator=(const PrinterObj&) = delete;
  virtual ~PrinterObj();

  // Makes the object ready to write to `path`. 0 on success.
  virtual int open(char* path) = 0;
  // Writes `message` whole and deletes it. Returns the byte count written,
  // negative on failure. The object owns `message` from the call on, also
  // when the write fails.
  virtual int dprintfx(string* message) = 0;
  // Copies what was written so far to `path`; -1 when the object cannot.
  virtual int dcopy(char* path) = 0;
  // The object's name ("stdout", "stderr", a log path); never null.
  virtual const char* getName() = 0;
  // The stream written to, or null when the object has none.
  virtual FILE* get_fp() { return nullptr; }
  // Stops all further writing for good: later messages are dropped. Used
  // before the descriptors under the object are closed or reused.
  virtual void disablePrint() {}
  virtual void flushPrint() {}
  // Moves queued messages into `list`; objects that queue nothing leave it.
  virtual void dequeueMsgList(UiList<string>& list) { (void)list; }

 private:
  PrinterObj* owned_;
};

// An output object on a C stream. Each message is written with one
// fprintf("%s") and flushed, so it is on its way at once. The stream is not
// closed by the object: the caller who opened it closes it after the object
// is gone. With a lock (third constructor argument non-zero) any thread may
// write; without one, one thread uses the object.
//
// While a vd::FlushBatch lives on the writing thread, the flush waits: a
// long run of messages to one stream then leaves in a few large writes.
class PrinterToFile : public PrinterObj {
 public:
  // `name` may be null (no name: getName() gives ""); it is copied.
  PrinterToFile(FILE* fp, const char* name, int with_lock);
  ~PrinterToFile() override;

  // The stream is given at construction: nothing to do, returns 0.
  int open(char* path) override;
  // Under the lock when there is one: fprintf(fp, "%s", text), fflush
  // (which waits while a FlushBatch lives on this thread).
  // Returns fprintf's count (0 after disablePrint, negative on a write
  // error); the message is deleted in every case.
  int dprintfx(string* message) override;
  // Always -1: file printers do not copy.
  int dcopy(char* path) override;
  const char* getName() override { return name_.c_str(); }
  FILE* get_fp() override { return fp_; }
  void disablePrint() override;
  void flushPrint() override {}

  // Remembers the path the stream was opened from (for diagnostics).
  void setPath(const char* path) { path_ = path; }
  const char* path() const { return path_.c_str(); }

 private:
  FILE* fp_;
  string name_;
  string path_;
  std::mutex* lock_;  // null: single-threaded use
  bool disabled_ = false;  // under lock_ when there is one
};

// A locked PrinterToFile on stdout named "stdout".
class PrinterToStdout : public PrinterToFile {
 public:
  PrinterToStdout() : PrinterToFile(stdout, "stdout", 1) {}
  int open(char* path) override;  // already open: does nothing, returns 0
};

// A locked PrinterToFile on stderr named "stderr".
class PrinterToStderr : public PrinterToFile {
 public:
  PrinterToStderr() : PrinterToFile(stderr, "stderr", 1) {}
  int open(char* path) override;  // already open: does nothing, returns 0
};

namespace vd {

// Holds back the flush of each message that this thread writes through a
// PrinterToFile, for a long run of output (a listing's rows) from one
// thread. A message to another stream first flushes the one held, so the
// order between standard output and standard error stays as written. The
// held stream is flushed when the outermost batch ends, so it must stay
// open until then. Batches nest.
class FlushBatch {
 public:
  FlushBatch();
  ~FlushBatch();
  FlushBatch(const FlushBatch&) = delete;
  FlushBatch& operator=(const FlushBatch&) = delete;
};


// The quiet output of a command: a nameless PrinterToFile on "/dev/null"
// opened for appending. All such printers share one stream, opened on the
// first call and kept for the life of the process, since an output object
// never closes its stream. Returns null when "/dev/null" cannot be opened.
// The caller owns the object. Thread-safe.
PrinterToFile* makeDevNullPrinter();

}  // namespace vd

#endif

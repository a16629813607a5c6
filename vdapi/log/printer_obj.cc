#include "vdapi/log/printer_obj.h"

#include <cstring>

PrinterObj::~PrinterObj() { delete owned_; }

PrinterToFile::PrinterToFile(FILE* fp, const char* name, int with_lock)
    : fp_(fp), name_(name), lock_(with_lock ? new std::mutex : nullptr) {}

// The lock goes first, then the two texts (members, after this body), then
// the base part with the owned object. The stream stays open.
PrinterToFile::~PrinterToFile() {
  delete lock_;
  lock_ = nullptr;
}

int PrinterToFile::open(char* path) {
  (void)path;
  return 0;
}

namespace {

thread_local int batch_depth = 0;
thread_local FILE* held_stream = nullptr;  // written under a batch, not flushed

void flushHeld() {
  if (held_stream != nullptr) fflush(held_stream);
  held_stream = nullptr;
}

}  // namespace

vd::FlushBatch::FlushBatch() { ++batch_depth; }

vd::FlushBatch::~FlushBatch() {
  if (--batch_depth == 0) flushHeld();
}

int PrinterToFile::dprintfx(string* message) {
  int n = 0;
  {
    std::unique_lock<std::mutex> guard;
    if (lock_) guard = std::unique_lock<std::mutex>(*lock_);
    if (!disabled_ && fp_) {
      if (held_stream != fp_) flushHeld();
      size_t length = strlen(message->c_str());
      n = fwrite(message->c_str(), 1, length, fp_) == length ? static_cast<int>(length) : -1;
      if (batch_depth > 0) {
        held_stream = fp_;
      } else {
        fflush(fp_);
      }
    }
  }
  delete message;
  return n;
}

int PrinterToFile::dcopy(char* path) {
  (void)path;
  return -1;
}

void PrinterToFile::disablePrint() {
  std::unique_lock<std::mutex> guard;
  if (lock_) guard = std::unique_lock<std::mutex>(*lock_);
  disabled_ = true;
}

int PrinterToStdout::open(char* path) {
  (void)path;
  return 0;
}

int PrinterToStderr::open(char* path) {
  (void)path;
  return 0;
}

namespace vd {

PrinterToFile* makeDevNullPrinter() {
  // Opened once: "e" keeps it out of programs this process executes.
  static FILE* const null_stream = fopen("/dev/null", "ae");
  if (!null_stream) return nullptr;
  PrinterToFile* p = new PrinterToFile(null_stream, nullptr, 1);
  p->setPath("/dev/null");
  return p;
}

}  // namespace vd

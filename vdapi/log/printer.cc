/*
 * Decides whether a message is printed, builds its text and passes it to an output object. A
 * caller tests enabled, then calls vformat, then write, which gives the string away. Two locks
 * split the shared state: state_lock_ orders changes to the mask, the switches and the use count,
 * while out_lock_ covers the output pointer. The catalogue handle has no lock, so catalog must
 * finish before other threads print.
 */
#include "vdapi/log/printer.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <new>

#include "vdapi/log/catalogue.h"

std::atomic<Printer*> Printer::def_{nullptr};

Printer::Printer(PrinterObj* out, unsigned long long mask)
    : mask_(mask), effective_(mask | D_ALWAYS), out_(out), catd_(VD_NO_CATALOG) {}

Printer::~Printer() {
  Printer* self = this;
  // Clears the default only if it is this printer; another printer's registration stays.
  def_.compare_exchange_strong(self, nullptr);
  delete out_;
  if (catd_ != VD_NO_CATALOG) catclose(catd_);
}

void Printer::updateEffective() {
  bool on = on_.load() && !disabled_.load();
  // The value is 0 when printing is off, so the single AND in enabled rejects even D_ALWAYS.
  effective_.store(on ? (mask_.load() | D_ALWAYS) : 0);
}

void Printer::setMask(unsigned long long mask) {
  std::lock_guard<std::mutex> guard(state_lock_);
  mask_.store(mask);
  updateEffective();
}

string Printer::vformat(unsigned long long flags, int set, int number, const char* fmt, va_list ap) {
  string text;
  if (!((flags | mask()) & D_NOHEADER)) appendHeader(text);
  const char* use = set < 0 ? fmt : vd::catalogText(catd_, set, number, fmt);
  if (!use) return text;
  if (text.empty()) return vd::vformatString(use, ap);
  text += vd::vformatString(use, ap);
  return text;
}

int Printer::write(string* message) {
  // Held during the output call, so setOutput cannot delete the object while it is in use.
  std::shared_lock<std::shared_mutex> guard(out_lock_);
  if (!out_) {
    delete message;
    return 0;
  }
  return out_->dprintfx(message);
}

int Printer::catalog(const char* name, const char* program, int flags) {
  if (catd_ != VD_NO_CATALOG) catclose(catd_);
  catd_ = nls_init(name, program, flags);
  return catd_ == VD_NO_CATALOG ? -1 : 0;
}

void Printer::setOutput(PrinterObj* out) {
  PrinterObj* old;
  {
    std::unique_lock<std::shared_mutex> guard(out_lock_);
    old = out_;
    out_ = out;
  }
  // Writers using the old object had left before the exclusive lock was granted, so it can be
  // deleted outside the lock. Passing the current object again must not delete it.
  if (old != out) delete old;
}

void Printer::enablePrint(int on) {
  std::lock_guard<std::mutex> guard(state_lock_);
  on_.store(on != 0);
  updateEffective();
}

void Printer::disablePrint() {
  {
    std::lock_guard<std::mutex> guard(state_lock_);
    disabled_.store(true);
    updateEffective();
  }
  std::shared_lock<std::shared_mutex> guard(out_lock_);
  if (out_) out_->disablePrint();
}

int Printer::get_ref() {
  std::lock_guard<std::mutex> guard(state_lock_);
  return ++refs_;
}

int Printer::rel_ref() {
  int count;
  {
    std::lock_guard<std::mutex> guard(state_lock_);
    count = --refs_;
  }
  if (count < 0) {
    fprintf(stderr, "Printer::rel_ref: use count below zero\n");
    abort();
  }
  // Done outside the guarded block, because the mutex is a member and must be unlocked before it
  // is destroyed.
  if (count == 0) delete this;
  return count;
}

void Printer::setDefPrinter(Printer* p) { def_.store(p, std::memory_order_release); }

void Printer::appendHeader(string& out) {
  time_t now = time(nullptr);
  struct tm local;
  localtime_r(&now, &local);
  char stamp[16];  // "MM/DD HH:MM:SS" is 14 characters
  // The buffer's content is unspecified when strftime returns 0.
  if (strftime(stamp, sizeof stamp, "%m/%d %H:%M:%S", &local) == 0) stamp[0] = '\0';
  out += stamp;
  out += ' ';
  if (mask() & D_THREAD) out.appendf("TI-%d ", vd::threadIndex());
}

VdPrinter::VdPrinter() : Printer(new PrinterToStderr, D_ALWAYS) {}

void VdPrinter::appendHeader(string& out) {
  Printer::appendHeader(out);
  out += label_;
}

namespace vd {

int threadIndex() {
  static std::atomic<int> next{1};
  thread_local int mine = next.fetch_add(1);
  return mine;
}

}  // namespace vd

/*
 * Keeps two process-wide texts behind one mutex: a setter swaps in a heap copy or null, and a
 * getter falls back to the default on null.
 */
#include "vdapi/mail/mail_config.h"

#include <mutex>

namespace {

std::mutex g_lock;
string* g_program = nullptr;  // under g_lock; null: the default
string* g_from = nullptr;     // under g_lock; null: the default

void set(string*& slot, const char* value) {
  std::lock_guard<std::mutex> guard(g_lock);
  delete slot;
  slot = value != nullptr && *value != '\0' ? new string(value) : nullptr;
}

// Copies under the lock, since a later set() deletes the string the slot points to.
string get(string* const& slot, const char* fallback) {
  std::lock_guard<std::mutex> guard(g_lock);
  return slot != nullptr ? *slot : string(fallback);
}

}  // namespace

namespace vd {

void setMailProgram(const char* path) { set(g_program, path); }
string mailProgram() { return get(g_program, kDefaultMailProgram); }

void setMailFrom(const char* user) { set(g_from, user); }
string mailFrom() { return get(g_from, kDefaultMailFrom); }

}  // namespace vd

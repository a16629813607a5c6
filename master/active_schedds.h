// The active schedd list of the active central manager's master: the
// machines the central manager last reported as running a queue daemon,
// handed out to submissions (GetScheddList, 15) one public schedd further
// on at each call.
#ifndef MASTER_ACTIVE_SCHEDDS_H
#define MASTER_ACTIVE_SCHEDDS_H

#include <vector>

#include "vdapi/base/vd_string.h"
#include "vdapi/framework/trans_action.h"
#include "vdapi/sync/interval_timer.h"
#include "vdapi/sync/semaphore.h"

class ActiveScheddList {
 public:
  struct Entry {
    string name;
    bool isPublic = true;
  };
  // Replaces the list.
  void set(const std::vector<Entry>& list);
  // The public schedds' names, starting one public schedd further on than
  // the last answer (wrapping); empty when none is public.
  std::vector<string> nextPublic();
  // Every name in list order; the cursor stays.
  std::vector<string> all();
  int cursor();
  int size();

 private:
  Semaphore lock_{1, 0};  // "active schedd list"
  std::vector<Entry> list_;
  int cursor_ = -1;
};

// Asks the central manager for the active schedds; its period doubles
// from 5 s up to 600 s and starts again at 5 s when set anew.
class ScheddHostTimer : public IntervalTimer {
 public:
  ~ScheddHostTimer() override;
  int lock_needed() override { return 1; }
  void IntervalAction() override;
  // The next period after one of `ms`.
  static int nextInterval(int ms);
};

// GetActiveSchedds (14) to the central manager: an empty request; the
// answer is a list of name elements closed by an integer element.
class GetActiveScheddsOutboundTransaction : public OutboundTransAction {
 public:
  GetActiveScheddsOutboundTransaction();
  void do_command() override;
  int reInit(int) override { return 0; }
};

// True when the machine stanza of `host` lets every machine submit to its
// queue daemon (public_schedd, default true).
bool isPublicSchedd(const string& host);

#endif

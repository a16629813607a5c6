// Thresholds over one measured value of one file system (free bytes or
// free inodes), with hysteresis: the low action fires once when the value
// falls below the lower bound, the high action once it rises above the
// upper bound, which arms the low one again. Equal to a bound fires
// nothing. All values are 64-bit.
#ifndef MASTER_THRESHOLDS_H
#define MASTER_THRESHOLDS_H

#include "vdapi/base/vd_string.h"

class Master;

class Threshhold {
 public:
  Threshhold(const string& name, const string& unit, long long low, long long high, Master* master);
  virtual ~Threshhold() = default;

  // Evaluates one measurement; `description` names the file system.
  void check(long long value, const string& description);

  // Which activities write to the file system (only a suspend threshold
  // keeps them).
  virtual void setLogs(int) {}
  virtual void setSavelogs(int) {}
  virtual void setSchedd(int) {}
  virtual void setStartd(int) {}
  virtual void setHistory(int) {}
  virtual void setReservationHistory(int) {}

  // Takes over an older threshold's state and previous value, so that a
  // reconfiguration does not forget a suspension that is in force.
  void takeOver(const Threshhold& old);
  int state() const { return state_; }
  long long previous() const { return previous_; }
  const string& name() const { return name_; }

 protected:
  virtual void lowAction(const string& description) { (void)description; }
  virtual void highAction(const string& description) { (void)description; }
  // Logs `text` and mails it (when there is a master).
  void tellAdministrator(const string& subject, const string& text);
  string scaled(long long v) const;
  // The first three lines of the notify and suspend texts.
  string crossing(const string& description, const char* what, long long bound) const;

  string name_;
  string unit_;
  long long current_ = 0;
  long long low_;
  long long high_;
  Master* master_;
  long long previous_;
  int state_ = 1;  // 1 armed low, 0 armed high
};

class NotifyThreshhold : public Threshhold {
 public:
  using Threshhold::Threshhold;

 protected:
  void lowAction(const string& description) override;
  void highAction(const string& description) override;
};

class SuspendThreshhold : public Threshhold {
 public:
  using Threshhold::Threshhold;
  void setLogs(int on) override { logs = on & 1; }
  void setSavelogs(int on) override { savelogs = on & 1; }
  void setSchedd(int on) override { schedd = on & 1; }
  void setStartd(int on) override { startd = on & 1; }
  void setHistory(int on) override { history = on & 1; }
  void setReservationHistory(int on) override { reservationHistory = on & 1; }
  // Resumes at once what an older fired threshold stopped and this one no
  // longer carries.
  void resumeDropped(const SuspendThreshhold& old);

  unsigned logs : 1 = 0;
  unsigned savelogs : 1 = 0;
  unsigned schedd : 1 = 0;
  unsigned startd : 1 = 0;
  unsigned history : 1 = 0;
  unsigned reservationHistory : 1 = 0;

 protected:
  void lowAction(const string& description) override;
  void highAction(const string& description) override;
};

class TerminateThreshhold : public Threshhold {
 public:
  using Threshhold::Threshhold;

 protected:
  void lowAction(const string& description) override;
};

// "low high" of a bound key: numbers with an optional K, M, G or T
// (1024). False for anything else.
bool parseBounds(const string& text, long long* low, long long* high);

#endif

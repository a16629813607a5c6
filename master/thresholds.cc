/*
 * Turns successive measurements of a value into actions that run once per crossing: mail, stopping
 * or resuming activities, or a shutdown of the master. check() compares each value with the
 * previous one and calls the subclass's lowAction() or highAction(), whose texts read current_, so
 * it is set before either runs. state_ and previous_ live on between calls, and takeOver() hands
 * them to a replacement threshold. resumeDropped() then restarts what that replacement would not
 * restart itself. parseBounds() stands apart from the classes and reads a pair of bounds from
 * text.
 */
#include "master/thresholds.h"

#include <cctype>
#include <cstdlib>

#include "master/master.h"
#include "vdapi/base/formats.h"
#include "vdapi/log/dprintf.h"

// previous_ starts just above the lower bound so that a first measurement already below it counts
// as a fall: with low 100 it is 101, and check(50) fires at once.
Threshhold::Threshhold(const string& name, const string& unit, long long low, long long high, Master* master)
    : name_(name), unit_(unit), low_(low), high_(high), master_(master), previous_(low + 1) {}

void Threshhold::check(long long value, const string& description) {
  current_ = value;
  // Both the state and a real crossing are needed. With bounds 100 and 200, the values 150, 90,
  // 150, 90, 201 fire low at the first 90, nothing at the second, and high at 201.
  if (state_ == 1 && previous_ >= low_ && value < low_) {
    lowAction(description);
    state_ = 0;
  } else if (state_ == 0 && previous_ <= high_ && value > high_) {
    highAction(description);
    state_ = 1;
  }
  previous_ = value;
}

void Threshhold::takeOver(const Threshhold& old) {
  state_ = old.state_;
  previous_ = old.previous_;
}

string Threshhold::scaled(long long v) const { return ScaledNumber(v, unit_.c_str()).format(0); }

void Threshhold::tellAdministrator(const string& subject, const string& text) {
  if (master_) master_->mail_to_admin(subject, text, 0);
}

string Threshhold::crossing(const string& description, const char* what, long long bound) const {
  return description + "\n" + name_ + what + scaled(bound) + "\nit is currently at " + scaled(current_);
}

void NotifyThreshhold::lowAction(const string& description) {
  string text = crossing(description, " has fallen below the specified lower Notify threshhold of ", low_);
  dprintfx(D_ALWAYS, "%s\n", text.c_str());
  tellAdministrator(name_ + " Low", text);
}

void NotifyThreshhold::highAction(const string& description) {
  string text = crossing(description, " has recovered and is now above specified upper Notify threshhold of ", high_);
  dprintfx(D_ALWAYS, "%s\n", text.c_str());
  tellAdministrator("Filesystem Space recovered", text);
}

void SuspendThreshhold::lowAction(const string& description) {
  string text = crossing(description, " has fallen below the specified lower Suspend threshhold of ", low_);
  if (logs) text += "\nVandrel logs are being stopped";
  if (savelogs) text += "\nVandrel savelogs are being stopped";
  if (schedd) {
    text += "\nSchedd is being drained";
    if (master_) master_->sendDrainCommand(1);
  }
  if (startd) {
    text += "\nStartd is being drained";
    if (master_) master_->sendDrainCommand(2);
  }
  if (history) text += "\nAccounting is being turned off";
  if (reservationHistory) text += "\nReservation accounting is being turned off";
  dprintfx(D_ALWAYS, "%s\n", text.c_str());
  tellAdministrator("Vandrel suspended", text);
  if (!master_) return;
  // The switches are thrown after the message has been logged and mailed, so the notice of the
  // suspension goes out before enableLogs(0).
  if (logs) master_->enableLogs(0);
  if (savelogs) master_->enableSavelogs(0);
  if (history) master_->enableAccounting(0);
  if (reservationHistory) master_->enableReservationAccounting(0);
}

void SuspendThreshhold::highAction(const string& description) {
  string text = description + "\n" + name_ + " has risen above the upper Suspend threshhold of " + scaled(high_) +
                "\nit is currently at " + scaled(current_);
  if (logs) text += "\nVandrel logs are being resumed";
  if (savelogs) text += "\nVandrel savelogs are being resumed";
  if (schedd) {
    text += "\nSchedd is being resumed";
    if (master_) master_->sendResumeCommand(1);
  }
  if (startd) {
    text += "\nStartd is being resumed";
    if (master_) master_->sendResumeCommand(2);
  }
  if (history) text += "\nAccounting is being turned on";
  if (reservationHistory) text += "\nReservation accounting is being turned on";
  dprintfx(D_ALWAYS, "%s\n", text.c_str());
  tellAdministrator("Vandrel resumed", text);
  if (!master_) return;
  if (logs) master_->enableLogs(1);
  if (savelogs) master_->enableSavelogs(1);
  if (history) master_->enableAccounting(1);
  if (reservationHistory) master_->enableReservationAccounting(1);
}

void SuspendThreshhold::resumeDropped(const SuspendThreshhold& old) {
  // State 0 means the old low action has fired and its high action has not. Activities carried by
  // both thresholds are left alone here, since the new one's highAction() resumes them once it has
  // taken over that state.
  if (old.state_ != 0 || !master_) return;
  if (old.schedd && !schedd) master_->sendResumeCommand(1);
  if (old.startd && !startd) master_->sendResumeCommand(2);
  if (old.logs && !logs) master_->enableLogs(1);
  if (old.savelogs && !savelogs) master_->enableSavelogs(1);
  if (old.history && !history) master_->enableAccounting(1);
  if (old.reservationHistory && !reservationHistory) master_->enableReservationAccounting(1);
}

void TerminateThreshhold::lowAction(const string& description) {
  string text = "Vandrel is being terminated because " + description + "\n" + name_ +
                " has fallen below the specified lower Terminate threshhold of " + scaled(low_) +
                "\nit is currently at " + scaled(current_);
  // A suspension may have turned logging off, so it is turned on for this message and the value
  // enableLogs() returned is put back afterwards.
  int was = master_ ? master_->enableLogs(1) : 1;
  dprintfx(D_ALWAYS, "%s\n", text.c_str());
  if (master_) master_->enableLogs(was);
  tellAdministrator("Vandrel terminated", text);
  // The shutdown comes last, after the log line and the mail that explain it.
  if (master_) master_->sigShutdown(1);
}

namespace {

bool parseOne(const char*& p, long long* out) {
  while (*p == ' ' || *p == '\t') ++p;
  char* end = nullptr;
  long long v = strtoll(p, &end, 10);
  // strtoll leaves end at p when it finds no digits, so an empty or non-numeric word fails.
  if (end == p) return false;
  p = end;
  long long mult = 1;
  switch (toupper(static_cast<unsigned char>(*p))) {
    case 'K': mult = 1024LL; ++p; break;
    case 'M': mult = 1024LL * 1024; ++p; break;
    case 'G': mult = 1024LL * 1024 * 1024; ++p; break;
    case 'T': mult = 1024LL * 1024 * 1024 * 1024; ++p; break;
    default: break;
  }
  // Only one suffix letter may follow the number: "2k" gives 2048, while "10MB" fails on the B.
  if (*p && *p != ' ' && *p != '\t') return false;
  *out = v * mult;
  return true;
}

}  // namespace

bool parseBounds(const string& text, long long* low, long long* high) {
  const char* p = text.c_str();
  long long a = 0, b = 0;
  // The first call leaves p behind its number, which is where the second one starts. The outputs
  // are written only once the whole text has been accepted.
  if (!parseOne(p, &a) || !parseOne(p, &b)) return false;
  while (*p == ' ' || *p == '\t') ++p;
  if (*p) return false;
  *low = a;
  *high = b;
  return true;
}

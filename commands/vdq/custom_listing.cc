/*
 * Builds the lines of the custom table and the raw listing one category at a time. Both listing
 * functions walk the caller's array of category codes in order and ask value() for the data, which
 * it either fits to a fixed column or, for raw output, returns at full length. Header and dash
 * lines take their texts and widths from the category table through FindCategory, so the widths
 * written in value() must equal those in that table or the columns stop lining up. A line is
 * gathered in a string and printed once at the end.
 */
#include "commands/vdq/custom_listing.h"

#include <stdlib.h>
#include <string.h>

#include <string>

#include "commands/support/exit_status.h"
#include "commands/support/ruler_texts.h"
#include "commands/vdq/format_list.h"
#include "commands/vdq/records.h"
#include "commands/vdq/row_text.h"
#include "commands/vdq/standard_listing.h"
#include "commands/vdq/step_texts.h"
#include "commands/vdq/vdq_state.h"
#include "vdapi/base/ids.h"
#include "vdapi/log/catalogue.h"
#include "vdapi/log/dprintf.h"

namespace {

// States 9 and 13 are listed here but not in codeShown: such a step shows its completion date
// while its CC column stays blank.
bool completionShown(int state) {
  return state == 8 || state == 9 || state == 10 || state == 12 || state == 13 || state == 14;
}
bool codeShown(int state) { return state == 8 || state == 10 || state == 12 || state == 14; }

std::string dateText(long when, int form) {
  // Zero or a negative time counts as unset and gives an empty text, so an unset date does not
  // print as the epoch.
  if (when <= 0) return "";
  time_t t = when;
  return CreateTimeString(&t, form);
}

const char* header(const VdqCategory& c) {
  // Each number's own literal, so the catalogue collects every header.
  switch (c.header_number) {
    case 146: return vd::catalogText(catd, 14, 146, "Job Name");
    case 147: return vd::catalogText(catd, 14, 147, "Step Name");
    case 148: return vd::catalogText(catd, 14, 148, "Step Id");
    case 149: return vd::catalogText(catd, 14, 149, "Owner");
    case 150: return vd::catalogText(catd, 14, 150, "ST");
    case 151: return vd::catalogText(catd, 14, 151, "Queue Date");
    case 152: return vd::catalogText(catd, 14, 152, "Disp. Date");
    case 153: return vd::catalogText(catd, 14, 153, "Comp. Date");
    case 154: return vd::catalogText(catd, 14, 154, "Hold Until");
    case 155: return vd::catalogText(catd, 14, 155, "CC");
    case 156: return vd::catalogText(catd, 14, 156, "PRI");
    case 157: return vd::catalogText(catd, 14, 157, "Im.Size");
    case 158: return vd::catalogText(catd, 14, 158, "Type");
    case 159: return vd::catalogText(catd, 14, 159, "NM");
    case 160: return vd::catalogText(catd, 14, 160, "NW");
    case 161: return vd::catalogText(catd, 14, 161, "Class");
    case 162: return vd::catalogText(catd, 14, 162, "VD Group");
    case 163: return vd::catalogText(catd, 14, 163, "Unix Group");
    case 164: return vd::catalogText(catd, 14, 164, "Account");
    case 165: return vd::catalogText(catd, 14, 165, "Running On");
    case 617: return vd::catalogText(catd, 14, 617, "Reservation ID");
    case 652: return vd::catalogText(catd, 14, 652, "Scheduling Cluster");
    case 653: return vd::catalogText(catd, 14, 653, "Submitting Cluster");
    case 654: return vd::catalogText(catd, 14, 654, "User Requested Cluster");
    case 657: return vd::catalogText(catd, 14, 657, "Submitting User");
    case 676: return vd::catalogText(catd, 14, 676, "Sending Cluster");
    // A category whose number has no case above still gets a header: the default text from its
    // table entry.
    default: return c.header;
  }
}

const char* dashes(const VdqCategory& c) { return vd::rulerDashes(c.dash_number, c.dashes); }

// A text cut to and padded to `width`.
std::string column(const std::string& text, int width) {
  // The width goes in twice: as field width it pads, as precision it cuts. With width 4, "SER"
  // gains one blank and "Serial" becomes "Seri".
  return rowf("%-*.*s", width, width, text.c_str());
}

std::string typeText(int type, bool raw) {
  // Type 3 reads NQS in the table but Serial in raw output. A type outside 0 to 3 gives an empty
  // text, which column() turns into blanks.
  switch (type) {
    case 0: return raw ? "Serial" : "SER";
    case 1: return raw ? "General Parallel" : "PAR";
    case 2: return raw ? "PVM3" : "PVM3";
    case 3: return raw ? "Serial" : "NQS";
    default: return "";
  }
}

// The value of category `code` for `step`; `raw` for -r.
std::string value(int code, VDQ_STEP* step, bool raw) {
  // The job-level categories read through this pointer, so step->job must be set.
  VDQ_JOB* job = step->job;
  int form = raw ? 1 : 0;
  switch (code) {
    case 0x1: return raw ? job->job_name : column(job->job_name, 20);
    case 0x2: return raw ? step->step_name : column(step->step_name, 20);
    case 0x4:
      // Raw output spells out the full host name; the table has CreateIdString shorten the id to
      // suit its 24 columns.
      return raw ? rowf("%s.%d.%d", step->host.c_str(), step->job_number, step->step_number)
                 : column(CreateIdString(step, 24, 18, 5), 24);
    case 0x8: return raw ? job->owner : column(job->owner, 11);
    case 0x10: {
      std::string s = GetStepStatus(step->state, step->flags, raw ? 8 : 4, nullptr, nullptr, step->preempt_reason);
      return raw ? s : column(s, 2);
    }
    case 0x20: return raw ? dateText(job->queue_date, form) : column(dateText(job->queue_date, form), 11);
    case 0x40: return raw ? dateText(step->dispatch_time, form) : column(dateText(step->dispatch_time, form), 11);
    case 0x100: {
      std::string d = completionShown(step->state) ? dateText(step->completion_date, form) : "";
      return raw ? d : column(d, 11);
    }
    case 0x200: return raw ? dateText(step->hold_until, form) : column(dateText(step->hold_until, form), 11);
    case 0x400:
      // The three blanks hold the column's place, so the fields after it stay under their headers.
      if (!codeShown(step->state)) return raw ? "" : column("", 3);
      return raw ? rowf("%d", step->completion_code) : rowf("%-3d", z_imax(step->completion_code, 999));
    case 0x800: return raw ? rowf("%d", step->user_priority) : rowf("%-3d", z_imax(step->user_priority, 999));
    case 0x1000:
      if (raw) return rowf("%lld", step->image_size);
      // A size of more than 11 digits would overrun the column, so it changes to exponent form:
      // 123456789012 prints as 1.235e+11, padded to 11.
      if (step->image_size > 99999999999LL) return rowf("%-11.3e", static_cast<double>(step->image_size));
      return rowf("%-11lld", step->image_size);
    case 0x2000: return raw ? typeText(step->step_type, true) : column(typeText(step->step_type, false), 4);
    case 0x4000: {
      int n = static_cast<int>(step->machines.size());
      return raw ? rowf("%d", n > 0 ? n : 0) : rowf("%-4d", z_imax(n, 9999));
    }
    case 0x8000:
      return raw ? rowf("%d", step->user_space_windows) : rowf("%-4d", z_imax(step->user_space_windows, 9999));
    case 0x10000: return raw ? step->job_class : column(step->job_class, 10);
    case 0x20000: return raw ? step->group : column(step->group, 10);
    case 0x40000: return raw ? job->unix_group : column(job->unix_group, 10);
    case 0x80000: return raw ? step->account : column(step->account, 8);
    case 0x100000: return raw ? RunningOnText(step, false) : column(RunningOnText(step, true), 24);
    case 0x200000: {
      if (raw || step->reservation_id.empty()) return raw ? step->reservation_id : column("", 24);
      std::string copy = step->reservation_id;
      // trunc_reservation_id works on a writable, NUL-terminated buffer, hence the copy into a
      // vector with its own terminator; the step's id stays untouched.
      std::vector<char> buf(copy.begin(), copy.end());
      buf.push_back('\0');
      trunc_reservation_id(buf.data(), 24);
      return column(buf.data(), 24);
    }
    case 0x400000: return raw ? job->scheduling_cluster : column(job->scheduling_cluster, 18);
    case 0x800000: return raw ? job->submitting_cluster : column(job->submitting_cluster, 18);
    case 0x1000000: return raw ? job->requested_cluster : column(job->requested_cluster, 24);
    case 0x2000000: return raw ? job->submitting_user : column(job->submitting_user, 18);
    case 0x4000000: return raw ? job->sending_cluster : column(job->sending_cluster, 18);
    // An unknown code gives an empty field. Display_R_Format still writes its separator, so the
    // fields after it keep their positions.
    default: return "";
  }
}

}  // namespace

void Display_F_Format(int kind, VDQ_STEP* step, const int* formats, int format_count) {
  std::string line;
  for (int i = 0; i < format_count; ++i) {
    // The separator is added before the lookup, so an unknown code leaves just this blank. That
    // happens alike in the header, dash and data lines, which keeps them aligned.
    if (i) line += ' ';
    const VdqCategory* c = FindCategory(formats[i]);
    if (c == nullptr) continue;
    if (kind == 1) {
      line += column(header(*c), c->width);
    } else if (kind == 2) {
      line += column(dashes(*c), c->width);
    } else {
      // Leaving here skips the print after the loop, so a null step yields no partial row.
      if (step == nullptr) return;
      line += value(formats[i], step, false);
    }
  }
  dprintfx(0x83, 15, 6, "%1$s\n", line.c_str());
}

void Display_R_Format(VDQ_STEP* step, const int* formats, int format_count) {
  if (step == nullptr) return;
  std::string line;
  for (int i = 0; i < format_count; ++i) {
    // Separators stand between fields only: three codes give two of them, with none at the end.
    if (i) line += '!';
    line += value(formats[i], step, true);
  }
  dprintfx(0x83, 15, 6, "%1$s\n", line.c_str());
}

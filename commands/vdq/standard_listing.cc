/*
 * Turns jobs into listing rows and counts their steps by state. StepDisplay::show() copies a job
 * into records, counts each step and passes it to the layout of the display type. Standard and Sky
 * Loom rows collect in the shared query_status_lines until finish() sorts and prints them, while
 * extended rows print at once. finish() also adds the object's counts to the program-wide totals,
 * so it belongs after the last show(), once per object.
 */
#include "commands/vdq/standard_listing.h"

#include <pwd.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "commands/support/fatal_messages.h"
#include "commands/vdq/custom_listing.h"
#include "commands/vdq/jcf_display.h"
#include "commands/vdq/long_listing.h"
#include "commands/vdq/records.h"
#include "commands/vdq/row_text.h"
#include "commands/vdq/step_texts.h"
#include "commands/vdq/vdq_state.h"
#include "vdapi/base/formats.h"
#include "vdapi/base/hosts.h"
#include "vdapi/client/query_kinds.h"
#include "vdapi/log/dprintf.h"
#include "vdapi/log/printer_obj.h"
#include "vdapi/model/job.h"
#include "vdapi/model/sky_loom.h"
#include "vdapi/model/step.h"
#include "vdapi/model/step_enums.h"

// Larger keys print first, so state 3 (key 15) leads and state 8 (key 1) comes last. States
// without a case share key 6, which puts them below state 19 (key 9) and above state 6 (key 3).
int StateSortKey(int state) {
  switch (state) {
    case 8: return 1;
    case 10: return 2;
    case 6: return 3;
    case 19: return 9;
    case 17: return 10;
    case 15: return 11;
    case 0: return 12;
    case 1: return 13;
    case 2: return 14;
    case 3: return 15;
    default: return 6;
  }
}

namespace {

// The columns every row starts with: "%-<idWidth>s %-<w>.<w>s %2d/%-2d
// %02d:%02d %-2s " (id, owner, submission time, state).
void appendRowStart(std::string& row, const std::string& id, int idWidth, const std::string& owner, int ownerWidth,
                    const struct tm& t, const std::string& state) {
  appendLeft(row, id.c_str(), idWidth);
  row += ' ';
  appendCut(row, owner.c_str(), ownerWidth);
  row += ' ';
  // tm_mon counts from 0, hence the added 1. The 7th of March at 09:05 becomes " 3/7  09:05":
  // month right-aligned, day left-aligned, time zero-filled.
  appendInt(row, t.tm_mon + 1, 2, IntAlign::kRight);
  row += '/';
  appendInt(row, t.tm_mday, 2, IntAlign::kLeft);
  row += ' ';
  appendInt(row, t.tm_hour, 2, IntAlign::kZero);
  row += ':';
  appendInt(row, t.tm_min, 2, IntAlign::kZero);
  row += ' ';
  appendLeft(row, state.c_str(), 2);
  row += ' ';
}

}  // namespace

// Both comparisons are descending, and the key outranks the priority: key 15 with priority 1 goes
// before key 12 with priority 50. Equal rows must compare false both ways, as std::stable_sort
// requires a strict ordering.
bool Comp_QS_Lines(const VDQ_STATUS_LINE& a, const VDQ_STATUS_LINE& b) {
  if (a.sort_key != b.sort_key) return a.sort_key > b.sort_key;
  return a.priority > b.priority;
}

// The result points into one static string that the next call overwrites, so a caller that keeps
// the text must copy it, as DisplayStepStandard does. A step without machines, or whose first
// machine has no name, gives "" whatever its state.
const char* RunningOnText(const VDQ_STEP* step, bool cutDomain) {
  static std::string text;
  text.clear();
  if (step == nullptr || step->machines.empty() || step->machines[0]->name.empty()) return text.c_str();
  int active = 0, idle = 0;
  GetStepStatus(step->state, step->flags, 2, &active, &idle, step->preempt_reason);
  if (active) {
    text = step->machines[0]->name;
    if (cutDomain) {
      // Cuts at the first dot, so "n1.site.org" becomes "n1"; a name without a dot stays whole.
      size_t dot = text.find('.');
      if (dot != std::string::npos) text.erase(dot);
    }
  } else if (idle) {
    text = "(alloc)";
  }
  return text.c_str();
}

// The header kinds return before the step is looked at, so finish() may pass null for them. A row
// needs a step whose parent job is set, because the owner and the submission time come from the
// job record.
void DisplayStepStandard(int kind, VDQ_STEP* step, int query_source) {
  bool extended = query_source == 2;
  bool skyLoom = query_source == 0x80;
  if (kind == 1) {
    if (extended) {
      dprintfx(0x83, 14, 6, "Id                Owner     Submitted   ST PRI Class    Running On Job CPU      \n");
    } else if (skyLoom) {
      dprintfx(0x83, 14, 314, "Id                       Owner      Submitted   VD SK PT Partition        Size  \n");
    } else {
      dprintfx(0x83, 14, 5, "Id                       Owner      Submitted   ST PRI Class        Running On \n");
    }
    return;
  }
  if (kind == 2) {
    if (extended) {
      dprintfx(0x83, 14, 8, "----------------- --------- ----------- -- --- -------- ---------- -------------\n");
    } else if (skyLoom) {
      dprintfx(0x83, 14, 315, "________________________ __________ ___________ __ __ __ ________________ ______\n");
    } else {
      dprintfx(0x83, 14, 7, "------------------------ ---------- ----------- -- --- ------------ -----------\n");
    }
    return;
  }
  if (step == nullptr || step->job == nullptr) return;
  Step* source = step->source_step;
  if (skyLoom && (source == nullptr || source->mode() != MODE_SKY_LOOM)) return;
  int active = 0, idle = 0;
  std::string state = GetStepStatus(step->state, step->flags, 2, &active, &idle, step->preempt_reason);
  time_t queued = step->job->queue_date;
  struct tm t {};
  localtime_r(&queued, &t);
  std::string runningOn = RunningOnText(step, true);
  std::string row;
  if (extended) {
    std::string id = CreateIdString(step, 17, 12, 4);
    std::string cpu = "none recorded";
    if (step->usage) {
      const rusage64& u = step->usage->step_rusage;
      // User and system time are added as seconds and microseconds apart, then joined as a double,
      // so microseconds summing to over a million carry correctly: 61 s + 1 s with 700000 us +
      // 500000 us gives 63.2.
      double seconds = static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
                       static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 0.000001;
      cpu = format_time(seconds).c_str();
      if (cpu.size() > 13) cpu.resize(13);
    }
    // "%-17s %-9.9s %2d/%-2d %02d:%02d %-2s %-3d %-8.8s %-10.10s %-13.13s"
    appendRowStart(row, id, 17, step->job->owner, 9, t, state);
    appendInt(row, step->user_priority, 3, IntAlign::kLeft);
    row += ' ';
    appendCut(row, step->job_class.c_str(), 8);
    row += ' ';
    appendCut(row, runningOn.c_str(), 10);
    row += ' ';
    appendCut(row, cpu.c_str(), 13);
    // The row is passed as an argument and not as the format, so a percent sign in an owner or
    // class name prints as it is.
    dprintfx(0x83, 15, 6, "%1$s\n", row.c_str());
    return;
  }
  std::string id = CreateIdString(step, 24, 18, 5);
  std::string skState, partState, partition, size;
  // The four Sky Loom columns stay empty for an idle step or one with nothing allocated; the
  // padding below still keeps the partition columns aligned. The two state names are cut to two
  // letters to fit their columns.
  if (skyLoom && !idle && source->skAllocated() > 0) {
    skState = std::string(vd::skJobStateName(source->skJobState())).substr(0, 2);
    partState = std::string(vd::skName(vd::kSkPartitionState, source->skPartitionState())).substr(0, 2);
    partition = source->skPartition().c_str();
    size = std::to_string(source->skSize());
  }
  // "%-24s %-10.10s %2d/%-2d %02d:%02d %-2s ", then the listing's own columns
  appendRowStart(row, id, 24, step->job->owner, 10, t, state);
  if (skyLoom) {
    // "%-2s %-2s %-16.16s %s"
    appendLeft(row, skState.c_str(), 2);
    row += ' ';
    appendLeft(row, partState.c_str(), 2);
    row += ' ';
    appendCut(row, partition.c_str(), 16);
    row += ' ';
    row += size;
  } else {
    // "%-3d %-12.12s %-s"
    appendInt(row, step->user_priority, 3, IntAlign::kLeft);
    row += ' ';
    appendCut(row, step->job_class.c_str(), 12);
    row += ' ';
    row += runningOn;
  }
  // Rows are ordered by q_sysprio, although the PRI column shows user_priority, so the printed
  // priorities need not descend. The row is stored as finished text and outlives the step record,
  // which show() frees.
  query_status_lines.push_back({StateSortKey(step->state), step->q_sysprio, row});
}

void DisplayQueryStatusLines() {
  // Rows equal in key and priority keep the order of the answer.
  std::stable_sort(query_status_lines.begin(), query_status_lines.end(), Comp_QS_Lines);
  vd::FlushBatch batch;
  for (const VDQ_STATUS_LINE& r : query_status_lines) dprintfx(0x83, 15, 6, "%1$s\n", r.line.c_str());
  // Emptied so that a later pass doesn't print these rows again.
  query_status_lines.clear();
}

namespace {

void printSummary(int total, int waiting, int pending, int running, int held, int preempted) {
  // The wording depends on whether all jobs were asked for. Arguments are numbered so that a
  // translated message can put them in another order.
  if (query_all_jobs) {
    dprintfx(0x83, 14, 506,
             "%1$d job step(s) in queue, %2$d waiting, %3$d pending, %4$d running, %5$d held, %6$d preempted\n",
             total, waiting, pending, running, held, preempted);
  } else {
    dprintfx(0x83, 14, 590,
             "%1$d job step(s) in query, %2$d waiting, %3$d pending, %4$d running, %5$d held, %6$d preempted\n",
             total, waiting, pending, running, held, preempted);
  }
}

}  // namespace

void PrintStepSummary(int total, int waiting, int pending, int running, int held, int preempted) {
  printSummary(total, waiting, pending, running, held, preempted);
}

StepDisplay::StepDisplay(const int* formats, int format_count, int display_type, int query_source)
    : formats_(formats),
      format_count_(format_count),
      display_type_(display_type),
      query_source_(query_source),
      sorted_(display_type == kDisplayStandard && query_source != kSourceQueueDaemons) {}

// Command file display works on the job itself, without records, and adds one to the program-wide
// total per job, not per step. The other displays go through the record tree.
void StepDisplay::show(Job* job) {
  if (job == nullptr) return;
  if (display_type_ == kDisplayCommandFile) {
    ++TotalJobSteps_vdqx;
    DisplayUsersJCF(job);
    return;
  }
  // The standard display copies only what its rows read. A new column there must use a field that
  // RecordDetail::kRows fills, or it will print empty.
  VDQ_JOB* rec =
      Create_VDQ_JOB(job, display_type_ == kDisplayStandard ? RecordDetail::kRows : RecordDetail::kWhole);
  if (rec == nullptr) return;
  for (auto& stepRec : rec->steps) {
    VDQ_STEP* step = stepRec.get();
    if (step == nullptr) break;
    // first_trip is shared by the whole program, not held per object, so headers and the passwd
    // check happen once until something sets it again. This runs before the state check below, so
    // a first step with an unusable state still brings out the headers.
    if (first_trip) {
      first_trip = 0;
      if (display_type_ == kDisplayLong) {
        if (getpwuid(getuid()) == nullptr) {
          dprintfx(0x83, 2, 77, "%1$s: 3861-122 Unable to get passwd entry for uid \"%2$d\"\n", MyName,
                   static_cast<int>(getuid()));
          exit(1);
        }
      } else if (display_type_ == kDisplayCustom) {
        Display_F_Format(1, step, formats_, format_count_);
        Display_F_Format(2, step, formats_, format_count_);
      } else if (sorted_) {
        // Sorted rows wait for the whole answer, and so do their headers.
        header_due_ = true;
      } else if (display_type_ != kDisplayRaw) {
        DisplayStepStandard(1, step, query_source_);
        DisplayStepStandard(2, step, query_source_);
      }
    }
    int state = step->state;
    // Steps with a state outside 0 to 22 are neither counted nor shown; the trace appears only
    // with Cmd_Debug set.
    if (state > 22 || state < 0) {
      if (Cmd_Debug) {
        dprintfx(D_ALWAYS | D_NOHEADER, "Status of job step %s.%d.%d can not be determined. Status = %d\n",
                 step->host.c_str(), step->job_number, step->step_number, state);
      }
      continue;
    }
    // The total grows only together with one of the five other counts, so it equals their sum.
    // States 0 and 15 count as held when either hold flag is set, else as waiting. States without
    // a case are shown but not counted: steps in states 0 (user hold), 3 and 9 give three rows but
    // a total of 2, one held and one running.
    switch (state) {
      case 0:
      case 15:
        ++total_;
        if (step->flags & (kVdqUserHold | kVdqSystemHold)) {
          ++held_;
        } else {
          ++waiting_;
        }
        break;
      case 17:
      case 18:
      case 19:
        ++total_, ++held_;
        break;
      case 1:
      case 2:
      case 21:
      case 22:
        ++total_, ++pending_;
        break;
      case 3:
        ++total_, ++running_;
        break;
      case 20:
        ++total_, ++preempted_;
        break;
      default:
        break;
    }
    if (display_type_ == kDisplayLong) {
      DisplayStepLong(4, step, query_source_, rec);
    } else if (display_type_ == kDisplayCustom) {
      Display_F_Format(4, step, formats_, format_count_);
    } else if (display_type_ == kDisplayRaw) {
      Display_R_Format(step, formats_, format_count_);
    } else {
      DisplayStepStandard(4, step, query_source_);
    }
  }
  // Reached also when a null step ends the loop early, so the record tree is released on each path
  // that created it, except the exit above.
  Free_VDQ_JOB(rec);
}

void StepDisplay::finish() {
  // The headers come out before the sorted rows, and even when no row was collected, for instance
  // when the Sky Loom layout passed over each step.
  if (header_due_) {
    DisplayStepStandard(1, nullptr, query_source_);
    DisplayStepStandard(2, nullptr, query_source_);
    header_due_ = false;
  }
  if (!query_status_lines.empty()) DisplayQueryStatusLines();
  // Adding instead of assigning lets several passes, each with its own StepDisplay, build up
  // common totals.
  TotalJobSteps_vdqx += total_;
  WaitingJobSteps_vdqx += waiting_;
  PendingJobSteps_vdqx += pending_;
  RunningJobSteps_vdqx += running_;
  HeldJobSteps_vdqx += held_;
  PreemptedJobSteps_vdqx += preempted_;
  if (display_type_ != kDisplayRaw && query_source_ != kSourceQueueDaemons) {
    NewLine();
    printSummary(total_, waiting_, pending_, running_, held_, preempted_);
  }
}

// Only the waiting rows and headers go. The object's counts remain, but they reach the
// program-wide totals only through finish().
void StepDisplay::drop() {
  header_due_ = false;
  query_status_lines.clear();
}

void DisplayJobInfo(VdQueryJobs* query, Job* first, int count, const int* formats, int format_count, int display_type,
                    int query_source) {
  StepDisplay display(formats, format_count, display_type, query_source);
  vd::FlushBatch batch;
  Job* job = first;
  // Ends after count jobs or at the first null one, whichever comes first. Without a query only
  // the first job is shown. finish() runs even when there was no job, so the summary can report
  // zeros.
  for (int i = 0; i < count && job != nullptr; ++i, job = query ? static_cast<Job*>(query->nextObj()) : nullptr) {
    display.show(job);
  }
  display.finish();
}

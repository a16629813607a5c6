/*
 * Turns the findings about one job step into its printed report: a banner with the step's
 * requirements, then for each fabric shown a heading and the lists of machines, or a short text
 * saying that the resources suffice. Set_VDQDS_MessageBuffers() has to size the buffers of a
 * StepAnalysisState first, because addLine() drops a line whose fabric has no slot. The fail
 * reports then read those buffers through linesOf(), which gives an empty list for a missing slot,
 * so an unused buffer prints no machine lines. Blocking and non-blocking steps fill different
 * buffers and have bodies of their own, while banner, headings and list printing are shared.
 */
#include "commands/analysis/analysis_reports.h"

#include <functional>

#include "commands/support/fatal_messages.h"
#include "commands/vdq/long_listing.h"
#include "commands/vdq/step_texts.h"
#include "vdapi/log/dprintf.h"
#include "vdapi/model/step.h"
#include "vdapi/model/step_enums.h"

namespace {

constexpr int kMsg = 0x83;
constexpr int kPlain = D_ALWAYS | D_NOHEADER;

// At least 1, so a cluster without switch fabrics still has a slot for fabric 0: a count of 0
// gives 1, a count of 2 stays 2.
int fabricCount(const StepAnalysis& a) { return a.effective_swf_count > 0 ? a.effective_swf_count : 1; }

const LineList& linesOf(const MessageBuffer& buffer, int f) {
  // Static, so the returned reference stays valid after the call. A reference into the buffer
  // itself holds only until that buffer is changed.
  static const LineList kNone;
  return f >= 0 && static_cast<size_t>(f) < buffer.size() ? buffer[static_cast<size_t>(f)] : kNone;
}

// Three blanks, then each line as it stands.
void printIndented(const LineList& lines) {
  for (const std::string& line : lines) {
    PrintBlankSpaces(3);
    // The format adds no line end, since addLine() already gave the line one. Passing the line as
    // an argument keeps a percent sign in it from being read as a format.
    dprintfx(kMsg, 14, 403, "%1$s", line.c_str());
  }
}

// List `lines` under the heading `heading` prints, when it holds any.
void listUnder(const LineList& lines, const std::function<void()>& heading) {
  // An empty list prints nothing at all, neither heading nor empty line, so callers pass every
  // list without testing it first.
  if (lines.empty()) return;
  NewLine();
  heading();
  NewLine();
  printIndented(lines);
}

// The type number is the index in s.nodes, the same number the lists in nonBlockingBody() use, so
// a reader can match machines to these requirements.
void nodeSummary(const StepAnalysisState& s) {
  for (size_t i = 0; i < s.nodes.size(); ++i) {
    NewLine();
    dprintfx(kMsg, 14, 294, "Requirements of Node Type %1$d :\n", static_cast<int>(i));
    NewLine();
    dprintfx(kMsg, 14, 295, "   Minimum Instance(s) : %1$d\n", s.nodes[i].node->min_instances);
    dprintfx(kMsg, 14, 296, "   Number of Initiator(s)/Task(s) : %1$d\n", s.nodes[i].node->initiators);
  }
}

void blockingSummary(const StepAnalysisState& s) {
  dprintfx(kMsg, 14, 376, "   Blocking : %1$s\n", blockingText(s.step).c_str());
  // Taken from the first node alone; a step without nodes shows 0.
  dprintfx(kMsg, 14, 377, "   Total Tasks : %1$d\n", !s.step->nodes.empty() ? s.step->nodes[0]->max_instances : 0);
}

// A fabric number is named only when the step needs a switch or multilink adapter and there are at
// least two fabrics. With one fabric the headings speak of the host list or the whole cluster
// instead.
bool switchShown(const StepAnalysis& a, const StepAnalysisState& s) {
  return (s.has_switch || s.has_multilink) && a.effective_swf_count > 1;
}

void statusHeading(const StepAnalysis& a, const StepAnalysisState& s, int f) {
  if (switchShown(a, s)) {
    if (a.hostListGiven()) {
      dprintfx(kMsg, 14, 530, "Status of machines in host list connected to switch fabric number %1$d:\n", f);
    } else {
      dprintfx(kMsg, 14, 401, "Status of machines connected to switch fabric number %1$d:\n", f);
    }
  } else if (a.hostListGiven()) {
    dprintfx(kMsg, 14, 531, "Status of machines in specified host list:\n");
  } else {
    dprintfx(kMsg, 14, 532, "Status of machines in the Vandrel cluster:\n");
  }
}

// Goes from general to specific: machines failing the basic requirements, then those failing each
// node type, then the candidates of each type. The failures of all types come before the first
// candidate list.
void nonBlockingBody(const StepAnalysisState& s, int f) {
  const LineList& basic = linesOf(s.basic_fail_lines, f);
  listUnder(basic, [&] {
    // The list holds one line per machine as far as this wording goes, so a size of 1 selects the
    // singular text.
    if (basic.size() == 1) dprintfx(kMsg, 14, 302, "The following machine is unable to meet the Basic Requirements.\n");
    else dprintfx(kMsg, 14, 303, "The following machines are unable to meet the Basic Requirements.\n");
  });
  for (size_t j = 0; j < s.nodes.size(); ++j) {
    const LineList& fails = linesOf(s.nodes[j].node_fail_lines, f);
    int type = static_cast<int>(j);
    listUnder(fails, [&] {
      if (fails.size() == 1) {
        dprintfx(kMsg, 14, 533, "The following machine is unable to meet the requirements of Node Type %1$d.\n", type);
      } else {
        dprintfx(kMsg, 14, 534, "The following machines are unable to meet the requirements of Node Type %1$d.\n",
                 type);
      }
    });
  }
  for (size_t j = 0; j < s.nodes.size(); ++j) {
    int type = static_cast<int>(j);
    listUnder(linesOf(s.nodes[j].node_candidate_lines, f), [&] {
      dprintfx(kMsg, 14, 408, "The following machine(s) can be assigned to Node Type %1$d.\n", type);
    });
  }
}

void listUnder395(const StepAnalysisState& s, int f) {
  listUnder(linesOf(s.some_task_lines, f),
            [] { dprintfx(kMsg, 14, 395, "The following machine(s) can run some tasks of this job step:\n"); });
}

void listUnder539(const StepAnalysisState& s, int f) {
  listUnder(linesOf(s.no_task_lines, f),
            [] { dprintfx(kMsg, 14, 539, "The following machine(s) can not run any task of this job step:\n"); });
}

void blockingBody(const StepAnalysis& a, const StepAnalysisState& s, int f) {
  // An unlimited step has no block size, so it gets neither a list of machines that can run a
  // block nor summary lines, only the two task lists.
  if (blockingText(s.step) == "UNLIMITED") {
    listUnder395(s, f);
    listUnder539(s, f);
    return;
  }
  int factor = blockingFactor(s.step);
  NewLine();
  const LineList& blocks = linesOf(s.block_machine_lines, f);
  // Unlike the lists printed through listUnder(), an empty one is reported here: a sentence says
  // that no machine can run a block, worded for the fabric, the host list or the cluster.
  if (!blocks.empty()) {
    dprintfx(kMsg, 14, 396, "The following machine(s) can run some blocks of %1$d task(s) of this job step:\n", factor);
    NewLine();
    printIndented(blocks);
  } else if (switchShown(a, s)) {
    if (a.hostListGiven()) {
      dprintfx(kMsg, 14, 540,
               "No machine in host list connected to switch fabric %1$d can run a block of %2$d task(s) of this job "
               "step.\n",
               f, factor);
    } else {
      dprintfx(kMsg, 14, 404,
               "No machine connected to switch fabric %1$d can run a block of %2$d task(s) of this job step.\n", f,
               factor);
    }
  } else if (a.hostListGiven()) {
    dprintfx(kMsg, 14, 541, "No machine in the specified host list can run a block of %1$d task(s) of this job step.\n",
             factor);
  } else {
    dprintfx(kMsg, 14, 393, "No machine in the Vandrel cluster can run a block of %1$d task(s) of this job step.\n",
             factor);
  }
  listUnder395(s, f);
  listUnder539(s, f);
  const LineList& summary = linesOf(s.summary_lines, f);
  if (summary.empty()) return;
  NewLine();
  // Printed as stored, without a further line end, so these lines follow each other directly;
  // closingLines() spaces them out for non-blocking steps.
  for (const std::string& line : summary) dprintfx(kMsg, 14, 403, "%1$s", line.c_str());
}

// The fabrics a fail report shows: fabric 0 of a step without switch and
// multilink requirements, and every fabric with machines.
bool fabricShown(const StepAnalysis& a, const StepAnalysisState& s, int f) {
  // Fabric 0 then stands for all machines and not for a real fabric, so its section appears even
  // when its machine list is empty.
  if (f == 0 && !s.has_switch && !s.has_multilink) return true;
  return f >= 0 && static_cast<size_t>(f) < a.fabricn_hostlist_machines.size() &&
         !a.fabricn_hostlist_machines[static_cast<size_t>(f)].empty();
}

// The closing lines of a non-blocking section, each with a line end of
// its own added.
void closingLines(const StepAnalysisState& s, int f) {
  const LineList& summary = linesOf(s.summary_lines, f);
  if (summary.empty()) return;
  NewLine();
  // Lines stored by addLine() already end in a line end, so "abc" is printed as "abc" followed by
  // an empty line.
  for (const std::string& line : summary) dprintfx(kMsg, 15, 6, "%1$s\n", line.c_str());
}

void stripedHeading(const StepAnalysis& a, int f) {
  // With fewer than two fabrics the sentence about striped requirements is left out and only the
  // plain status heading is printed. The choice rests on the fabric count alone, not on the step's
  // flags as in statusHeading().
  if (a.effective_swf_count < 2) {
    if (a.hostListGiven()) dprintfx(kMsg, 14, 531, "Status of machines in specified host list:\n");
    else dprintfx(kMsg, 14, 532, "Status of machines in the Vandrel cluster:\n");
    return;
  }
  if (a.hostListGiven()) {
    dprintfx(kMsg, 14, 678,
             "Job step has \"striped\" switch adapter requirements. However, machines in host list connected to "
             "switch fabric number %1$d can not meet these requirements.\n",
             f);
    NewLine();
    dprintfx(kMsg, 14, 530, "Status of machines in host list connected to switch fabric number %1$d:\n", f);
  } else {
    dprintfx(kMsg, 14, 679,
             "Job step has \"striped\" switch adapter requirements. However, machines connected to switch fabric "
             "number %1$d can not meet these requirements.\n",
             f);
    NewLine();
    dprintfx(kMsg, 14, 401, "Status of machines connected to switch fabric number %1$d:\n", f);
  }
}

// Banner and node requirements are printed once, then one section per fabric below count. When
// fabricShown() refuses all of them, the report ends after the requirements.
void nonBlockingFabrics(const StepAnalysis& a, const StepAnalysisState& s, int count) {
  NewLine();
  Print_VDQDS_Banner(a, s.step);
  nodeSummary(s);
  for (int f = 0; f < count; ++f) {
    if (!fabricShown(a, s, f)) continue;
    NewLine();
    statusHeading(a, s, f);
    nonBlockingBody(s, f);
    closingLines(s, f);
  }
}

void blockingFabrics(const StepAnalysis& a, const StepAnalysisState& s, int count) {
  NewLine();
  Print_VDQDS_Banner(a, s.step);
  blockingSummary(s);
  for (int f = 0; f < count; ++f) {
    if (!fabricShown(a, s, f)) continue;
    NewLine();
    statusHeading(a, s, f);
    blockingBody(a, s, f);
  }
}

// A step without switch and multilink needs is reported under fabric 0 only, however many fabrics
// there are: with 2 fabrics it gets one section, a switch step up to two.
int shownFabrics(const StepAnalysis& a, const StepAnalysisState& s) {
  return s.has_switch || s.has_multilink ? fabricCount(a) : 1;
}

}  // namespace

std::string blockingText(const VDQ_STEP* step) {
  // The cast also gives null for a null source_step, so one test covers a missing source and one
  // of another type. The text kept in the record is then used instead.
  auto* js = step != nullptr ? dynamic_cast<JobStep*>(step->source_step) : nullptr;
  if (js == nullptr) return step != nullptr ? step->blocking : "";
  // Callers compare with exactly this word to choose the layout without blocks, so it must stay
  // the same here and there.
  if (js->stepVars().blocking() == BLOCKING_UNLIMITED) return "UNLIMITED";
  return std::to_string(js->stepVars().blockingFactor());
}

// Gives 0 when there is no JobStep behind the record, even though blockingText() may still return
// the record's own text.
int blockingFactor(const VDQ_STEP* step) {
  auto* js = step != nullptr ? dynamic_cast<JobStep*>(step->source_step) : nullptr;
  return js != nullptr ? js->stepVars().blockingFactor() : 0;
}

void printAnalysisLines(const std::vector<std::string>& lines) {
  NewLine();
  dprintfx(kMsg, 14, 289, "ANALYSIS\n");
  NewLine();
  for (const std::string& line : lines) {
    PrintBlankSpaces(3);
    // Adds the line end itself, unlike printIndented(), so a line that brings its own would be
    // followed by an empty one.
    dprintfx(kMsg, 15, 6, "%1$s\n", line.c_str());
  }
}

// Takes the text by value so that it can be completed and moved into the buffer.
void addLine(MessageBuffer& buffer, int fabric, std::string text) {
  // A fabric without a slot is ignored silently: a buffer of 2 takes 0 and 1 and drops -1 and 2.
  if (fabric < 0 || static_cast<size_t>(fabric) >= buffer.size()) return;
  // Leaves a line end that is already there: "abc" becomes "abc\n" and "abc\n" stays. The test for
  // empty comes first because back() on an empty string is undefined; an empty text becomes a bare
  // line end.
  if (text.empty() || text.back() != '\n') text += '\n';
  buffer[static_cast<size_t>(fabric)].push_back(std::move(text));
}

void Print_VDQDS_SimpleBanner(const VDQ_STEP* step) {
  if (step == nullptr) return;
  NewLine();
  dprintfx(kMsg, 14, 574, "==================== EVALUATIONS FOR JOB STEP %1$s.%2$d.%3$d ====================\n\n",
           step->host.c_str(), step->job_number, step->step_number);
}

void Print_VDQDS_Banner(const StepAnalysis& a, const VDQ_STEP* step) {
  if (step == nullptr) return;
  Print_VDQDS_SimpleBanner(step);
  dprintfx(kMsg, 14, 285, "SUMMARY\n");
  NewLine();
  // The central manager's text comes in addition to the verdict below; in the success report it
  // replaces the verdict.
  if (!step->schedule_result.empty()) dprintfx(kPlain, "%s\n", step->schedule_result.c_str());
  // A host list of one machine gets the singular text, so this test has to come before the general
  // one for a given list.
  if (a.Host_List.size() == 1) {
    dprintfx(kMsg, 14, 536,
             "The machine in the specified host list does not have sufficient resources to run this job step.\n");
  } else if (a.hostListGiven()) {
    dprintfx(kMsg, 14, 535,
             "The machines in the specified host list do not have sufficient resources to run this job step.\n");
  } else {
    dprintfx(kMsg, 14, 288,
             "This Vandrel cluster does not have sufficient resources at the present time to run this job step.\n");
  }
  NewLine();
  dprintfx(kMsg, 14, 289, "ANALYSIS\n");
  NewLine();
  dprintfx(kMsg, 14, 290, "Basic Requirements :\n");
  NewLine();
  if (!step->job_class.empty()) dprintfx(kMsg, 14, 291, "   Class : %1$s\n", step->job_class.c_str());
  // Shows the requirements of the first node only, even when the step has several.
  if (!step->nodes.empty()) dprintfx(kMsg, 14, 292, "   Machine : %1$s\n", step->nodes[0]->requirements.c_str());
  if (!step->adapter_reqs.empty())
    dprintfx(kMsg, 14, 293, "   Network/Adapter : %1$s\n",
             FormatAdapterReqList(step->adapter_reqs, step->source_step).c_str());
  std::string resources = step_consumable_resource_requirements(step);
  if (!resources.empty()) dprintfx(kMsg, 14, 374, "   Consumable Resource : %1$s\n", resources.c_str());
}

// Has to run before the first addLine() for the step, with s.step and s.blocking already set. It
// also discards earlier lines, so calling it again starts the step afresh.
void Set_VDQDS_MessageBuffers(const StepAnalysis& a, StepAnalysisState& s) {
  size_t n = static_cast<size_t>(fabricCount(a));
  auto fresh = [n](MessageBuffer& b) { b.assign(n, LineList()); };
  fresh(s.fabric_count_lines);
  fresh(s.summary_lines);
  // Only the buffers of the step's own kind are reset; those of the other kind keep what they
  // held, so s.blocking must not change between this call and the report.
  if (s.blocking) {
    fresh(s.block_machine_lines);
    fresh(s.some_task_lines);
    fresh(s.no_task_lines);
  } else {
    fresh(s.basic_fail_lines);
  }
  s.nodes.clear();
  for (const auto& node : s.step->nodes) {
    NodeAnalysis na;
    // A borrowed pointer: the step owns the node and has to outlive the state.
    na.node = node.get();
    fresh(na.node_fail_lines);
    fresh(na.node_candidate_lines);
    s.nodes.push_back(std::move(na));
  }
}

void Print_VDQDS_NonBlockingFailReport(const StepAnalysis& a, const StepAnalysisState& s) {
  nonBlockingFabrics(a, s, shownFabrics(a, s));
}

// Limits the report to fabric 0 whatever the step needs. For a switch or multilink step that
// section still depends on fabric 0 having machines.
void Print_VDQDS_NonBlockingFabricZeroFailReport(const StepAnalysis& a, const StepAnalysisState& s) {
  nonBlockingFabrics(a, s, 1);
}

void Print_VDQDS_BlockingFailReport(const StepAnalysis& a, const StepAnalysisState& s) {
  blockingFabrics(a, s, shownFabrics(a, s));
}

void Print_VDQDS_BlockingFabricZeroFailReport(const StepAnalysis& a, const StepAnalysisState& s) {
  blockingFabrics(a, s, 1);
}

// Reports the one fabric the caller names and does not ask fabricShown(), so its section is
// printed even when no machine is recorded for it.
void Print_VDQDS_StripedNonBlockingFailReport(const StepAnalysis& a, const StepAnalysisState& s, int f) {
  NewLine();
  Print_VDQDS_Banner(a, s.step);
  nodeSummary(s);
  NewLine();
  stripedHeading(a, f);
  nonBlockingBody(s, f);
  NewLine();
  closingLines(s, f);
}

void Print_VDQDS_StripedBlockingFailReport(const StepAnalysis& a, const StepAnalysisState& s, int f) {
  NewLine();
  Print_VDQDS_Banner(a, s.step);
  blockingSummary(s);
  NewLine();
  stripedHeading(a, f);
  // An unlimited step is laid out by hand below because blockingBody() would go through
  // listUnder(), which starts with an empty line.
  if (blockingText(s.step) != "UNLIMITED") {
    blockingBody(a, s, f);
    return;
  }
  // No empty line between the heading and the first list.
  const LineList& some = linesOf(s.some_task_lines, f);
  if (!some.empty()) {
    dprintfx(kMsg, 14, 395, "The following machine(s) can run some tasks of this job step:\n");
    NewLine();
    printIndented(some);
  }
  listUnder539(s, f);
}

void Print_VDQDS_BasicSuccessReport(const StepAnalysis& a, const VDQ_STEP* step) {
  Print_VDQDS_SimpleBanner(step);
  // No queue daemon records a not-run text for a waiting step, so the
  // report goes on to the summary.
  dprintfx(kMsg, 14, 285, "SUMMARY\n");
  NewLine();
  // A schedule result from the central manager ends the report: it takes the place of the
  // statement that the resources suffice, so the two cannot contradict each other.
  if (!step->schedule_result.empty()) {
    dprintfx(kPlain, "%s\n", step->schedule_result.c_str());
    return;
  }
  if (a.Host_List.size() == 1) {
    dprintfx(kMsg, 14, 525, "The machine in the specified host list has sufficient resources to run this job step.\n");
  } else if (a.hostListGiven()) {
    dprintfx(kMsg, 14, 524, "The machines in the specified host list have sufficient resources to run this job step.\n");
  } else {
    dprintfx(kMsg, 14, 286, "This Vandrel cluster has sufficient resources to run this job step.\n");
  }
  dprintfx(kMsg, 14, 287,
           "Dynamic constraints and other scheduling requirements may prevent the job step from running at the "
           "present time.\n");
}

// This and the next two functions print the same text, as a success needs no details of fabrics,
// blocks or node types; of the state only the step is used.
void Print_VDQDS_NonBlockingSuccessReport(const StepAnalysis& a, const StepAnalysisState& s) {
  Print_VDQDS_BasicSuccessReport(a, s.step);
}

void Print_VDQDS_BlockingSuccessReport(const StepAnalysis& a, const StepAnalysisState& s) {
  Print_VDQDS_BasicSuccessReport(a, s.step);
}

void Print_VDQDS_StripedAnalysisSuccessReport(const StepAnalysis& a, const StepAnalysisState& s) {
  Print_VDQDS_BasicSuccessReport(a, s.step);
}

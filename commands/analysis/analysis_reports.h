// The reports that end each analysed step: the two banners, the message
// buffers the pseudo-assignment fills, the fail reports that print them
// fabric by fabric, and the success reports. Catalogued lines of set 14
// (15 where noted) through the default printer.
#ifndef COMMANDS_ANALYSIS_ANALYSIS_REPORTS_H
#define COMMANDS_ANALYSIS_ANALYSIS_REPORTS_H

#include <string>
#include <vector>

#include "commands/analysis/analysis_tables.h"

// An empty line, then "==== EVALUATIONS FOR JOB STEP host.job.step ====".
void Print_VDQDS_SimpleBanner(const VDQ_STEP* step);
// The simple banner with the summary, the central manager's reason, the
// statement that the resources are insufficient and the basic
// requirements.
void Print_VDQDS_Banner(const StepAnalysis& a, const VDQ_STEP* step);

// (Re)makes the step's and its nodes' buffers: one line list per fabric
// (effective_swf_count, 1 when 0).
void Set_VDQDS_MessageBuffers(const StepAnalysis& a, StepAnalysisState& s);

// An empty line, "ANALYSIS", an empty line, then each line after three
// blanks with a line end of its own.
void printAnalysisLines(const std::vector<std::string>& lines);

// A catalogued line of a buffer: `text` with a line end added when it has
// none of its own.
void addLine(MessageBuffer& buffer, int fabric, std::string text);

void Print_VDQDS_NonBlockingFailReport(const StepAnalysis& a, const StepAnalysisState& s);
void Print_VDQDS_BlockingFailReport(const StepAnalysis& a, const StepAnalysisState& s);
// Fabric 0 alone: a user-space "css0" or "sn_single" requirement.
void Print_VDQDS_NonBlockingFabricZeroFailReport(const StepAnalysis& a, const StepAnalysisState& s);
void Print_VDQDS_BlockingFabricZeroFailReport(const StepAnalysis& a, const StepAnalysisState& s);
// Fabric f of a striped requirement that cannot take its striped request.
void Print_VDQDS_StripedNonBlockingFailReport(const StepAnalysis& a, const StepAnalysisState& s, int f);
void Print_VDQDS_StripedBlockingFailReport(const StepAnalysis& a, const StepAnalysisState& s, int f);
void Print_VDQDS_StripedAnalysisSuccessReport(const StepAnalysis& a, const StepAnalysisState& s);
void Print_VDQDS_NonBlockingSuccessReport(const StepAnalysis& a, const StepAnalysisState& s);
void Print_VDQDS_BlockingSuccessReport(const StepAnalysis& a, const StepAnalysisState& s);
void Print_VDQDS_BasicSuccessReport(const StepAnalysis& a, const VDQ_STEP* step);

// The blocking text of the reports: "UNLIMITED", or the blocking factor.
std::string blockingText(const VDQ_STEP* step);
int blockingFactor(const VDQ_STEP* step);

#endif

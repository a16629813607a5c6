#include "tests/support/vdpeer_roles.h"

namespace vd_test {

namespace {

const Role kRoles[] = {
    {"schedd", {{"SCHEDD_STREAM_PORT", 9605}, {"SCHEDD_STATUS_PORT", 9606}}, {}, {}},
    {"startd", {{"STARTD_STREAM_PORT", 9611}}, {".vandl_startd_sun"}, {}},
    // A starter: the machine daemon's orders at <COMM>/.<pid>_startd_sun.
    {"starter",
     {},
     {".%p_startd_sun"},
     {
         {128, "elem,eor", "int:1", 0},  // JobStepCmd: the job
         {64, "eor", nullptr, 0},        // InitiateExecutable
         {89, "eor", nullptr, 0},        // CompleteJob
         {95, "eor", nullptr, 0},        // JobPreempt
         {96, "eor", nullptr, 0},        // JobResume
         {78, "eor", nullptr, 0},        // JobLimit
         {94, "elem,eor", "int:1", 0},   // CkptOrder
     }},
    {"master",
     {{"MASTER_STREAM_PORT", 9616}},
     {},
     {
         {67, "str,eor", nullptr, 0},  // CMnotify: the central manager's host
     }},
    {"cm",
     {{"NEGOTIATOR_STREAM_PORT", 9614}},
     {},
     {
         {19, "elem,eor", nullptr, 0},   // SendVdMachine
         {24, "eor", nullptr, 0},        // ScheddShutdown
         {170, "elem,eor", nullptr, 0},  // StartdUpdate
         {171, "str,eor", nullptr, 0},   // StartdShutdown
     }},
    {"command", {}, {}, {}},
};

// Answers under writer 3 (central manager), destination 1 (query client),
// the code; the master's 14 and the acknowledgements under the request's
// own word; the jobs of a SendAllJobs answer under the word the queue
// daemon writes them with (the request's own word would drop their
// nodes' and tasks' data).
const AnswerLayout kAnswers[] = {
    {14, "elems,eor", 0},                                 // GetActiveSchedds
    {25, "elems,eor", 0x23000019},                        // SendAllJobs: the jobs as the queue daemon sends them
    {18, "elems,eor", 0x31000012},                        // cluster query
    {32, "elems,eor", 0x31000020},                        // machine query
    {111, "int,eor", 0},                                  // logs on/off
    {112, "int,eor", 0},                                  // save-logs on/off
    {119, "strings,ints,ints,ints,eor", 0x31000077},      // class query
    {150, "int,eor,fast:130,eor", 0x31000096},            // Sky Loom query
};

}  // namespace

const Role* findRole(const std::string& name) {
  for (const Role& r : kRoles)
    if (name == r.name) return &r;
  return nullptr;
}

const AnswerLayout* answerLayout(int code) {
  for (const AnswerLayout& a : kAnswers)
    if (a.code == code) return &a;
  return nullptr;
}

}  // namespace vd_test

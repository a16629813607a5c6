#include "tests/support/vdpeer_roles.h"

namespace vd_test {

namespace {

const Role kRoles[] = {
    // A queue daemon: the central manager's orders are acknowledged, its
    // SendAllJobs answered with no job and its refresh query with none.
    {"schedd",
     {{"SCHEDD_STREAM_PORT", 9605}, {"SCHEDD_STATUS_PORT", 9606}},
     {},
     {
         {3, "str,elem,eor", "int:1", 0},        // JobStart: the step id, the step
         {4, "str,int,eor", "int:1", 0},         // JobFlags: the step id, the flag word
         {5, "str,int,eor", "int:1", 0},         // JobPrio: the step id, the user priority
         {6, "str,str,eor", "int:1", 0},         // JobRemove: the step id, the cancelling user
         {65, "str,str,eor", "int:1", 0},        // JobNotRun: the step id, the reason
         {95, "str,str,eor", "int:1", 0},        // JobPreempt: the step id, the preempting step
         {96, "str,str,eor", "int:1", 0},        // JobResume: the step id, the preempting step
         {133, "str,str,int,eor", "int:1", 0},   // JobTerminate: the step id, the user, the kind
         {35, "elem,eor", nullptr, 0},           // JobModify: one step's accepted words, no answer
         {25, "eor", "end", 0x23000019},         // SendAllJobs: the jobs, the ending integer
         {118, "eor", "int:1", 0},               // EnableNegotiatorQueue
         {31, "elem,eor", "end", 0x2100001F},    // Query: the jobs asked for
         {124, "elem,eor", "int:0", 0},          // ChangeReservation: the reservation
         {125, "str,int,eor", "int:0", 0},       // RemoveReservation: the id, the actual end
         {126, "str,str,eor", "int:0", 0},       // JobBind: the step id, the reservation id
         {131, "eor", "int:1", 0},               // SendAllReservations
     }},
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
         {7, "elem,rest", "int:1", 0},   // JobArrived: the job, the ending integer
         {22, "eor", nullptr, 0},        // ResetCM
         {40, "elem,eor", "int:1", 0},   // ScheddHold
         {93, "elem,eor", "int:1", 0},   // CkptUpdate
         // The step reports: the step id, the dispatch time (10: the
         // completion code; 11: the rejecting machine).
         {114, "str,int,eor", "int:1", 0},
         {9, "str,int,eor", "int:1", 0},
         {99, "str,int,eor", "int:1", 0},
         {98, "str,int,eor", "int:1", 0},
         {8, "str,int,eor", "int:1", 0},
         {12, "str,int,eor", "int:1", 0},
         {10, "str,int,int,eor", "int:1", 0},
         {11, "str,int,str,eor", "int:1", 0},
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
    // To a queue daemon: the central manager's orders, each acknowledged
    // by one int; the refresh query's jobs as a job query answer carries
    // them.
    {3, "int,eor", 0},                                    // JobStart
    {4, "int,eor", 0},                                    // JobFlags
    {65, "int,eor", 0},                                   // JobNotRun
    {118, "int,eor", 0},                                  // EnableNegotiatorQueue
    {31, "elems,eor", 0x2100001F},                        // Query (a job query answer)
    // To the central manager: a queue daemon's messages.
    {7, "int,eor", 0x23000007},                           // JobArrived
    {40, "int,eor", 0},                                   // ScheddHold
    {93, "int,eor", 0},                                   // CkptUpdate
    {22, "none", 0},                                      // ResetCM: no answer
    {24, "none", 0},                                      // ScheddShutdown: no answer
    {8, "int,eor", 0},                                    // the step reports
    {9, "int,eor", 0},
    {10, "int,eor", 0},
    {11, "int,eor", 0},
    {12, "int,eor", 0},
    {98, "int,eor", 0},
    {99, "int,eor", 0},
    {114, "int,eor", 0},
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

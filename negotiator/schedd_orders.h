// The central manager's transactions to a queue daemon, each made under
// the model lock and queued by the scheduler's thread:
//   JobStart 3      str step id, the step (dispatch only) -> int 1 / -1
//   JobFlags 4      str step id, int flag word -> int 1
//   JobPrio 5       str step id, int user priority -> int 1
//   JobRemove 6     str step id, str cancelling user -> int 1 / -1
//   JobNotRun 65    str step id, str reason -> int 1 / -1
//   JobPreempt 95, JobResume 96  str step id, str preempting step ("") -> int 1
//   JobTerminate 133  str step id, str user, int type -> int 1 / -1
//   MachineFailure 2  E(string) step id, E(string vector) machines -> int 1 / -1
//   MoveJobCmd 143  VdMoveJobParms -> int (not the move's outcome)
//   RemoveDuplicateRemoteJob 148  str job id -> int 1 / -1
//   SendAllJobs 25  empty -> the jobs under 0x23000019, the ending integer
//   EnableNegotiatorQueue 118  empty -> int 1
//   Query 31        QueryParms (flags 4, one step) -> jobs, ending integer
//   ChangeReservation 124  Reservation -> int 0
//   RemoveReservation 125  str reservation id, int actual end -> int 0
//   JobBind 126     str step id, str reservation id ("" unbinds) -> int 0
//   SendAllReservations 131  empty -> int 1 (the queue daemon sends 132)
// Route words: writer 3 (central manager), destination 2 (queue daemon).
#ifndef NEGOTIATOR_SCHEDD_ORDERS_H
#define NEGOTIATOR_SCHEDD_ORDERS_H

#include <string>
#include <vector>

class Job;
class OutboundTransAction;
class Reservation;
class VdMoveJobParms;
class VdStream;

namespace cm {

// `body`: the JobStart body as writeJobStart encoded it (without the end
// of record). `no_machines`: a step that needs none.
OutboundTransAction* makeJobStart(const std::string& schedd, const std::string& step_id, std::vector<char> body,
                                  int dispatch_time, bool no_machines);
OutboundTransAction* makeJobFlags(const std::string& step_id, unsigned word);
OutboundTransAction* makeJobPrio(const std::string& step_id, int priority);
OutboundTransAction* makeJobRemove(const std::string& step_id, const std::string& user);
OutboundTransAction* makeJobPreempt(const std::string& step_id);
OutboundTransAction* makeJobResume(const std::string& step_id);
// MachineFailure 2 for a step on forcibly cancelled machines; answered 1,
// the step's allocation on them is freed.
OutboundTransAction* makeMachineFailure(const std::string& step_id, const std::vector<std::string>& machines);
// MoveJobCmd 143 with `move` (taken over) to the job's home queue daemon.
// Its answer is not the move's outcome; given up after its retries, the
// move hold of the job's steps is lifted here.
OutboundTransAction* makeMoveJob(VdMoveJobParms* move);
// `type`: 0 remove, 1 vacate, 2 user hold and vacate, 3 system hold and
// vacate.
OutboundTransAction* makeJobTerminate(const std::string& step_id, const std::string& user, int type);
OutboundTransAction* makeJobNotRun(const std::string& step_id, const std::string& why);
// RemoveDuplicateRemoteJob 148 of `job_id`: sent until it arrives.
OutboundTransAction* makeRemoveDuplicate(const std::string& job_id);
// Sends the duplicates' removals the job table decided. Caller holds the
// model lock.
void sendDuplicateRemovals();
OutboundTransAction* makeSendAllJobs(const std::string& schedd);
// `copy` is taken over.
OutboundTransAction* makeChangeReservation(Reservation* copy);
OutboundTransAction* makeRemoveReservation(const std::string& id, int actual_end);
OutboundTransAction* makeJobBind(const std::string& step_id, const std::string& reservation_id);
OutboundTransAction* makeSendAllReservations();
OutboundTransAction* makeEnableNegotiatorQueue();
// Query 31 (flags 4) re-reading one step after an 11 or 12: the answer,
// read under 0x2100001F, gives its state, flag word and holds.
OutboundTransAction* makeRefresh(const std::string& schedd, const std::string& step_id);

// The jobs of a SendAllJobs answer are read under this word: the queue
// daemon writes them so, and the transaction's own word would drop their
// nodes' and tasks' parsed data.
constexpr int kSendAllJobsAnswerWord = 0x23000019;

// Reads a SendAllJobs answer from `s` (the jobs up to the ending integer,
// under kSendAllJobsAnswerWord and the raised record limit of a proved
// daemon) into *jobs, which the caller then owns. True for a complete
// answer; false when it broke off or held something else than a job
// (logged), with what was read so far in *jobs.
bool readSendAllJobsAnswer(VdStream& s, const std::string& schedd, std::vector<Job*>* jobs);

}  // namespace cm

#endif

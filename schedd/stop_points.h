// Stop points: places in the conversations that hand a job between queue
// daemons where a test can freeze the daemon, kill it with signal 9 and
// restart it, to prove that no hand-over loses or doubles a job.
//
// VANDL_STOP_AT=<point>:<file> in the daemon's environment, read once at
// start-up, names one point. At that point the daemon logs "Stopping at
// <point>." and raises SIGSTOP on itself, once: only when it can create
// <file> (O_EXCL), so a restarted daemon with the same environment runs
// through. docs/test-cluster.md.
#ifndef SCHEDD_STOP_POINTS_H
#define SCHEDD_STOP_POINTS_H

namespace vd_schedd {

// The points, by conversation and side. Each names the moment just after
// what it says happened.
namespace stop_point {
// The remote submission 137, the sender.
inline constexpr const char kSendRecordSent[] = "137.send.record";
inline constexpr const char kSendFirstAckRead[] = "137.send.first-ack";
inline constexpr const char kSendTargetStored[] = "137.send.target";
inline constexpr const char kSendCommandFileSent[] = "137.send.jcf";
inline constexpr const char kSendSecondAckRead[] = "137.send.second-ack";
inline constexpr const char kSendInputFilesSent[] = "137.send.input";
inline constexpr const char kSendFinalAckRead[] = "137.send.final-ack";
// 137, the receiver.
inline constexpr const char kRecvFirstAckWritten[] = "137.recv.first-ack";
inline constexpr const char kRecvSecondAckWritten[] = "137.recv.second-ack";
inline constexpr const char kRecvStored[] = "137.recv.stored";
inline constexpr const char kRecvFinalAckWritten[] = "137.recv.final-ack";
// The forward 138, the sender and the receiver.
inline constexpr const char kForwardFirstAckRead[] = "138.send.first-ack";
inline constexpr const char kForwardTargetStored[] = "138.send.target";
inline constexpr const char kForwardCommandFileSent[] = "138.send.jcf";
inline constexpr const char kForwardFinalAckRead[] = "138.send.final-ack";
inline constexpr const char kForwardStored[] = "138.recv.stored";
inline constexpr const char kForwardReceiptStored[] = "138.recv.receipt";
// The output return 58, the sender and the receiver.
inline constexpr const char kOutputFilesSent[] = "58.send.files";
inline constexpr const char kOutputFinalAckRead[] = "58.send.final-ack";
inline constexpr const char kOutputFilesWritten[] = "58.recv.files";
// A move at its home: the 143 decoded, nothing written; every step marked
// and stored, before the hand-over; the forward's final answer read,
// before its phase is stored; the taking over stored, before the mail; a
// 144's ending stored, before its answer.
inline constexpr const char kMoveRead[] = "move.read";
inline constexpr const char kMoveMarked[] = "move.marked";
inline constexpr const char kMoveForwarded[] = "move.forwarded";
inline constexpr const char kMoveTakenOver[] = "move.taken-over";
inline constexpr const char kMoveEndingStored[] = "move.ending-stored";
// A move at the outbound queue daemon it was forwarded to: the outcome
// stored in its copy, before the 144 to the home.
inline constexpr const char kMoveOutcomeStored[] = "move.outcome-stored";
// The cluster-metric exit: its answer read, nothing applied; the answer
// applied and stored, before the job takes its road.
inline constexpr const char kMetricRunning[] = "metric.running";
inline constexpr const char kMetricStored[] = "metric.stored";
}  // namespace stop_point

// Reads VANDL_STOP_AT (once; later calls do nothing). A value that is not
// "<point>:<file>" with a known point and a file is logged and ignored.
void readStopPoint();
// At `point` (one of stop_point): stops the process as described above
// when it is the point read; otherwise returns at once. Any thread.
void stopAt(const char* point);
// True when `name` is one of the points.
bool isStopPoint(const char* name);

}  // namespace vd_schedd

#endif

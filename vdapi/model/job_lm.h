// The queue daemon's job: LmJobStructure adds the cluster-file staging
// flags (22022), the transfer state and target (22025, 22026) and the move
// phase and snapshot (22027-22029), which are
// written only to the job queue record and read only from it, so no peer
// ever sees or sets them. LmJob is the class the
// queue daemon (and the job queue converter) installs as Job::_allocFcn.
#ifndef VDAPI_MODEL_JOB_LM_H
#define VDAPI_MODEL_JOB_LM_H

#include "vdapi/model/job.h"

// Bits of the staging flags.
enum StagingFlag : unsigned long long {
  STAGING_WRITE_BACK = 0x1ull,    // write the record back at once
  STAGING_INPUT_COPIED = 0x2ull,  // cluster input files copied
  STAGING_OUTPUT_COPIED = 0x4ull, // cluster output files copied
};

// Where a stored job stands in a hand-over between queue daemons.
enum TransferState : int {
  TRANSFER_NONE = 0,     // a job of this queue: local, or received and here to run
  TRANSFER_TO_SEND = 1,  // held only to be sent on; never told to the central manager
  TRANSFER_HERE = 2,     // received from another queue daemon, this queue's to run
  TRANSFER_RECEIVING = 3,  // in the trees while its reception runs; never stored so
  // A moved job's copy at the outbound queue daemon it was forwarded to,
  // its outcome decided: kept, never sent again and never told to the
  // central manager, until the home answers the 144 that tells it.
  TRANSFER_MOVE_TAKEN_OVER = 4,  // the target holds the job
  TRANSFER_MOVE_GIVEN_UP = 5,    // no copy exists or can come to exist in the target
};

// Where a job stands in its move to another cluster, at its home.
enum MovePhase : int {
  MOVE_NONE = 0,       // not moving
  MOVE_MARKED = 1,     // every step marked, the record rewritten; not handed over yet
  MOVE_FORWARDED = 2,  // handed to an outbound queue daemon of this cluster, whose 144 ends it
  MOVE_TAKEN_OVER = 3, // the target holds the job; the cancel here is under way
};

// What the snapshot flags say of the job before its move.
enum MoveSnapshotFlag : int {
  MOVE_HAD_RECORD = 0x1,                 // the job had a cluster record (the snapshot)
  MOVE_HAD_SUBMITTING_CREDENTIAL = 0x2,  // the job had a submitting credential
};

class LmJobStructure : public Job {
 public:
  LmJobStructure() = default;
  LmJobStructure(const LmJobStructure&) = delete;
  LmJobStructure& operator=(const LmJobStructure&) = delete;
  ~LmJobStructure() override { delete move_snapshot_; }
  const vd::FieldTable* fields() const override { return &fieldTable(); }
  static const vd::FieldTable& fieldTable();

  long long stagingFlags() const { return staging_flags_; }
  void setStagingFlags(long long flags) { staging_flags_ = flags; }
  // The transfer state (TransferState) and, for a job to send whose job
  // command file went to a receiver, that receiver's host: the transfer is
  // in doubt until that receiver answers definitely. Job queue record only.
  int transferState() const { return transfer_state_; }
  void setTransferState(int state) { transfer_state_ = state; }
  const string& transferTarget() const { return transfer_target_; }
  void setTransferTarget(const string& host) { transfer_target_ = host; }
  // True for a job held to be sent on.
  bool heldToSend() const { return transfer_state_ == TRANSFER_TO_SEND; }
  // True for a job the central manager must not hear of: one to send on,
  // or one still being received. A job moving from this daemon stays its
  // own until the target takes it over, though its transfer sends it: the
  // central manager keeps it, held by its marked words.
  bool hiddenFromCentralManager() const {
    if (move_phase_ != MOVE_NONE) return false;
    return transfer_state_ == TRANSFER_TO_SEND || transfer_state_ == TRANSFER_RECEIVING || moveOutcomeStored();
  }
  // True for a forwarded move's copy whose outcome is stored (its home
  // still to be told).
  bool moveOutcomeStored() const {
    return transfer_state_ == TRANSFER_MOVE_TAKEN_OVER || transfer_state_ == TRANSFER_MOVE_GIVEN_UP;
  }
  // The move at the home (MovePhase) and what it undoes on failure: the
  // cluster record as it was before the mark (null when it had none; the
  // job owns it) and the MoveSnapshotFlag bits. Job queue record only.
  int movePhase() const { return move_phase_; }
  void setMovePhase(int phase) { move_phase_ = phase; }
  ClusterInfo* moveSnapshot() const { return move_snapshot_; }
  // Takes `info` over (null clears); the one held before is deleted.
  void setMoveSnapshot(ClusterInfo* info) {
    if (info != move_snapshot_) delete move_snapshot_;
    move_snapshot_ = info;
  }
  int moveSnapshotFlags() const { return move_snapshot_flags_; }
  void setMoveSnapshotFlags(int flags) { move_snapshot_flags_ = flags; }

 private:
  long long staging_flags_ = 0;
  int transfer_state_ = TRANSFER_NONE;
  string transfer_target_;
  int move_phase_ = MOVE_NONE;
  ClusterInfo* move_snapshot_ = nullptr;
  int move_snapshot_flags_ = 0;
};

class LmJob : public LmJobStructure {
 public:
  // A new LmJob, staging flags 0; the caller owns it. The queue daemon's
  // job factory.
  static Job* createLmJob() { return new LmJob(); }

  // 1 when some step asks for mail beyond errors (its notification is
  // neither error nor never), 0 otherwise and for a job without steps.
  int jobNotification();
};

#endif

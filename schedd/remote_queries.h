// The status query relays with which an inbound queue daemon answers
// another cluster's query here (docs/multicluster.md, "The relays"): the
// multicluster description (141) of a queue daemon of this cluster, and
// the clusters (18), machines (32), classes (119) and the Sky Loom machine
// (150) of this cluster's central manager.
//
// One skeleton: each attempt writes the query record as it arrived, reads
// the answer in the member's way and hands one record back; five retries
// after a failed attempt, then the give-up. Every failure text of every
// attempt (the route header, ": ", the message) is gathered and rides on
// the answer, a successful one included. Once a record went back the
// request is done, whatever the end of the answer's record gave: the
// command gets exactly one final answer.
#ifndef SCHEDD_REMOTE_QUERIES_H
#define SCHEDD_REMOTE_QUERIES_H

#include "schedd/remote_road.h"
#include "vdapi/queue/retry_limit.h"

class RemoteCmdParms;
class ReturnData;
class VdStream;

class RemoteQueryRelayTransaction : public RemoteParmsOutboundTransaction {
 public:
  // One attempt: the record, the answer, the record handed back; the end
  // of the answer's record is the attempt's status.
  void do_command() final;
  // 0 once a record went back (a failed end of its answer leaves the queue
  // a fresh connection for its next transaction). Otherwise 1 while
  // attempts are left, then the give-up answer, and 0.
  int reInit(int attempt) final;

  // The final answer after the last failed attempt, also when the relay
  // cannot be queued: 3867-858, then the member's give-up.
  void giveUp();

  int transactionRc() const { return transaction_rc_; }
  int attempts() const { return retry_.attempts; }
  // The failure texts gathered so far.
  const string& messageText() const { return message_text_; }

 protected:
  // `writer`: the peer's kind, which writes the answer; `peer`: its word in
  // the texts ("Schedd" or "central manager"); `fn`: the operation's name
  // in the log lines.
  RemoteQueryRelayTransaction(int command, CmdParms* parms, int writer, const char* peer, const char* fn);

  RemoteCmdParms& route() const;
  // The member's start line (none by default).
  virtual void traceStart() {}
  // Reads the answer from `s` (decoding, under the answer's word, the
  // record limit raised) into a new record of the member's kind holding
  // one reference, up to the end of its last record, which the skeleton
  // skips; null when the attempt failed, its text noted.
  virtual ReturnData* readAnswer(VdStream& s) = 0;
  // A new empty record of the member's kind, holding one reference.
  virtual ReturnData* emptyRecord() = 0;
  // The give-up's answer: an empty record with the gathered texts and rc
  // -9 unless an attempt left a negative one.
  virtual void finalGiveUp();

  // Failure texts: each is logged as "(MUSTER) <fn>: <text>" and gathered.
  void note(const string& text);
  void noteRouteFailed(const char* what);      // 3867-859
  // Fills `record` (flags, rc, the waiting command's address, the gathered
  // texts after its own) and hands it back; the caller keeps its
  // reference.
  void giveBack(ReturnData& record);
  // A plain answer (return type 0, code 135) with the gathered texts;
  // `final` false sends it as information.
  void answer(int status, bool final);
  // The route header and ": ", the first part of every failure text.
  string prefix() const { return header_ + ": "; }

  const char* peer_;
  const char* fn_;
  int transaction_rc_ = 0;

 private:
  vd::RetryLimit retry_{5};
  bool answered_ = false;
  int answer_word_;
  string header_;
  string message_text_;
};

// QueryMClusterCmd (141) to a queue daemon of this cluster: the count in
// its own record, then the descriptions, read as VdQueryMClusters reads
// them. A negative count is answered with rc -5 and 3867-856, not retried.
class QueryMClusterCmdOutboundTransaction : public RemoteQueryRelayTransaction {
 public:
  explicit QueryMClusterCmdOutboundTransaction(CmdParms* parms);

 protected:
  void traceStart() override;
  ReturnData* readAnswer(VdStream& s) override;
  ReturnData* emptyRecord() override;
};

// The cluster query (18) to the central manager: the cluster records, each
// naming the central manager this daemon knows as the serving one.
class QueryClustersCmdOutboundTransaction : public RemoteQueryRelayTransaction {
 public:
  explicit QueryClustersCmdOutboundTransaction(CmdParms* parms);

 protected:
  ReturnData* readAnswer(VdStream& s) override;
  ReturnData* emptyRecord() override;
};

// The machine query (32) to the central manager. The machines are made
// afresh (no machine of this daemon's index) and held by reference.
class QueryMachinesCmdOutboundTransaction : public RemoteQueryRelayTransaction {
 public:
  explicit QueryMachinesCmdOutboundTransaction(CmdParms* parms);

 protected:
  void traceStart() override;
  ReturnData* readAnswer(VdStream& s) override;
  ReturnData* emptyRecord() override;
};

// The class query (119) to the central manager: its four lists, and this
// cluster's class stanzas (but "default") as names and classes. Without
// class stanzas, 3867-857 goes first as information. The give-up is a
// plain answer with the gathered texts.
class QueryClassesCmdOutboundTransaction : public RemoteQueryRelayTransaction {
 public:
  explicit QueryClassesCmdOutboundTransaction(CmdParms* parms);

 protected:
  void traceStart() override;
  void finalGiveUp() override;
  ReturnData* readAnswer(VdStream& s) override;
  ReturnData* emptyRecord() override;
};

// The Sky Loom query (150) to the central manager: the count in its own
// record, then the machine in its fast path. The machine goes back when
// the count says one is described.
class QuerySkCmdOutboundTransaction : public RemoteQueryRelayTransaction {
 public:
  explicit QuerySkCmdOutboundTransaction(CmdParms* parms);

 protected:
  void traceStart() override;
  ReturnData* readAnswer(VdStream& s) override;
  ReturnData* emptyRecord() override;
};

#endif

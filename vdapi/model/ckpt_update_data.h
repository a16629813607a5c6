// CkptUpdateData: the record of one checkpoint event of a step, sent by
// the starter to its queue daemon (and on between queue daemons when the
// request came from another cluster). processData hands it to the hook of
// its event; the queue daemon's subclass overrides the hooks.
#ifndef VDAPI_MODEL_CKPT_UPDATE_DATA_H
#define VDAPI_MODEL_CKPT_UPDATE_DATA_H

#include "vdapi/model/context.h"

class RemoteCmdParms;
class Step;

class CkptUpdateData : public Context {
 public:
  enum Event { kRequest = 0, kStart = 1, kEndFailed = 2, kEndCompleted = 3, kStartFailed = 4 };

  CkptUpdateData() {}
  // Deletes the remote route.
  ~CkptUpdateData() override;
  CkptUpdateData(const CkptUpdateData&) = delete;
  CkptUpdateData& operator=(const CkptUpdateData&) = delete;

  int sub_type() const override { return kTypeCkptUpdateData; }
  const char* type_name() const override { return "CkptUpdateData"; }
  const vd::FieldTable* fields() const override { return &fieldTable(); }
  static const vd::FieldTable& fieldTable();

  // Dispatches by event: 0 requestCkpt, 1 processCkptStart, 2 and 3
  // processCkptEnd, 4 processCkptStartFail; returns the hook's result, 0
  // (logged) for any other event. `step` is the record's step (not owned).
  int processData(Step* step);
  // The hooks; the library's own do nothing and answer 1.
  virtual int processCkptStart(Step* step);
  virtual int processCkptEnd(Step* step);
  virtual int processCkptStartFail(Step* step);
  virtual int requestCkpt(Step* step);

  string& stepId() { return step_id_; }
  int event() const { return event_; }
  void setEvent(int e) { event_ = e; }
  int startTime() const { return start_time_; }
  void setStartTime(int t) { start_time_ = t; }
  int endTime() const { return end_time_; }
  void setEndTime(int t) { end_time_ = t; }
  // 0 when the checkpoint succeeded, -1 in a failure record.
  int returnCode() const { return rc_; }
  void setReturnCode(int rc) { rc_ = rc; }
  // The three error words, then the further word (for a request event:
  // whether the request was accepted).
  int word(int i) const { return i >= 0 && i < 4 ? words_[i] : 0; }
  void setWord(int i, int v) {
    if (i >= 0 && i < 4) words_[i] = v;
  }
  string& message() { return message_; }
  // The two trailing words (the action taken, reserved).
  int action() const { return action_; }
  void setAction(int v) { action_ = v; }
  int reserved() const { return reserved_; }
  // The route back to another cluster's waiting command; owned, may be
  // null. set deletes the one held before.
  RemoteCmdParms* remoteRoute() const { return remote_; }
  void setRemoteRoute(RemoteCmdParms* route);

 private:
  string step_id_;
  int event_ = kStart;
  int start_time_ = 0;
  int end_time_ = 0;
  int rc_ = 0;
  int words_[4] = {};
  string message_;
  int action_ = 0;
  int reserved_ = 0;
  RemoteCmdParms* remote_ = nullptr;
};

#endif

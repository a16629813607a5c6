// VdQuery: one query object of the library's query interface. A caller
// builds it for one kind of object, says what to select with setRequest
// (successive calls combine: their flags are or-ed and each list goes to
// the selection its flag names, so a job list and a step list can be asked
// for together), fetches the answer with getObjs, walks it with nextObj
// and frees it with freeObjs (or by fetching again, or by deleting the
// query). Objects belong to the query; callers read them and never free
// them.
//
// The answer comes from the daemon named by getObjs over a connection of
// its own, or, when VD_CLUSTER_LIST names another cluster, over the
// remote command road. One thread uses a query.
#ifndef VDAPI_CLIENT_QUERY_H
#define VDAPI_CLIENT_QUERY_H

#include <functional>
#include <vector>

#include "vdapi/client/query_status.h"
#include "vdapi/log/vd_error.h"
#include "vdapi/model/cmd_parms.h"

class Element;
class ReturnData;
class VdStream;

namespace vd {
class DaemonConnection;
}

// Query kinds (vd_query).
enum QueryType : int {
  JOBS = 0,
  MACHINES = 1,
  CLUSTERS = 3,
  WLMSTAT = 4,
  CLASSES = 6,
  RESERVATIONS = 7,
  MCLUSTERS = 8,
  SKYLOOM = 9,
};

// Selection flags of setRequest.
enum QueryFlags : int {
  QUERY_ALL = 0x1,
  QUERY_JOBID = 0x2,
  QUERY_STEPID = 0x4,
  QUERY_USER = 0x8,
  QUERY_GROUP = 0x10,
  QUERY_CLASS = 0x20,
  QUERY_HOST = 0x40,
  QUERY_RESERVATION_ID = 0x800,
  QUERY_ANALYSIS = 0x1000,
  QUERY_SK_BASE_PARTITION = 0x4000,
  QUERY_SK_PARTITION = 0x8000,
};

class VdQuery {
 public:
  // Makes the process object when there is none (may throw a VdError*,
  // which the caller deletes).
  explicit VdQuery(int kind);
  virtual ~VdQuery();
  VdQuery(const VdQuery&) = delete;
  VdQuery& operator=(const VdQuery&) = delete;

  int kind() const { return kind_; }

  // Adds the selection `flags` with `list` (a null-terminated array of
  // texts, or null) to the request. 0; -1 when a flag is not one of this
  // kind's, or a flag that selects by name comes without a name (nothing
  // is added then). The last two arguments are 0.
  int setRequest(int flags, char** list, int reserved1, int reserved2);

  // Sends the request to `daemon` (0 machine daemon, 1 queue daemon, 2
  // central manager) on `host` (null: the central manager in use, or this
  // machine for the other two) and takes the answer. For another cluster
  // a queue daemon's host is the one asked there. The first object or
  // null; *count (may be null) the number of objects, *status (may be
  // null) 0, kQueryNothing for an empty answer, or another QueryStatus
  // when no answer came back (lastError() says why). A previous answer is
  // freed first.
  Element* getObjs(int daemon, const char* host, int* count, int* status);
  // Fetches as getObjs does, but hands each object to `each` as soon as
  // it is read and frees it when `each` returns, so that an answer of any
  // length holds one object at a time; nothing is kept for nextObj. An
  // object a check refuses (not this kind's) is not handed over. Another
  // cluster's answer is handed over after it has been read whole. The
  // status as getObjs's; *count (may be null) the objects handed over.
  // When the status is not 0 or kQueryNothing, the objects handed over
  // were the start of an answer that broke off.
  int getObjsEach(int daemon, const char* host, const std::function<void(Element*)>& each, int* count);
  // The next object of the answer, null after the last.
  Element* nextObj();
  // Frees the answer; the request stays.
  void freeObjs();

  QueryParms& parms() { return *parms_; }
  int objectCount() const { return static_cast<int>(objects_.size()); }
  // Why the last getObjs failed, null when it did not (owned by the query).
  VdError* lastError() const { return error_; }

 protected:
  // The command code of this kind's query.
  virtual int command() const = 0;
  // The flags this kind accepts.
  virtual int allowedFlags() const = 0;
  // Reads the answer on `s` (decoding, positioned after the request)
  // into objects(). kQueryOk, or a QueryStatus for a broken answer.
  // Default: routed objects closed by the ending integer, in a record that
  // may grow to vd::MAX_DAEMON_ANSWER when the peer proved to be a daemon.
  virtual int receive(VdStream& s);
  // The type code every object of the answer must have; 0 for any.
  virtual int objectType() const { return 0; }
  // Points objects() at the objects of another cluster's answer, which
  // the query keeps until freeObjs. kQueryOk, or kQueryBadAnswer when
  // the record is not this kind's answer.
  virtual int takeRemoteAnswer(ReturnData& answer);
  // Where the answer's objects go; the query owns them (vd::freeElement).
  std::vector<Element*>& objects() { return objects_; }
  // The stream's route word for reading the answer.
  virtual int answerWord(int daemon) const;

  void setError(VdError* error);

 private:
  // getObjs' fetch: the status, the objects in objects() (or handed to
  // each_ as they are read).
  int fetch(int daemon, const char* host);
  // Takes one object of the answer: kept, or handed to each_ and freed.
  void take(Element* e);
  int fetchLocal(int daemon, const char* host);
  // `targetHost`: the queue daemon of that cluster to ask, "" for the
  // one its road chooses.
  int fetchRemote(const string& cluster, const char* targetHost);

  int kind_;
  QueryParms* parms_;
  std::vector<Element*> objects_;  // owned, unless they are remote_answer_'s
  ReturnData* remote_answer_ = nullptr;
  string remote_texts_;  // the other cluster's texts of the last fetch
  size_t cursor_ = 0;
  VdError* error_ = nullptr;
  const std::function<void(Element*)>* each_ = nullptr;  // during getObjsEach
  int handed_ = 0;  // objects handed to each_
};

#endif

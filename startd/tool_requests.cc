// Requests of the administrators' tools and the library: the purge tool's
// StartdPurge 16 and RmStartdFiles 17, and the workload statistics of
// QueryZrmStat 172 (vdq -w).
//
// Security: 16 and a purging 17 come from an administrator
// (isVandrelAdministrator) or a daemon of any machine of the cluster;
// 172 from any authenticated user. The transport's identity decides.
#include "common/command_driver.h"
#include "startd/inbound.h"
#include "startd/step_manager.h"
#include "vdapi/auth/peer_identity.h"
#include "vdapi/config/resource_enforcement.h"
#include "vdapi/log/debug_flags.h"
#include "vdapi/log/dprintf.h"
#include "vdapi/model/acknowledgement.h"
#include "vdapi/model/cmd_parms.h"
#include "vdapi/model/element.h"
#include "vdapi/model/zrm_stat.h"
#include "vdapi/net/command_codes.h"
#include "vdapi/net/vd_stream.h"

namespace startd {
namespace {

StepManager* steps_ = nullptr;

const vd::PeerIdentity& peerOf(const InboundTransAction& t) {
  static const vd::PeerIdentity kNobody;
  const vd::PeerIdentity* p = t.peer();
  return p ? *p : kNobody;
}

bool mayPurge(const vd::PeerIdentity& p) { return p.isVandrelAdministrator() || p.isClusterDaemon(); }

class ToolRequest : public InboundTransAction {
 public:
  using InboundTransAction::InboundTransAction;

 protected:
  void badInput(const char* what) {
    dprintfx(D_ALWAYS, "%s from %s: %s; nothing is done.\n", transaction_name(routeFlag() & 0xFFFFFF),
             peerOf(*this).describe().c_str(), what);
    status_ = 0;
  }
};

// 16: string step id, int port; answered 1, 0 (unknown) or -1 (refused).
class StartdPurgeIn : public ToolRequest {
 public:
  using ToolRequest::ToolRequest;
  int commandFilter() override { return mayPurge(peerOf(*this)) ? 0 : 1; }
  void do_command() override {
    stream_->decode();
    string id;
    int port = 0;
    if (!stream_->route(id) || !xdr_int(stream_->xdrs(), &port)) return badInput("the request could not be read");
    stream_->skiprecord();
    int answer;
    if (port < 1 || port > 65535) {
      dprintfx(D_ALWAYS, "StartdPurge of %s: port %d is not a port; refused.\n", id.c_str(), port);
      answer = -1;
    } else {
      answer = steps_->purge(id.c_str(), peerOf(*this).host.c_str(), port);
      dprintfx(D_ALWAYS, "StartdPurge of %s from %s answered %d.\n", id.c_str(), peerOf(*this).describe().c_str(),
               answer);
    }
    if (!vd::sendAck(*stream_, answer)) status_ = 0;
  }
};

// 17: string step id. From the step's own queue daemon its files go when
// the step has ended; from the purge tool (an administrator or another
// daemon) its unsent messages go as well.
class RmStartdFilesIn : public ToolRequest {
 public:
  using ToolRequest::ToolRequest;
  int commandFilter() override { return mayPurge(peerOf(*this)) ? 0 : 1; }
  void do_command() override {
    stream_->decode();
    string id;
    if (!stream_->route(id)) return badInput("the step id could not be read");
    stream_->skiprecord();
    const vd::PeerIdentity& p = peerOf(*this);
    if (p.isClusterDaemon() && steps_->isStepsQueueDaemon(id.c_str(), p)) {
      steps_->removeFiles(id.c_str());
    } else {
      dprintfx(D_ALWAYS, "%s: purged by %s.\n", id.c_str(), p.describe().c_str());
      steps_->purgeFiles(id.c_str());
    }
  }
};

// 172: QueryParms with one step id; answered rc (0, 2, 3, -6) and, for 0,
// the figures.
class QueryZrmStatIn : public ToolRequest {
 public:
  using ToolRequest::ToolRequest;
  int commandFilter() override { return peerOf(*this).authenticated() ? 0 : 1; }
  void do_command() override {
    stream_->decode();
    Element* e = nullptr;
    if (!Element::route_decode(*stream_, e) || !e) {
      if (e) vd::freeElement(e);
      return badInput("the query could not be read");
    }
    auto* q = dynamic_cast<QueryParms*>(e);
    if (!q) {
      vd::freeElement(e);
      return badInput("the record is not a query");
    }
    stream_->skiprecord();
    std::string id = q->stepList().size() > 0 ? q->stepList()[0].c_str() : "";
    vd::freeElement(e);
    StepManager::Statistics st;
    int rc = id.empty() ? ZrmStat::kNothing : steps_->statistics(id, vd::enforceResourceUsage(), &st);
    stream_->encode();
    bool ok = xdr_int(stream_->xdrs(), &rc) != 0;
    if (ok && rc == ZrmStat::kFound) {
      ok = vd_linux_xdr_int64_t(stream_->xdrs(), &st.cpuUsec) && xdr_int(stream_->xdrs(), &st.cpuPercent) &&
           xdr_int(stream_->xdrs(), &st.memoryKb) && vd_linux_xdr_int64_t(stream_->xdrs(), &st.peakKb);
    }
    if (!ok || !stream_->endofrecord(1)) status_ = 0;
  }
};

template <class T>
void add(CommandTable& table, int code) {
  table.set(code, transaction_name(code), &CommandDriver<T>::run);
}

}  // namespace

void addToolRequests(CommandTable& table, StepManager* steps) {
  steps_ = steps;
  add<StartdPurgeIn>(table, vd::kCmdStartdPurge);
  add<RmStartdFilesIn>(table, vd::kCmdRmStartdFiles);
  add<QueryZrmStatIn>(table, vd::kCmdQueryZrmStat);
}

}  // namespace startd

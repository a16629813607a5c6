/*
 * Receives a job query, checks that the user id and user name it carries belong to the same local
 * account, and hands the stream, the parameters and the step set to the daemon. Each refusal in
 * do_command turns the stream to encode and sends the ending integer, so the sender still has an
 * end to read.
 */
#include "schedd/query_transaction.h"

#include <pwd.h>

#include <cstring>
#include <vector>

#include "schedd/lm_daemon.h"
#include "vdapi/log/debug_flags.h"
#include "vdapi/log/dprintf.h"
#include "vdapi/model/acknowledgement.h"
#include "vdapi/model/cmd_parms.h"
#include "vdapi/net/vd_stream.h"

QueryInboundTransaction::~QueryInboundTransaction() { vd::freeElement(parms_); }

int QueryInboundTransaction::validateFailure() {
  dprintfx(D_FULLDEBUG, "QUERY: Validation check failed, returning ack. \n");
  if (!vd::sendAck(*stream_, 1)) {
    dprintfx(D_ALWAYS, "QUERY: Unable to send ack. \n");
    status_ = 0;
  } else {
    status_ = 1;
  }
  return status_;
}

void QueryInboundTransaction::do_command() {
  LmDaemon* d = LmDaemon::theLmDaemon;
  Element* e = nullptr;
  stream_->decode();
  // The decode applies the request-owner rule: an ordinary user's claimed
  // uid must be its own.
  if (!Element::route_decode(*stream_, e) || !(parms_ = dynamic_cast<QueryParms*>(e))) {
    // A record of another kind decodes but fails the cast, which leaves parms_ null; the
    // destructor would not see it, so it is freed here.
    vd::freeElement(e);
    dprintfx(D_ALWAYS, "QUERY: Cannot receive command parameters.\n");
    stream_->encode();
    vd::sendEndingInteger(*stream_);
    status_ = 0;
    return;
  }
  stream_->skiprecord();
  struct passwd pw;
  struct passwd* found = nullptr;
  // The strings of `pw` lie in this buffer, so it must outlive the name comparison and its log
  // line.
  std::vector<char> buf(16384);
  getpwuid_r(static_cast<uid_t>(parms_->uid()), &pw, buf.data(), buf.size(), &found);
  if (!found) {
    dprintfx(D_ALWAYS, "QUERY: Invalid userid %d specified for vdq.\n", parms_->uid());
    stream_->encode();
    vd::sendEndingInteger(*stream_);
    return;
  }
  if (strcmp(found->pw_name, parms_->userName().c_str()) != 0) {
    dprintfx(D_ALWAYS, "QUERY: Sender %s doesn't match userid %s for id %d.\n", parms_->userName().c_str(),
             found->pw_name, parms_->uid());
    stream_->encode();
    vd::sendEndingInteger(*stream_);
    return;
  }
  if (!d) {
    stream_->encode();
    vd::sendEndingInteger(*stream_);
    return;
  }
  d->queryCommand(*stream_, *parms_, step_ids_);
}

/*
 * Finds the hosts whose schedds a submission can try. A machine configured as a schedd host yields
 * just itself, with no network traffic; otherwise the master is asked over a connection that lasts
 * for one request. The answer may be a vector of strings or a single string, and both end up as
 * entries appended to the caller's list. Failures come back as -1 with a new VdError in *err.
 */
#include "vdapi/submit/schedd_choice.h"

#include <strings.h>

#include <cstdlib>
#include <memory>

#include "vdapi/client/api_process.h"
#include "vdapi/config/configuration.h"
#include "vdapi/config/program_names.h"
#include "vdapi/log/dprintf.h"
#include "vdapi/log/vd_error.h"
#include "vdapi/model/element.h"
#include "vdapi/model/plain_elements.h"
#include "vdapi/model/route_word.h"
#include "vdapi/net/command_codes.h"
#include "vdapi/net/vd_stream.h"
#include "vdapi/queue/outbound_connection.h"
#include "vdapi/submit/sigpipe_block.h"

namespace vd {

namespace {

constexpr unsigned long long kErrorFlags = D_ALWAYS | D_NOHEADER;

bool isTrue(const string& value) {
  const char* v = value.c_str();
  return strcasecmp(v, "true") == 0 || strcasecmp(v, "yes") == 0 || strcmp(v, "1") == 0;
}

int portParam(const char* key, int dflt) {
  string v = param(key);
  char* end = nullptr;
  long n = strtol(v.c_str(), &end, 10);
  // The whole text must be a port: "9616" is taken, while "9616x", "0" and "70000" each give dflt.
  if (v.length() == 0 || *end != '\0' || n <= 0 || n > 65535) return dflt;
  return static_cast<int>(n);
}

}  // namespace

int askMasterForSchedds(const char* host, int port, std::vector<std::string>* hosts, VdError** err) {
  // Declared before the connection and so destroyed after it: SIGPIPE is still blocked while the
  // connection is torn down.
  SigpipeBlock guard;
  string why;
  std::unique_ptr<OutboundConnection> c = OutboundConnection::open(host, port, connectTimeout(), &why);
  if (!c) {
    *err = new VdError(1, kErrorFlags, "Cannot connect to the master on %s: %s\n", host, why.c_str());
    return -1;
  }
  VdStream& s = c->stream();
  Element* answer = nullptr;
  bool ok = c->beginTransaction(kCmdGetScheddList, routeWord(kWriterLibraryClient, kDestNone, kCmdGetScheddList)) &&
            s.endofrecord(1);
  if (ok) {
    s.decode();
    ok = Element::route_decode(s, answer) && s.skiprecord();
  }
  if (!ok) {
    // Decoding can succeed and skiprecord still fail, which leaves an element to free here.
    freeElement(answer);
    *err = new VdError(1, kErrorFlags, "The master on %s did not answer the request for its schedds.\n", host);
    return -1;
  }
  if (answer->type() == kTypeStringVector) {
    for (const string& h : static_cast<StringVectorElement*>(answer)->values()) {
      if (h.length()) hosts->push_back(h.c_str());
    }
  } else if (answer->type() == kTypeString) {
    const string& h = static_cast<StringElement*>(answer)->value();
    if (h.length()) hosts->push_back(h.c_str());
  } else {
    // Not an error at this level: the function still returns 0 with nothing appended, and
    // scheddCandidates reports the empty list.
    dprintfx(D_ALWAYS, "vd_submit: the master on %s answered with a %s element; no schedd taken from it.\n", host,
             answer->type_name());
  }
  freeElement(answer);
  // The hosts are already collected, so a failure to send this does not change the result.
  if (c->beginTransaction(kCmdEndConnection, 0)) s.endofrecord(1);
  return 0;
}

int scheddCandidates(std::vector<std::string>* hosts, VdError** err) {
  std::shared_ptr<Configuration> config = currentConfig();
  if (!config) {
    *err = new VdError(1, kErrorFlags, "No configuration is in use: the schedd cannot be found.\n");
    return -1;
  }
  const char* self = config->officialHostname().c_str();
  // param looks in this machine's stanza first.
  if (isTrue(param("schedd_host"))) {
    hosts->push_back(self);
    return 0;
  }
  int masterPort = portParam("MASTER_STREAM_PORT", 9616);
  // Only the master of the central manager in use keeps the active schedd
  // list; this machine's own master is asked when no central manager is
  // named.
  string cm = ApiProcess::theApiProcess ? ApiProcess::theApiProcess->centralManager() : string("");
  const char* ask = cm.length() > 0 ? cm.c_str() : self;
  if (askMasterForSchedds(ask, masterPort, hosts, err) != 0) return -1;
  // A return of 0 from the call above means only that the master answered. Hosts are appended and
  // the list is never cleared, so this test detects an answer without hosts only when the caller
  // passed an empty list.
  if (hosts->empty()) {
    *err = new VdError(1, kErrorFlags, "The master on %s knows no schedd that takes jobs.\n", ask);
    return -1;
  }
  return 0;
}

}  // namespace vd

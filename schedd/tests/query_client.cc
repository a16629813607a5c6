// A job query through the library's query objects, as the commands ask
// it, from the user running it to the queue daemon of HOST. Run as a
// machine of a test cluster (its configuration in the environment).
//
//   query_client HOST FLAGS[:ITEM,ITEM...]...
//   query_client --all-jobs HOST
//
// Each argument after HOST is one setRequest: its flags (decimal or 0x
// hex) and, after a colon, the list that goes with them. Prints what came
// back, one "key=value" a line: request (a refused setRequest's flags),
// status and count as getObjs gave them, then one line per job:
// job=ID steps=ID,ID env=ENTRIES jcf=BYTES (the environment entries of
// all its steps, the length of its command file text). With --all-jobs
// it asks SendAllJobs 25 instead, as the central manager does (run it on
// the central manager's machine), reads the answer under 0x23000019 and
// prints the same job lines and "closed=1" when the closing integer
// element came.
#include <stdio.h>
#include <stdlib.h>

#include <memory>
#include <string>
#include <vector>

#include "vdapi/auth/peer_auth.h"
#include "vdapi/client/query_kinds.h"
#include "vdapi/config/configuration.h"
#include "vdapi/model/acknowledgement.h"
#include "vdapi/model/element.h"
#include "vdapi/model/job.h"
#include "vdapi/model/step.h"
#include "vdapi/model/step_vars.h"
#include "vdapi/net/command_codes.h"
#include "vdapi/net/vd_stream.h"
#include "vdapi/queue/outbound_connection.h"

namespace {

void printJob(Element* e) {
  Job* j = dynamic_cast<Job*>(e);
  if (j == nullptr) {
    printf("job=not-a-job\n");
    return;
  }
  std::string steps;
  int env = 0;
  UiLink<JobStep>* cursor = nullptr;
  for (JobStep* s = j->firstStep(cursor); s != nullptr; s = j->nextStep(cursor)) {
    steps += (steps.empty() ? "" : ",") + std::string(s->id().c_str());
    env += s->stepVars().environment().size();
  }
  printf("job=%s steps=%s env=%d jcf=%d\n", j->id().c_str(), steps.c_str(), env,
         static_cast<int>(j->commandFile().length()));
}

int allJobs(const char* host) {
  string why;
  std::unique_ptr<vd::OutboundConnection> c = vd::OutboundConnection::open(host, 9605, 30, &why);
  if (!c) {
    printf("connect=%s\n", why.c_str());
    return 1;
  }
  VdStream& s = c->stream();
  if (!c->beginTransaction(vd::kCmdSendAllJobs, 0) || !s.endofrecord(1)) {
    printf("send=failed\n");
    return 1;
  }
  s.decode();
  s.setRouteWord(0x23000019);
  for (;;) {
    Element* e = nullptr;
    int rc = vd::receiveListElement(s, e);
    if (rc == 0 && e == nullptr) {
      printf("closed=%d\n", s.skiprecord() ? 1 : 0);
      return 0;
    }
    if (rc != 1) {
      vd::freeElement(e);
      printf("closed=0\n");
      return 1;
    }
    printJob(e);
    vd::freeElement(e);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  if (config("", 0) != 0) {
    printf("config=failed\n");
    return 2;
  }
  vd::installPeerAuthentication();
  if (std::string(argv[1]) == "--all-jobs") return allJobs(argv[2]);
  VdQueryJobs q;
  for (int i = 2; i < argc; ++i) {
    std::string arg = argv[i];
    size_t colon = arg.find(':');
    int flags = static_cast<int>(strtol(arg.substr(0, colon).c_str(), nullptr, 0));
    std::vector<std::string> items;
    for (size_t at = colon; at != std::string::npos && at + 1 <= arg.size();) {
      size_t next = arg.find(',', at + 1);
      items.push_back(arg.substr(at + 1, next == std::string::npos ? std::string::npos : next - at - 1));
      at = next;
    }
    std::vector<char*> list;
    for (std::string& s : items) list.push_back(s.data());
    list.push_back(nullptr);
    if (q.setRequest(flags, colon == std::string::npos ? nullptr : list.data(), 0, 0) != 0)
      printf("request=0x%x\n", flags);
  }
  int count = -1;
  int status = -100;
  Element* first = q.getObjs(1, argv[1], &count, &status);
  printf("status=%d\ncount=%d\n", status, count);
  for (Element* e = first; e != nullptr; e = q.nextObj()) printJob(e);
  return 0;
}

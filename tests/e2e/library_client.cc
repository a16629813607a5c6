// The library's query objects and vd_modify used straight, for the tests
// that compare what a command of another cluster gets with what the same
// request gets at home. Run as a machine of a test cluster (its
// configuration in the environment), as the user the request is for;
// VD_CLUSTER_LIST names the cluster asked, as for the commands.
//
//   library_client query KIND DAEMON [HOST] [flags=N] [list=A,B]
//     KIND: jobs, machines, cluster, classes, mclusters, skyloom; DAEMON 1
//     (a queue daemon) or 2 (the central manager). Prints "status=N",
//     "count=N", one "object=<JSON>" a line (every plain field; for a job
//     also "env=<step>:<entries>" a step), then "report=<text>".
//   library_client modify KIND VALUE STEP
//     One modification of kind KIND (an int, a text for 4, 5, 9 and 11).
//     Prints "rc=N" and "report=<text>".
// Exit 0 when the request was made, 2 for a usage error.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/wire_items.h"
#include "vdapi/auth/peer_auth.h"
#include "vdapi/client/query_kinds.h"
#include "vdapi/client/request_api.h"
#include "vdapi/config/configuration.h"
#include "vdapi/log/debug_flags.h"
#include "vdapi/log/printer.h"
#include "vdapi/log/printer_obj.h"
#include "vdapi/log/vd_error.h"
#include "vdapi/model/command_parms.h"
#include "vdapi/model/job.h"
#include "vdapi/model/step.h"

namespace {

// Newlines as "\n", so that each value stays one line.
std::string oneLine(const char* text) {
  std::string out;
  for (const char* c = text; c != nullptr && *c; ++c) out += *c == '\n' ? std::string("\\n") : std::string(1, *c);
  return out;
}

// The text the last request left for vd_error, as vd_error(NULL, 1)
// prints it through the default printer.
std::string report() {
  FILE* into = tmpfile();
  if (into == nullptr) return "";
  Printer printer(new PrinterToFile(into, "report", 1), D_ALWAYS);
  Printer* saved = Printer::defPrinter();
  Printer::setDefPrinter(&printer);
  vd_error(nullptr, 1);
  Printer::setDefPrinter(saved);
  fflush(into);
  std::string text;
  rewind(into);
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, into)) > 0;) text.append(buf, n);
  return text;
}

VdQuery* queryOf(const std::string& kind) {
  if (kind == "jobs") return new VdQueryJobs();
  if (kind == "machines") return new VdQueryMachines();
  if (kind == "cluster") return new VdQueryCluster();
  if (kind == "classes") return new VdQueryClasses();
  if (kind == "mclusters") return new VdQueryMClusters();
  if (kind == "skyloom") return new VdQuerySkyloom();
  return nullptr;
}

int query(int argc, char** argv) {
  if (argc < 4) return 2;
  std::unique_ptr<VdQuery> q(queryOf(argv[2]));
  if (!q) return 2;
  int daemon = atoi(argv[3]);
  const char* host = argc > 4 && strchr(argv[4], '=') == nullptr ? argv[4] : nullptr;
  int flags = QUERY_ALL;
  std::vector<std::string> list;
  for (int i = 4; i < argc; ++i) {
    if (strncmp(argv[i], "flags=", 6) == 0) flags = static_cast<int>(strtol(argv[i] + 6, nullptr, 0));
    if (strncmp(argv[i], "list=", 5) == 0) {
      std::string words = argv[i] + 5;
      for (size_t at = 0; at <= words.size();) {
        size_t comma = words.find(',', at);
        if (comma == std::string::npos) comma = words.size();
        list.push_back(words.substr(at, comma - at));
        at = comma + 1;
      }
    }
  }
  std::vector<char*> names;
  for (std::string& w : list) names.push_back(w.data());
  names.push_back(nullptr);
  if (q->setRequest(flags, list.empty() ? nullptr : names.data(), 0, 0) != 0) {
    printf("status=setRequest\n");
    return 0;
  }
  int count = 0, status = 0;
  Element* first = q->getObjs(daemon, host, &count, &status);
  printf("status=%d\ncount=%d\n", status, count);
  for (Element* e = first; e != nullptr; e = q->nextObj()) {
    printf("object=%s\n", vd_test::describeElement(e, true).c_str());
    if (auto* j = dynamic_cast<Job*>(e)) {
      UiLink<JobStep>* at = nullptr;
      for (JobStep* s = j->firstStep(at); s != nullptr; s = j->nextStep(at)) {
        printf("env=%s:%d\n", s->id().c_str(), s->stepVars().environment().size());
      }
    }
  }
  printf("report=%s\n", oneLine(report().c_str()).c_str());
  return 0;
}

int modify(int argc, char** argv) {
  if (argc != 5) return 2;
  int kind = atoi(argv[2]);
  int number = atoi(argv[3]);
  long long big = atoll(argv[3]);
  bool text = kind == MODIFY_CLASS || kind == MODIFY_ACCOUNT || kind == MODIFY_SK_SHAPE || kind == MODIFY_SK_PARTITION;
  VdModifyParam m{kind, text ? static_cast<void*>(argv[3])
                             : kind == MODIFY_CONSUMABLE_MEMORY ? static_cast<void*>(&big) : static_cast<void*>(&number)};
  VdModifyParam* mods[] = {&m, nullptr};
  char* steps[] = {argv[4], nullptr};
  VdError* err = nullptr;
  int rc = vd_modify(330, &err, mods, steps);
  printf("rc=%d\nreport=%s\n", rc, err ? oneLine(err->text()).c_str() : "");
  delete err;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  if (config("", 0) != 0) {
    printf("config=failed\n");
    return 2;
  }
  vd::installPeerAuthentication();
  try {
    if (strcmp(argv[1], "query") == 0) return query(argc, argv);
    if (strcmp(argv[1], "modify") == 0) return modify(argc, argv);
  } catch (VdError* e) {
    printf("error=%s\n", oneLine(e->text()).c_str());
    delete e;
    return 1;
  }
  return 2;
}

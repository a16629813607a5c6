// cluster_ready: says whether a cluster is ready to run jobs. It asks the
// central manager in use for its machines and checks that every machine
// that runs a machine daemon reports it not "Down" and every machine that
// runs a queue daemon reports it "Avail".
//
//   cluster_ready [-w seconds] [-m machines] [-s machines]
//
// -m and -s name the machines (comma separated) whose machine daemon and
// queue daemon must be up; by default every machine of the cluster and
// every machine whose stanza says schedd_host. -w asks again every 100 ms
// until the cluster is ready or the seconds have passed. One line per
// machine, then "ready" or "not ready: <what>". Exit 0 ready, 1 not ready,
// 2 for a usage or configuration error.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "vdapi/client/api_process.h"
#include "vdapi/client/query_kinds.h"
#include "vdapi/config/cluster_hosts.h"
#include "vdapi/framework/vd_net_process.h"
#include "vdapi/log/vd_error.h"
#include "vdapi/model/vd_machine.h"
#include "vdapi/net/resolver.h"

namespace {

struct Parts {
  std::string startd;  // "" when the machine was not in the answer
  int schedd = -1;
};

std::vector<std::string> splitNames(const char* text) {
  std::vector<std::string> names;
  std::stringstream in(text);
  std::string name;
  while (std::getline(in, name, ','))
    if (!name.empty()) names.push_back(name);
  return names;
}

std::vector<std::string> clusterMachines(int flag) {
  SimpleVector<string> names;
  getClusterMachineNames(names, nullptr, nullptr, flag);
  std::vector<std::string> out;
  for (int i = 0; i < names.size(); ++i) out.push_back(names[i].c_str());
  return out;
}

// What the central manager answers now, by machine name; `why` says why
// nothing came.
std::map<std::string, Parts> askCentralManager(std::string& why) {
  std::map<std::string, Parts> parts;
  VdQueryMachines query;
  if (query.setRequest(1, nullptr, 0, 0) < 0) {
    why = "the machine query cannot be made";
    return parts;
  }
  int count = 0, status = 0;
  Element* e = query.getObjs(2, nullptr, &count, &status);
  if (e == nullptr) {
    why = status == -6 ? "the central manager knows no machine yet"
                       : "no answer from the central manager (status " + std::to_string(status) + ")";
    return parts;
  }
  for (int seen = 0; e != nullptr && seen < count; e = query.nextObj(), ++seen) {
    auto* m = dynamic_cast<VdMachine*>(e);
    if (m == nullptr) continue;
    Parts& p = parts[m->name().c_str()];
    p.startd = m->startdState().c_str();
    p.schedd = m->scheddState();
  }
  query.freeObjs();
  return parts;
}

const Parts* partsOf(const std::map<std::string, Parts>& parts, const std::string& name) {
  for (const auto& [machine, p] : parts)
    if (vd::nameCompare(machine.c_str(), name.c_str()) == 0) return &p;
  return nullptr;
}

// "" when ready, else what is not; `report` gets one line per machine.
std::string check(const std::vector<std::string>& startds, const std::vector<std::string>& schedds,
                  std::string& report) {
  std::string why;
  std::map<std::string, Parts> parts = askCentralManager(why);
  report.clear();
  if (!why.empty()) return why;
  std::vector<std::string> missing;
  auto listed = [](const std::vector<std::string>& names, const std::string& n) {
    for (const std::string& x : names)
      if (vd::nameCompare(x.c_str(), n.c_str()) == 0) return true;
    return false;
  };
  std::vector<std::string> machines = startds;
  for (const std::string& s : schedds)
    if (!listed(machines, s)) machines.push_back(s);
  for (const std::string& name : machines) {
    const Parts* p = partsOf(parts, name);
    std::string line = name;
    if (p == nullptr) {
      report += name + ": never heard from\n";
      missing.push_back(name + " (never heard from)");
      continue;
    }
    if (listed(startds, name)) {
      line += " startd " + p->startd;
      if (p->startd.empty() || p->startd == "Down") missing.push_back(name + " startd " + (p->startd.empty() ? "?" : p->startd));
    }
    if (listed(schedds, name)) {
      line += std::string(" schedd ") + VdMachine::scheddStateName(p->schedd);
      if (p->schedd != 0) missing.push_back(name + " schedd " + VdMachine::scheddStateName(p->schedd));
    }
    report += line + "\n";
  }
  std::string out;
  for (const std::string& m : missing) out += (out.empty() ? "" : ", ") + m;
  return out;
}

[[noreturn]] void usage() {
  fprintf(stderr, "Usage: cluster_ready [-w seconds] [-m machines] [-s machines]\n");
  exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  double wait = 0;
  const char* startd_list = nullptr;
  const char* schedd_list = nullptr;
  int opt;
  opterr = 0;  // the usage line says it all
  while ((opt = getopt(argc, argv, "w:m:s:")) != -1) {
    switch (opt) {
      case 'w': {
        char* end = nullptr;
        wait = strtod(optarg, &end);
        if (end == optarg || *end != '\0' || wait < 0) usage();
        break;
      }
      case 'm': startd_list = optarg; break;
      case 's': schedd_list = optarg; break;
      default: usage();
    }
  }
  if (optind != argc) usage();
  try {
    if (ApiProcess::create(1) == nullptr || VdNetProcess::theConfig() == nullptr) {
      fprintf(stderr, "cluster_ready: no configuration (VANDL_CONFIG)\n");
      return 2;
    }
  } catch (VdError* e) {
    fprintf(stderr, "cluster_ready: %s\n", e->text());
    delete e;
    return 2;
  }
  std::vector<std::string> startds = startd_list ? splitNames(startd_list) : clusterMachines(0);
  std::vector<std::string> schedds = schedd_list ? splitNames(schedd_list) : clusterMachines(1);

  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(wait);
  std::string report;
  for (;;) {
    std::string why = check(startds, schedds, report);
    if (why.empty()) {
      printf("%sready\n", report.c_str());
      return 0;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      printf("%snot ready: %s\n", report.c_str(), why.c_str());
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

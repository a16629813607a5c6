#include "startd/startd.h"

#include <unistd.h>

#include <cstdlib>

#include "startd/directories.h"
#include "startd/inbound.h"
#include "vdapi/config/configuration.h"
#include "vdapi/config/program_names.h"
#include "vdapi/config/resource_enforcement.h"
#include "vdapi/log/debug_flags.h"
#include "vdapi/log/dprintf.h"
#include "vdapi/log/log_config.h"
#include "vdapi/log/vd_error.h"
#include "vdapi/model/job.h"
#include "vdapi/queue/machine_queue_set.h"

namespace startd {

Startd::Startd(const StartdOptions& options) : options_(options) {}

Startd::~Startd() { steps_.close(); }

const char* Startd::myName() { return startdName; }

void Startd::initCommandTable() {
  setInboundManager(&steps_);
  fillCommandTable(table_);
}

std::string Startd::readSettings(ManagerSettings& out) {
  out.dirs.comm = param("COMM").c_str();
  out.dirs.execute = param("EXECUTE").c_str();
  out.dirs.spool = param("SPOOL").c_str();
  if (!options_.comm.empty() && options_.comm != out.dirs.comm)
    return "the command line names COMM " + options_.comm + ", the configuration " + out.dirs.comm;
  std::string e = checkCommDirectory(out.dirs.comm, SorvaneUid);
  if (e.empty()) e = checkExecuteDirectory(out.dirs.execute);
  if (e.empty()) e = prepareSpool(out.dirs.spool, SorvaneUid, SorvaneGid);
  if (!e.empty()) return e;
  out.starter = param("STARTER").c_str();
  out.coreDir = options_.coreDir;
  out.hostname = OfficialHostname.c_str();
  out.scheddStatusPort = configuredPort("SCHEDD_STATUS_PORT", 9606);
  out.drained = options_.drained;
  out.prestarted = atoi(param("PRESTARTED_STARTERS").c_str());
  out.cgroups.configure(param("STARTD_CGROUP_ROOT").c_str(), vd::enforceResourceUsage());
  std::string why;
  if (!MachineOffer::fromConfig(out.offer, &why)) return why;
  return "";
}

int Startd::config() {
  int rc = VdNetProcess::config();
  if (rc != 0) return rc < 0 ? 1 : rc;
  try {
    dprintf_config("STARTD", -1);
  } catch (VdError* e) {
    dprintfx(D_ALWAYS, "%s: %s\n", myName(), e->text());
    delete e;
    return 1;
  }
  ManagerSettings settings;
  std::string why = readSettings(settings);
  if (why.empty()) why = steps_.open(settings);
  if (!why.empty()) {
    dprintfx(D_ALWAYS, "%s: %s; the machine daemon cannot run.\n", myName(), why.c_str());
    return 1;
  }
  stream_port_ = configuredPort("STARTD_STREAM_PORT", 9611);
  unix_path_ = settings.dirs.comm + "/.vandl_startd_sun";
  return 0;
}

void Startd::startThreads() {
  tcp_ = std::make_unique<InetListenInfo>(stream_port_);
  int rc = startStreamConnectionThread(*tcp_);
  if (rc != 0) {
    dprintfx(D_ALWAYS, "%s: cannot listen on port %d (%d); the machine daemon ends.\n", myName(), stream_port_, rc);
    shutdown(1);
    return;
  }
  // The starters' socket: while idle a starter runs as the Vandrel account,
  // and root passes anyway, so the socket is that account's alone.
  unix_ = std::make_unique<UnixListenInfo>(unix_path_.c_str(), 0600, SorvaneUid, SorvaneGid);
  rc = enableUnixConnection(*unix_);
  if (rc != 0) {
    dprintfx(D_ALWAYS, "%s: cannot listen at %s (%d); the machine daemon ends.\n", myName(), unix_path_.c_str(), rc);
    shutdown(1);
    return;
  }
  dprintfx(D_ALWAYS, "%s: serving on port %d and at %s.\n", myName(), stream_port_, unix_path_.c_str());
}

void Startd::handleSigterm() {
  dprintfx(D_ALWAYS, "%s: SIGTERM; the machine daemon ends, its starters go on.\n", myName());
  steps_.setStopping();
  shutdown(0);
}

void Startd::handleSighup() {
  if (reconfigure() != 0) return;
  MachineOffer offer;
  std::string why;
  if (MachineOffer::fromConfig(offer, &why)) {
    steps_.updateOffer(offer);
  } else {
    dprintfx(D_ALWAYS, "%s: %s; the machine's offer stays.\n", myName(), why.c_str());
  }
}

}  // namespace startd

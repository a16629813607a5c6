/*
 * Brings the central manager process up, rereads its settings on SIGHUP and ends it on a signal.
 * config() runs the base class step, readSettings() and then openStateFile(), and the first
 * failure ends it with 1. startThreads() opens the listener before it announces the manager and
 * starts the scheduler. readSettings() serves both start-up and SIGHUP: its argument decides
 * whether a fault is fatal or only logged. The model is changed under its write lock, and
 * stopping_ lets a single shutdown run.
 */
#include "negotiator/negotiator.h"

#include <string.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include "negotiator/cm_model.h"
#include "negotiator/cm_transactions.h"
#include "negotiator/favour.h"
#include "negotiator/reservations.h"
#include "negotiator/flush.h"
#include "negotiator/scheduler.h"
#include "negotiator/state_file.h"
#include "negotiator/user_requests.h"
#include "vdapi/config/configuration.h"
#include "vdapi/config/program_names.h"
#include "vdapi/config/vd_config.h"
#include "vdapi/log/debug_flags.h"
#include "vdapi/log/dprintf.h"
#include "vdapi/log/log_config.h"
#include "vdapi/log/version_line.h"
#include "vdapi/log/vd_error.h"
#include "vdapi/model/vd_machine.h"
#include "vdapi/net/resolver.h"

namespace {

void printUsage(const char* prog) {
  fprintf(stderr, "Usage: %s [-f] [-c <comm directory>] [-C <core directory>] | -v\n", prog);
}

// This host is one of CENTRAL_MANAGER_LIST.
bool listedCentralManager() {
  SimpleVector<string> words(0, 4);
  string list = param("CENTRAL_MANAGER_LIST");
  // strtok_r writes terminators into its buffer, so it works on a private copy. An unset or blank
  // list yields no word and so no match, which stops a start-up.
  char* copy = strdup(list.c_str());
  bool found = false;
  for (char* save = nullptr, *w = strtok_r(copy, " \t", &save); w != nullptr; w = strtok_r(nullptr, " \t", &save))
    if (vd::nameCompare(w, OfficialHostname.c_str()) == 0) found = true;
  free(copy);
  return found;
}

}  // namespace

Negotiator::Negotiator() : VdNetProcess(1) {}
Negotiator::~Negotiator() = default;

const char* Negotiator::myName() { return cmName; }

int Negotiator::netprocessStreamPort() {
  // atoi gives 0 for an unset or non-numeric value, so both end up at 9614; "9700" gives 9700. A
  // negative or too large number is passed on unchecked.
  int port = atoi(param("NEGOTIATOR_STREAM_PORT").c_str());
  return port != 0 ? port : 9614;
}

int Negotiator::parseCommandLine(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "-f") == 0) {
      foreground_ = true;
    } else if (strcmp(argv[i], "-v") == 0) {
      vd::printVersionLine(cmName, nullptr);
      // Non-zero, so that it cannot be taken for the 0 that means go on.
      return -1;
    } else if (strcmp(argv[i], "-c") == 0 && i + 1 < argc) {
      // Only stored here; config() compares it with COMM once the configuration has been read. A
      // -c or -C without a value after it falls through to the usage error.
      comm_ = argv[++i];
    } else if (strcmp(argv[i], "-C") == 0 && i + 1 < argc) {
      // A refused core directory only gives a warning, and parsing goes on.
      if (setCoreDir(argv[++i]) != 0)
        fprintf(stderr, "%s: cannot use %s for core files: %s\n", argv[0], argv[i], strerror(errno));
    } else {
      printUsage(argv[0]);
      return 1;
    }
  }
  return 0;
}

void Negotiator::initCommandTable() {
  VdNetProcess::initCommandTable();
  cm::addCollectorTransactions(table_);
  cm::addQueryTransactions(table_);
  cm::addControlTransactions(table_);
  cm::addJobTransactions(table_);
  cm::addJobQueryTransactions(table_);
  cm::addUserRequests(table_);
  cm::addModifyRequest(table_);
  cm::addFavourRequests(table_);
  cm::addFlushRequest(table_);
  cm::addMoveRequest(table_);
  cm::addPreemptRequest(table_);
  cm::addCkptTransactions(table_);
  cm::addReservationRequests(table_);
}

// With startup false no fault returns early: each is logged, the rest is still applied and the
// result is true.
bool Negotiator::readSettings(bool startup) {
  try {
    // The error arrives as a heap pointer, so the handler has to delete it.
    dprintf_config("NEGOTIATOR", -1);
  } catch (VdError* e) {
    string text;
    e->explain(text);
    dprintfx(D_ALWAYS, "%s\n", text.c_str());
    fprintf(stderr, "%s\n", text.c_str());
    delete e;
    if (startup) return false;
  }
  if (!listedCentralManager()) {
    dprintfx(D_ALWAYS, "%s: %s is not in CENTRAL_MANAGER_LIST (%s).\n", cmName, OfficialHostname.c_str(),
             param("CENTRAL_MANAGER_LIST").c_str());
    if (startup) return false;
  }
  VdMachine::initDefaultValues();
  std::shared_ptr<cm::SkyloomDescription> skyloom;
  bool enabled = param_has_value_ic("SKYLOOM_ENABLED", "true") || param_has_value_ic("SKYLOOM_ENABLED", "yes") ||
                 param_has_value_ic("SKYLOOM_ENABLED", "1");
  string file = param("SKYLOOM_DESCRIPTION_FILE");
  // Tells a refused description from one switched off. Both leave skyloom null, but only the
  // refused one keeps the description in use; switching the key off on a SIGHUP clears it.
  bool keep_old = false;
  if (enabled && !file.empty()) {
    std::string why;
    // Loaded before the model lock is taken, so that requests do not wait while the file is read.
    skyloom = cm::loadSkyloomDescription(file.c_str(), &why);
    if (!skyloom) {
      dprintfx(D_ALWAYS, "%s: the Sky Loom description is refused: %s\n", cmName, why.c_str());
      if (startup) {
        fprintf(stderr, "%s: %s\n", cmName, why.c_str());
        return false;
      }
      dprintfx(D_ALWAYS, "%s: the Sky Loom description in use stays.\n", cmName);
      keep_old = true;
    }
  }
  // Held until the return, so no reader sees the new description beside the old machines.
  std::unique_lock<std::shared_mutex> g(cm::model().lock);
  if (!keep_old) cm::model().skyloom = skyloom;
  cm::model().rebuildConfigured();
  dprintfx(D_NEGOTIATE, "%s: %d machines in the cluster.\n", cmName,
           static_cast<int>(cm::model().machines().size()));
  return true;
}

int Negotiator::config() {
  int rc = VdNetProcess::config();
  if (rc != 0) return 1;
  if (!comm_.empty()) {
    string comm = param("COMM");
    // A differing -c is refused, not taken as an override; when COMM is unset the check is
    // skipped.
    if (!comm.empty() && strcmp(comm.c_str(), comm_.c_str()) != 0) {
      fprintf(stderr, "%s: the communication directory %s of the command line is not COMM (%s).\n", cmName,
              comm_.c_str(), comm.c_str());
      return 1;
    }
  }
  if (!readSettings(true)) return 1;
  return openStateFile() ? 0 : 1;
}

bool Negotiator::openStateFile() {
  string spool = param("SPOOL");
  if (spool.empty()) {
    dprintfx(D_ALWAYS, "%s: SPOOL is not set; the state file has no place.\n", cmName);
    fprintf(stderr, "%s: SPOOL is not set; the state file has no place.\n", cmName);
    return false;
  }
  std::string why;
  std::string path = std::string(spool.c_str()) + "/negotiator.db";
  if (!cm::stateFile().open(path, &why)) {
    dprintfx(D_ALWAYS, "%s: %s\n", cmName, why.c_str());
    fprintf(stderr, "%s: %s\n", cmName, why.c_str());
    return false;
  }
  // The suspended-step set that loadPreempted() fills may be touched only under this lock.
  std::unique_lock<std::shared_mutex> g(cm::model().lock);
  cm::loadFavour();
  cm::reservations().load();
  cm::loadFlushes();
  // Also installs the hook that drops a step from the set and the file when it ends; without this
  // call ended steps would stay in both.
  int preempted = cm::loadPreempted();
  dprintfx(D_NEGOTIATE,
           "%s: state file %s: %d favoured users, %d favoured steps, %d reservations, %d flushed machines, %d "
           "suspended steps.\n",
           cmName, path.c_str(), static_cast<int>(cm::favour().users.size()),
           static_cast<int>(cm::favour().steps.size()), static_cast<int>(cm::reservations().all().size()),
           static_cast<int>(cm::model().flushed.size()), preempted);
  return true;
}

void Negotiator::startThreads() {
  listener_.setPort(netprocessStreamPort());
  // A failure comes back as a negated errno, hence strerror(-rc) below. The scheduler is then
  // never started.
  int rc = startStreamConnectionThread(listener_);
  if (rc != 0) {
    dprintfx(D_ALWAYS, "%s: cannot listen on port %d: %s\n", cmName, listener_.port(), strerror(-rc));
    shutdownInBackground();
    return;
  }
  dprintfx(D_ALWAYS, "************************************************\n");
  dprintfx(D_ALWAYS, "**        VANDL_NEGOTIATOR STARTING UP        **\n");
  dprintfx(D_ALWAYS, "************************************************\n");
  dprintfx(D_ALWAYS, "\n");
  cmChange(OfficialHostname);
  cm::notifyOwnMaster();
  cm::Scheduler::instance().start();
}

void Negotiator::handleSighup() {
  // Once shutdown has begun, a reload would work against threads that are being stopped.
  if (stopping_) return;
  dprintfx(D_ALWAYS, "SIGHUP occurred. Rereading configuration files.\n");
  if (reconfigure() != 0) {
    dprintfx(D_ALWAYS, "%s: the configuration could not be read again; the one in use stays.\n", cmName);
    return;
  }
  // The result can be ignored, since a reload returns true even after a fault.
  readSettings(false);
  cm::Scheduler::instance().trigger("SIGHUP");
}

void Negotiator::handleSigterm() {
  dprintfx(D_ALWAYS, "SIGTERM occurred, exiting.\n");
  shutdownInBackground();
}

void Negotiator::handleSigint() {
  dprintfx(D_ALWAYS, "SIGINT occurred, exiting.\n");
  shutdownInBackground();
}

void Negotiator::shutdownInBackground() {
  // exchange returns the previous value, so only the first caller goes on: a SIGINT after a
  // SIGTERM starts no second thread.
  if (stopping_.exchange(true)) return;
  // The signal thread must stay free: shutdown waits for it to end.
  std::thread([this] {
    dprintfx(D_ALWAYS, "%s shutting down now.\n", cmName);
    // The scheduler stops first, so that no cycle is begun while the process is being taken down.
    // The thread is detached and uses this, so the object must outlive it.
    cm::Scheduler::instance().stop();
    shutdown(0);
  }).detach();
}

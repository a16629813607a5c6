// The process's current configuration and the calls that read and install
// one: config, reconfig, param.
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "vdapi/base/text.h"
#include "vdapi/config/configuration.h"
#include "vdapi/config/defaults.h"
#include "vdapi/config/program_names.h"
#include "vdapi/log/dprintf.h"
#include "vdapi/log/log_config.h"
#include "vdapi/mail/mail_config.h"
#include "vdapi/net/resolver.h"
#include "vdapi/sync/clock.h"

namespace vd {
namespace {

std::mutex g_lock;
// Readers copy the pointer, so a configuration that has been replaced lives on until its last user
// lets go.
std::shared_ptr<Configuration> g_current;  // under g_lock
string g_last_path;                        // under g_lock

int readAndInstall(const string& path) {
  {
    std::lock_guard<std::mutex> hold(g_lock);
    // Remembered before the reading, so a reconfig after a failed attempt tries the same path
    // again.
    g_last_path = path;
  }
  // Only a missing file is answered with -1; other failures are thrown as a VdError pointer.
  // Either way the current configuration stays installed.
  if (access(path.c_str(), F_OK) != 0 && errno == ENOENT) {
    dprintfx(D_ALWAYS, "Configuration file %s does not exist\n", path.c_str());
    return -1;
  }
  VdError* err = nullptr;
  std::shared_ptr<Configuration> next = Configuration::load(path.c_str(), &err);
  if (!next) throw err;
  installConfig(next);
  return 0;
}

}  // namespace

std::shared_ptr<Configuration> currentConfig() {
  std::lock_guard<std::mutex> hold(g_lock);
  return g_current;
}

void installConfig(std::shared_ptr<Configuration> next) {
  // Declared outside the locked block, so if this is the last reference, the old configuration is
  // destroyed after g_lock is released.
  std::shared_ptr<Configuration> old;
  {
    std::lock_guard<std::mutex> hold(g_lock);
    old = g_current;
    g_current = next;
    // Clearing the configuration also takes a new count, so the published number changes then too.
    VdConfig::global_config_count.store(next ? next->count() : Configuration::nextCount());
    VdConfig::this_cluster.store(next ? next->cluster() : nullptr);
    if (next) {
      OfficialHostname = next->officialHostname();
      const AdminUser& admin = next->adminUser();
      SorvaneUidName = admin.name;
      SorvaneUid = admin.uid;
      SorvaneGid = admin.gid;
      SorvaneGidName = admin.group;
      SorvaneHome = admin.home;
    }
  }
  if (!next) {
    delete setLocalBinding(nullptr, nullptr);
    return;
  }
  // Validated when the configuration was read, so this does not fail.
  delete setLocalBinding(nullptr, next->bindAddress().c_str());
  // Written once: the log code reads the hook without a lock.
  if (logParamLookup != paramForLog) logParamLookup = paramForLog;
  // param locks g_lock itself and must see the new configuration, so these calls follow the locked
  // block.
  setTimerScale(atoix(param("TIMER_SCALE").c_str()));
  setMailProgram(param("MAIL").c_str());
  setMailFrom(next->adminUser().name.c_str());
}

void clearConfig() { installConfig(nullptr); }

// Looks up without defaults, so the log code can tell a key that was set from one that was not.
bool paramForLog(const char* key, string* value) {
  std::shared_ptr<Configuration> c = currentConfig();
  return c && c->lookup(key, value, false);
}

}  // namespace vd

int config(const char* path, int) { return vd::readAndInstall(vd::configPath(path)); }

int reconfig(int) {
  string path;
  {
    std::lock_guard<std::mutex> hold(vd::g_lock);
    // Copied out under the lock, because readAndInstall takes the same lock.
    path = vd::g_last_path;
  }
  return vd::readAndInstall(path.empty() ? vd::configPath(nullptr) : path);
}

string param(const char* name) {
  string value;
  std::shared_ptr<vd::Configuration> c = vd::currentConfig();
  // Before any configuration is installed, the built-in default answers; a key without one gives
  // "".
  if (c) {
    c->lookup(name, &value);
  } else if (const vd::KeyDefault* d = vd::findKeyDefault(name); d && d->value) {
    value = d->value;
  }
  return value;
}

int param_has_value_ic(const char* name, const char* value) {
  return strcasecmp(param(name).c_str(), value ? value : "") == 0 ? 1 : 0;
}

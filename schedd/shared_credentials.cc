/*
 * Interns job credentials by value: one process-wide table, guarded by a mutex, maps the compared
 * fields to the first credential seen with them, and later jobs are switched to it.
 */
#include "schedd/shared_credentials.h"

#include <sys/types.h>

#include <map>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "vdapi/model/credential.h"
#include "vdapi/model/job.h"

namespace schedd {
namespace {

using Identity = std::tuple<std::string, uid_t, std::string, gid_t, int, std::string, std::string, std::vector<gid_t>>;

Identity identityOf(const Credential& c) {
  return Identity(c.userName().c_str(), c.uid(), c.groupName().c_str(), c.gid(), c.flags(), c.homeDir().c_str(),
                  c.shell().c_str(), c.groups());
}

std::mutex kept_lock;
// Each kept credential carries one reference of this table's.
std::map<Identity, Credential*>& kept() {
  // Never deleted, so destruction at exit cannot take the table from a thread still running.
  static auto* table = new std::map<Identity, Credential*>();
  return *table;
}

}  // namespace

void shareCredential(Job& job) {
  Credential* own = job.credential();
  if (own == nullptr || own->shared()) return;
  Identity id = identityOf(*own);
  std::lock_guard<std::mutex> g(kept_lock);
  auto [it, added] = kept().emplace(std::move(id), own);
  if (added) {
    // Marked and referenced under the lock, so a thread that finds the entry finds both done.
    own->markShared();
    own->get_ref("schedd::shareCredential");
    return;
  }
  job.setCredential(it->second);  // gives back the job's own copy
}

}  // namespace schedd

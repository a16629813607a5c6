// The sweep of settled steps: the files and rows of steps whose end the
// queue daemon has acknowledged and whose removal order (17) never came.
#include <dirent.h>

#include <set>
#include <string>
#include <vector>

#include "startd/step_entry.h"
#include "startd/step_files.h"
#include "startd/step_manager.h"
#include "vdapi/log/dprintf.h"

namespace startd {

void StepManager::sweepSettledLocked(bool atStart, After& after) {
  std::vector<std::string> settled;
  for (auto& [id, e] : entries_) {
    bool done = e->row.ended() && !e->starter && !outboxHoldsLocked(id);
    if (done && (atStart || e->settledSeen)) settled.push_back(id);
    e->settledSeen = done;
  }
  for (const std::string& id : settled) {
    Entry& e = *find(id);
    dprintfx(D_ALWAYS, "%s: its end was reported and acknowledged; its files and row are removed.\n", id.c_str());
    removeStepFiles(settings_.dirs, id, e.row.starterStepId, e.row.uid, e.row.gid);
    dropRowLocked(id, after);
  }
  if (!atStart) return;
  // Status files without a row are of steps whose row went before them (a
  // crash between the two): no report of theirs will ever be made.
  std::string folder = settings_.dirs.spool + "/starter_status";
  std::set<std::string> orphans;
  if (DIR* d = opendir(folder.c_str())) {
    while (dirent* f = readdir(d)) {
      std::string name = f->d_name;
      if (name == "." || name == "..") continue;
      std::string id =
          name.size() > 6 && name.compare(name.size() - 6, 6, ".final") == 0 ? name.substr(0, name.size() - 6) : name;
      if (entries_.count(id) == 0) orphans.insert(name);
    }
    closedir(d);
  }
  for (const std::string& name : orphans) {
    dprintfx(D_ALWAYS, "%s/%s belongs to no step here; removed.\n", folder.c_str(), name.c_str());
    unlinkInDirectory(folder, name);
  }
}

}  // namespace startd

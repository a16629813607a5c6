// Favoured users and steps (FavorUser 160, FavorJob 161, administrators
// only): their steps sort first in every cycle, and a listing shows them
// with ORDERED (0x4) in this daemon's copy only. The lists live in the
// state file and in memory under the model lock.
#ifndef NEGOTIATOR_FAVOUR_H
#define NEGOTIATOR_FAVOUR_H

#include <set>
#include <string>

#include "vdapi/framework/command_table.h"

namespace cm {

struct StepEntry;

struct FavourLists {
  std::set<std::string> users;
  std::set<std::string> steps;
};

// The process's lists. Caller holds the model lock.
FavourLists& favour();
// Whether `e` is favoured: its id or its job's owner is listed. Caller
// holds the model lock.
bool isFavoured(const StepEntry& e);
// Reads the lists from the state file (start-up). Caller holds the model
// lock for write.
void loadFavour();

void addFavourRequests(CommandTable& table);

}  // namespace cm

#endif

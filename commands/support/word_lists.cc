/*
 * Reads command line words into malloc'ed arrays and splits an id array into text lists. readWords
 * and readProcs hold the loops behind the Get functions and move the caller's pointer on one word
 * at a time. Each array has one zeroed slot more than its capacity, and grow keeps it so: the free
 * functions stop at the first empty entry and therefore also work on a half-filled array after a
 * failure. CreateSteplistJoblist2 reads a finished id array without changing or freeing it.
 */
#include "commands/support/word_lists.h"

#include <stdlib.h>
#include <string.h>

#include <string>

#include "commands/support/fatal_messages.h"
#include "vdapi/base/hosts.h"
#include "vdapi/log/dprintf.h"
#include "vdapi/net/resolver.h"

namespace {

constexpr int kFirstCapacity = 128;  // entries; one more slot holds the terminator
constexpr int kGrowth = 32;

// A zeroed array of `capacity` + 1 elements of `size` bytes.
void* allocateZeroed(int capacity, size_t size) { return calloc(static_cast<size_t>(capacity) + 1, size); }

// Grows *array from `capacity` to `capacity` + kGrowth entries (+1 slot),
// zeroing the new slots. False, with *array untouched, on failure.
template <class T>
bool grow(T** array, int* capacity) {
  int bigger = *capacity + kGrowth;
  // The result goes into a local first: when realloc fails, the old block is still valid and the
  // caller must be able to free it through *array.
  void* moved = realloc(*array, (static_cast<size_t>(bigger) + 1) * sizeof(T));
  if (moved == nullptr) return false;
  T* grown = static_cast<T*>(moved);
  // Growing from 128 to 160 clears slots 128 to 160, 33 in all: realloc leaves new memory unset,
  // and the last slot must end the list.
  memset(grown + *capacity, 0, (kGrowth + 1) * sizeof(T));
  *array = grown;
  *capacity = bigger;
  return true;
}

// The host typed in a job or step id in its machine form: the cluster's
// hosts file first (docs/hosts.md), whose canonical name is taken when it
// has a dot, else formFullHostname, which asks the system once per name.
string& completeIdHost(string& name) {
  vd::completeHostName(name, "");  // lower case, no trailing dot
  if (name.length() == 0 || name.find('.') >= 0) return name;
  string canonical;
  // A canonical name without a dot is not used; the typed name then goes on to formFullHostname.
  if (vd::hostsFileName(name.c_str(), &canonical) && canonical.find('.') >= 0) {
    name = canonical;
    return name;
  }
  return formFullHostname(name);
}

// An empty word does not end a list, since its first character is not '-'; a lone "-" does.
bool endsList(const char* word) { return word == nullptr || word[0] == '-'; }

char** readWords(char*** argv, int* n, bool hosts) {
  if (n) *n = 0;
  if (**argv == nullptr) return nullptr;
  int capacity = kFirstCapacity;
  char** list = static_cast<char**>(allocateZeroed(capacity, sizeof(char*)));
  if (list == nullptr) {
    vd::printNoMemory();
    return nullptr;
  }
  int count = 0;
  while (!endsList(**argv)) {
    // The 129th word finds count at 128, so the list grows before the word is stored and a slot
    // for the terminator is left.
    if (count >= capacity && !grow(&list, &capacity)) {
      vd::freeWordList(list);
      vd::printNoMemory();
      return nullptr;
    }
    char* copy;
    if (hosts) {
      string name(**argv);
      adjustHostName(name);
      copy = strdup(name.c_str());
    } else {
      copy = strdup(**argv);
    }
    if (copy == nullptr) {
      vd::freeWordList(list);
      vd::printNoMemory();
      return nullptr;
    }
    list[count++] = copy;
    (*argv)++;
  }
  if (n) *n = count;
  return list;
}

int readProcs(char*** argv, PROC_ID** ids, int* n, bool stopAtOption) {
  if (n) *n = 0;
  int capacity = kFirstCapacity;
  *ids = static_cast<PROC_ID*>(allocateZeroed(capacity, sizeof(PROC_ID)));
  if (*ids == nullptr) {
    vd::printNoMemory();
    return 0;
  }
  int count = 0;
  while (stopAtOption ? !endsList(**argv) : **argv != nullptr) {
    PROC_ID id{};
    if (!vd::parseProcId(**argv, vd::localFullHostName().c_str(), completeIdHost, &id)) {
      dprintfx(0x83, 12, 8,
               "%1$s: 3861-232 The format of character string specified \"%2$s\" is not valid for a Vandrel job "
               "or job step.\n",
               MyName, **argv);
      vd::freeProcIds(*ids);
      *ids = nullptr;
      return 0;
    }
    if (count >= capacity && !grow(ids, &capacity)) {
      // The host of this id is not in the array yet, so freeProcIds would not reach it.
      free(id.host);
      vd::freeProcIds(*ids);
      *ids = nullptr;
      vd::printNoMemory();
      return 0;
    }
    (*ids)[count++] = id;
    (*argv)++;
  }
  if (n) *n = count;
  return 1;
}

// Adds `text` to *list, growing it first when full. False on failure.
bool addWord(char*** list, int* count, int* capacity, const std::string& text) {
  if (*count >= *capacity && !grow(list, capacity)) return false;
  char* copy = strdup(text.c_str());
  // A failed copy leaves the count as it was, so the list stays terminated and the caller can free
  // it.
  if (copy == nullptr) return false;
  (*list)[(*count)++] = copy;
  return true;
}

}  // namespace

void vd::freeWordList(char** list) {
  if (list == nullptr) return;
  for (char** w = list; *w; w++) free(*w);
  free(list);
}

void vd::freeProcIds(PROC_ID* ids) {
  if (ids == nullptr) return;
  for (PROC_ID* p = ids; p->cluster != 0; p++) free(p->host);
  free(ids);
}

char** vd::oneWordList(const char* word) {
  char** list = static_cast<char**>(calloc(2, sizeof(char*)));
  if (list != nullptr) list[0] = strdup(word);
  if (list == nullptr || list[0] == nullptr) {
    free(list);
    printNoMemory();
    return nullptr;
  }
  return list;
}

char** GetHosts(char*** argv) { return readWords(argv, nullptr, true); }
char** GetHosts2(char*** argv, int* n) { return readWords(argv, n, true); }
char** GetStrings(char*** argv) { return readWords(argv, nullptr, false); }
char** GetStrings2(char*** argv, int* n) { return readWords(argv, n, false); }

int GetProcs(char*** argv, PROC_ID** ids) { return readProcs(argv, ids, nullptr, false); }
int GetProcs2(char*** argv, PROC_ID** ids, int* n) { return readProcs(argv, ids, n, true); }

int CreateSteplistJoblist(char*** steps, char*** jobs, PROC_ID* ids) {
  int nSteps, nJobs;
  return CreateSteplistJoblist2(steps, jobs, ids, &nSteps, &nJobs);
}

int CreateSteplistJoblist2(char*** steps, char*** jobs, PROC_ID* ids, int* nSteps, int* nJobs) {
  *steps = nullptr;
  *jobs = nullptr;
  *nSteps = 0;
  *nJobs = 0;
  if (ids == nullptr || ids[0].cluster == 0) return 0;
  int stepCapacity = kFirstCapacity, jobCapacity = kFirstCapacity;
  char** stepList = static_cast<char**>(allocateZeroed(stepCapacity, sizeof(char*)));
  char** jobList = static_cast<char**>(allocateZeroed(jobCapacity, sizeof(char*)));
  // Captured by reference, since addWord may move either array; the outputs are set only at the
  // end, so on this path they are still NULL.
  auto fail = [&]() {
    vd::freeWordList(stepList);
    vd::freeWordList(jobList);
    vd::printNoMemory();
    return 0;
  };
  if (stepList == nullptr || jobList == nullptr) return fail();
  int stepCount = 0, jobCount = 0;
  for (PROC_ID* p = ids; p->cluster != 0; p++) {
    // Such records are skipped, not treated as a failure: if all are dropped the call still
    // returns 1, with two empty lists.
    if (p->cluster < 0 || p->host == nullptr || strlen(p->host) > 255 || p->proc < -1) continue;
    // Host "a.b" and cluster 12: proc -1 gives the job id "a.b.12", proc 0 the step id "a.b.12.0".
    std::string id = std::string(p->host) + "." + std::to_string(p->cluster);
    bool ok = p->proc == -1 ? addWord(&jobList, &jobCount, &jobCapacity, id)
                            : addWord(&stepList, &stepCount, &stepCapacity, id + "." + std::to_string(p->proc));
    if (!ok) return fail();
  }
  *steps = stepList;
  *jobs = jobList;
  *nSteps = stepCount;
  *nJobs = jobCount;
  return 1;
}

/*
 * Builds the short strings that a listing prints and rewrites one kind of requirement text. The
 * routines share no state and can be called in any order: the status, id and date texts are built
 * in a std::string and then capped to the size of the routine's own static buffer. A caller that
 * wants two results of one such routine at once therefore has to copy the first. A requirement is
 * instead edited in a heap copy whose length does not change, so its other clauses keep their
 * places.
 */
#include "commands/vdq/step_texts.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>

#include "commands/support/fatal_messages.h"
#include "commands/vdq/records.h"
#include "commands/vdq/row_text.h"
#include "vdapi/base/hosts.h"
#include "vdapi/log/dprintf.h"

namespace {

struct StateName {
  const char* shortName;
  const char* longName;
};

// Codes 0 to 22; the idle and held codes take their texts from the hold
// rules instead.
const StateName kStates[] = {
    {"I", "Idle"},
    {"P", "Pending"},
    {"ST", "Starting"},
    {"R", "Running"},
    {"CP", "Complete Pending"},
    {"XP", "Reject Pending"},
    {"RP", "Remove Pending"},
    {"VP", "Vacate Pending"},
    {"C", "Completed"},
    {"X", "Rejected"},
    {"RM", "Removed"},
    {"V", "Vacated"},
    {"CA", "Canceled"},
    {"NR", "Not Run"},
    {"TX", "Terminated"},
    {"I", "Idle"},
    {"SX", "Submission Error"},
    {"H", "User Hold"},
    {"D", "Deferred"},
    {"NQ", "Not Queued"},
    {"E", "Preempted (user-initiated)"},
    {"EP", "Preempt Pending (user-initiated)"},
    {"MP", "Resume Pending"},
};

}  // namespace

const char* GetStepStatus(int state, int flags, int form, int* is_active, int* is_idle, const std::string& reason) {
  static char buffer[64];
  int active = 0, idle = 0;
  bool longForm = form == 1;
  std::string text;
  if (state < 0 || state > 22) {
    text = longForm ? "Unknown" : "?";
  } else if (state == 0 || state == 15 || state == 17) {
    // The hold bits decide the text, not the state code: flags 0xC gives HS, and the move-job bit
    // alone counts as a system hold and gives S.
    bool user = (flags & kVdqUserHold) != 0;
    bool move = (flags & kVdqMoveJobHold) != 0;
    bool system = (flags & kVdqSystemHold) != 0 || move;
    if (user && system) {
      text = longForm ? (move ? "User & System Hold (Move Job)" : "User & System Hold") : "HS";
    } else if (user) {
      text = longForm ? "User Hold" : "H";
    } else if (system) {
      text = longForm ? (move ? "System Hold (MoveJob)" : "System Hold") : "S";
    } else {
      // With no hold bit set the table still serves, so state 17 then reads User Hold or H.
      text = longForm ? kStates[state].longName : kStates[state].shortName;
    }
    // States 0 and 15 count as idle even when a hold bit has changed their text; 17 does not.
    if (state != 17) idle = 1;
  } else if (state == 3 && (flags & kVdqCheckpointing) != 0) {
    text = longForm ? "Checkpointing" : "CK";
  } else if (state == 20 && longForm && !reason.empty()) {
    text = "Preempted (system-initiated-" + reason + ")";
  } else if (state == 21 && longForm && !reason.empty()) {
    text = "Preempt Pending (system-initiated)";
  } else {
    text = longForm ? kStates[state].longName : kStates[state].shortName;
  }
  if (state >= 1 && state <= 3) active = 1;
  if (is_active) *is_active = active;
  if (is_idle) *is_idle = idle;
  // The reason can have any length, so the text is cut to 63 characters to leave room for the
  // terminator.
  size_t n = std::min(text.size(), sizeof buffer - 1);
  memcpy(buffer, text.data(), n);
  buffer[n] = '\0';
  return buffer;
}

const char* CreateIdString(const VDQ_STEP* step, int width, int host_width, int number_width) {
  static char buffer[1024];
  // The host with its domain cut, on a copy.
  std::string host = step ? step->host : "";
  // trim_domain works on the characters and cannot change the string's own size, so the resize
  // below brings it back in line with the terminator.
  trim_domain(&host[0], 1);
  host.resize(strlen(host.c_str()));
  std::string number = std::to_string(step ? step->job_number : 0) + "." + std::to_string(step ? step->step_number : 0);
  int hostLen = static_cast<int>(host.size());
  int numberLen = static_cast<int>(number.size());
  // The dot makes the id one longer than both parts, so an id of exactly `width` is left whole:
  // parts of 20 and 3 fit a width of 24.
  if (hostLen + numberLen > width - 1) {
    if (hostLen > host_width && numberLen > number_width) {
      host = host.substr(0, host_width - 1) + "-";
      number = number.substr(0, number_width - 1) + "-";
    } else if (numberLen > number_width) {
      // The number takes what the host leaves, less the dot and the dash: width 20 and a host of 9
      // keep 9 characters, and 9 + 1 + 10 is 20.
      int keep = width - hostLen - 2;
      number = number.substr(0, keep > 0 ? keep : 0) + "-";
    } else {
      int keep = width - numberLen - 2;
      host = host.substr(0, keep > 0 ? keep : 0) + "-";
    }
  }
  std::string id = host + "." + number;
  if (id.size() > sizeof buffer - 1) id.resize(sizeof buffer - 1);
  memcpy(buffer, id.c_str(), id.size() + 1);
  return buffer;
}

const char* trunc_string(const char* text, int length) {
  static char buffer[4096];
  if (text == nullptr) return text;
  if (static_cast<int>(strlen(text)) < length) return text;
  // The text has at least `length` characters here, so the copy stays inside it; a negative length
  // yields an empty string.
  int keep = length < 0 ? 0 : (length > 4095 ? 4095 : length);
  memcpy(buffer, text, keep);
  buffer[keep] = '\0';
  return buffer;
}

const char* CreateTimeString(const time_t* when, int form) {
  static char buffer[32];
  struct tm t {};
  if (when == nullptr || localtime_r(when, &t) == nullptr) {
    buffer[0] = '\0';
    return buffer;
  }
  // The fields are small; the text is built at any length, then capped.
  std::string text = form == 1 ? rowf("%02d/%02d/%04d %02d:%02d", t.tm_mon + 1, t.tm_mday, t.tm_year + 1900,
                                      t.tm_hour, t.tm_min)
                               : rowf("%02d/%02d %02d:%02d", t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min);
  if (text.size() > sizeof buffer - 1) text.resize(sizeof buffer - 1);
  memcpy(buffer, text.c_str(), text.size() + 1);
  return buffer;
}

void PrintBlankSpaces(int count) {
  // A negative count would turn into a huge size in the string constructor.
  if (count <= 0) return;
  std::string blanks(count, ' ');
  dprintfx(D_ALWAYS | D_NOHEADER, "%s", blanks.c_str());
}

char* ModifyMachineRequirement(const char* requirement) {
  if (requirement == nullptr || *requirement == '\0') return nullptr;
  char* copy = strdup(requirement);
  if (copy == nullptr) OutOfMemory();
  if (strstr(copy, "Machine") == nullptr || strstr(copy, "==") == nullptr || strstr(copy, "machine.") == nullptr) {
    free(copy);
    return nullptr;
  }
  char* start = strstr(copy, "Machine");
  char* p = start;
  memset(p, ' ', 7);
  p += 7;
  while (*p == ' ' || *p == '\t') ++p;
  if (p[0] != '=' || p[1] != '=') {
    free(copy);
    return nullptr;
  }
  p[0] = p[1] = ' ';
  p += 2;
  while (*p == ' ' || *p == '\t') ++p;
  if (*p != '\0') {
    if (strncmp(p, "machine.", 8) != 0) {
      free(copy);
      return nullptr;
    }
    memset(p, ' ', 8);
    p += 8;
    while (*p != '\0' && *p != ' ' && *p != '\t') *p++ = ' ';
  }
  // Three characters without a terminator, so the blanks and the rest of the text stay: Machine ==
  // machine.a becomes (T) and 17 blanks.
  memcpy(start, "(T)", 3);
  return copy;
}

/*
 * Holds the table of listing categories and the two searches over it, one by code for printing and
 * one by word for reading the user's list. Both scan from the top and stop at the first match, so
 * words and codes must stay unique.
 */
#include "commands/vdq/format_list.h"

#include <string.h>

// Codes are distinct single bits, with 0x80 unused, yet lists hold them as separate ints in the
// user's order. Entries of equal width share a dash number, such as 167 for 24 columns, and the
// dash text is exactly as long as the width.
const VdqCategory kVdqCategories[kVdqCategoryCount] = {
    {"jn", 0x1, 146, "Job Name", 20, 166, "--------------------"},
    {"sn", 0x2, 147, "Step Name", 20, 166, "--------------------"},
    {"id", 0x4, 148, "Step Id", 24, 167, "------------------------"},
    {"o", 0x8, 149, "Owner", 11, 168, "-----------"},
    {"st", 0x10, 150, "ST", 2, 169, "--"},
    {"dq", 0x20, 151, "Queue Date", 11, 168, "-----------"},
    {"dd", 0x40, 152, "Disp. Date", 11, 168, "-----------"},
    {"dc", 0x100, 153, "Comp. Date", 11, 168, "-----------"},
    {"dh", 0x200, 154, "Hold Until", 11, 168, "-----------"},
    {"cc", 0x400, 155, "CC", 3, 170, "---"},
    {"p", 0x800, 156, "PRI", 3, 170, "---"},
    {"is", 0x1000, 157, "Im.Size", 11, 168, "-----------"},
    {"jt", 0x2000, 158, "Type", 4, 171, "----"},
    {"nh", 0x4000, 159, "NM", 4, 171, "----"},
    {"nw", 0x8000, 160, "NW", 4, 171, "----"},
    {"c", 0x10000, 161, "Class", 10, 173, "----------"},
    {"gl", 0x20000, 162, "VD Group", 10, 173, "----------"},
    {"gu", 0x40000, 163, "Unix Group", 10, 173, "----------"},
    {"a", 0x80000, 164, "Account", 8, 174, "--------"},
    {"h", 0x100000, 165, "Running On", 24, 167, "------------------------"},
    {"R", 0x200000, 617, "Reservation ID", 24, 167, "------------------------"},
    {"X", 0x400000, 652, "Scheduling Cluster", 18, 658, "------------------"},
    {"Xs", 0x800000, 653, "Submitting Cluster", 18, 658, "------------------"},
    {"Xk", 0x1000000, 654, "User Requested Cluster", 24, 167, "------------------------"},
    {"Xu", 0x2000000, 657, "Submitting User", 18, 658, "------------------"},
    {"Xf", 0x4000000, 676, "Sending Cluster", 18, 658, "------------------"},
};

const VdqCategory* FindCategory(int code) {
  for (const VdqCategory& c : kVdqCategories) {
    if (c.code == code) return &c;
  }
  return nullptr;
}

int CheckUserFormat(const char* name, const int* formats, int format_count, int* code) {
  for (const VdqCategory& c : kVdqCategories) {
    // The match is exact and case-sensitive: "Xk" is found, "xk" is not.
    if (strcmp(c.word, name) != 0) continue;
    *code = c.code;
    // With formats {0x1, 0x8}, "o" stores 0x8 and returns -2, while "st" stores 0x10 and returns
    // 0.
    for (int i = 0; i < format_count; ++i) {
      if (formats[i] == c.code) return -2;
    }
    return 0;
  }
  *code = -1;
  return -1;
}

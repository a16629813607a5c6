/*
 * Holds the keyword table of job command files and searches it by native name, by NQS option or by
 * code. Each search walks the rows from the top and returns a pointer into the table itself, which
 * lives as long as the program, so callers must not free it. The table is constant, so a search
 * needs no lock and no set-up call.
 */
#include "vdapi/parse/keytab.h"

#include <strings.h>

#include <cstring>

// The rows must number exactly SORVANE_KEYTAB_SIZE: with a larger size the rest would be zero
// rows, whose null names would reach strcasecmp and strcmp. Codes have gaps, so a code is not an
// index: preemptable has code 28 but sits at index 22.
const KEYTAB keytab[SORVANE_KEYTAB_SIZE] = {
    {"", "executable", 0},
    {"", "arguments", 1},
    {"", "input", 2},
    {"-o", "output", 3},
    {"-e", "error", 4},
    {"", "initialdir", 5},
    {"", "machine_order", 6},
    {"-mu", "notify_user", 7},
    {"", "notification", 8},
    {"", "checkpoint", 9},
    {"", "environment", 10},
    {"-r", "job_name", 11},
    {"", "shell", 12},
    {"", "startdate", 13},
    {"", "tracker", 14},
    {"", "user_priority", 15},
    {"", "class", 16},
    {"", "requirements", 17},
    {"", "preferences", 18},
    {"queue", "queue", 19},
    {"-q", "nqs_submit", 20},
    {"", "nqs_query", 21},
    {"", "preemptable", 28},
    {"", "restart", 29},
    {"", "image_size", 30},
    {"", "cpu_limit", 31},
    {"", "data_limit", 32},
    {"", "core_limit", 33},
    {"", "file_limit", 34},
    {"", "stack_limit", 35},
    {"", "rss_limit", 36},
    {"", "hold", 37},
    {"", "account_no", 39},
    {"", "comment", 40},
    {"", "min_processors", 41},
    {"", "max_processors", 42},
    {"", "job_type", 43},
    {"", "step_name", 44},
    {"", "dependency", 45},
    {"", "parallel_path", 46},
    {"", "job_cpu_limit", 50},
    {"", "group", 51},
    {"", "number", 52},
    {"", "wall_clock_limit", 53},
    {"", "network.tova", 54},
    {"", "network.mpi", 55},
    {"", "node", 56},
    {"", "node_usage", 57},
    {"", "tasks_per_node", 58},
    {"", "total_tasks", 60},
    {"", "network.pvm", 61},
    {"", "blocking", 63},
    {"", "task_geometry", 64},
    {"", "resources", 65},
    {"", "restart_from_ckpt", 66},
    {"", "ckpt_dir", 67},
    {"", "ckpt_file", 68},
    {"", "restart_on_same_nodes", 69},
    {"", "ckpt_time_limit", 70},
    {"", "network.mpi_tova", 71},
    {"", "large_page", 72},
    {"", "bulkxfer", 76},
    {"", "env_copy", 78},
    {"", "cluster_list", 79},
    {"", "cluster_input_file", 80},
    {"", "cluster_output_file", 81},
    {"", "rset", 82},
    {"", "mcm_affinity_options", 83},
    {"", "ckpt_execute_dir", 84},
    {"", "sk_size", 85},
    {"", "sk_shape", 86},
    {"", "sk_connection", 87},
    {"", "sk_rotate", 88},
    {"", "sk_node_mode", 89},
    {"", "sk_partition", 90},
    {"", "arch", 91},
    {"", "opsys", 92},
    {"", "disk", 93},
    {"", "memory", 94},
    {"", "largepagememory", 95},
    {"", "totalmemory", 96},
    {"", "machine", 97},
    {"", "feature", 98},
    {"", "pool", 99},
    {"", "vd_version", 100},
    {"", "connectivity", 101},
    {"", "adapter", 102},
};

namespace vd {

const KEYTAB* findKeyword(const char* name) {
  if (name == nullptr) return nullptr;
  for (const KEYTAB& k : keytab) {
    // The comparison ignores case, so Queue and QUEUE both find the row named queue.
    if (strcasecmp(k.name, name) == 0) return &k;
  }
  return nullptr;
}

const KEYTAB* findNqsKeyword(const char* option) {
  // Rows without an NQS option hold an empty one, so an empty argument would match the first such
  // row instead of giving null.
  if (option == nullptr || option[0] == '\0') return nullptr;
  for (const KEYTAB& k : keytab) {
    // Case counts here: -e finds error, while -E finds nothing.
    if (strcmp(k.nqs_name, option) == 0) return &k;
  }
  return nullptr;
}

const KEYTAB* keywordByCode(int code) {
  for (const KEYTAB& k : keytab) {
    // A code in a gap, such as 22, matches no row and ends in null.
    if (k.code == code) return &k;
  }
  return nullptr;
}

}  // namespace vd

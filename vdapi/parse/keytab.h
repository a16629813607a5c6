// The keyword table of job command files: each keyword's NQS option (""
// when it has none), its native name in lower case, and its code. The
// codes are fixed: the Job Builder's reader acts on them. Codes 91-102 are
// the attribute names of requirement and preference expressions.
#ifndef VDAPI_PARSE_KEYTAB_H
#define VDAPI_PARSE_KEYTAB_H

struct KEYTAB {
  const char* nqs_name;
  const char* name;
  int code;
};

constexpr int SORVANE_KEYTAB_SIZE = 87;
extern const KEYTAB keytab[SORVANE_KEYTAB_SIZE];

namespace vd {

// The codes the parser acts on by name.
enum KeywordCode : int {
  KW_EXECUTABLE = 0,
  KW_ARGUMENTS = 1,
  KW_INPUT = 2,
  KW_OUTPUT = 3,
  KW_ERROR = 4,
  KW_INITIALDIR = 5,
  KW_MACHINE_ORDER = 6,
  KW_NOTIFY_USER = 7,
  KW_NOTIFICATION = 8,
  KW_CHECKPOINT = 9,
  KW_ENVIRONMENT = 10,
  KW_JOB_NAME = 11,
  KW_SHELL = 12,
  KW_STARTDATE = 13,
  KW_TRACKER = 14,
  KW_USER_PRIORITY = 15,
  KW_CLASS = 16,
  KW_REQUIREMENTS = 17,
  KW_PREFERENCES = 18,
  KW_QUEUE = 19,
  KW_NQS_SUBMIT = 20,
  KW_NQS_QUERY = 21,
  KW_PREEMPTABLE = 28,
  KW_RESTART = 29,
  KW_IMAGE_SIZE = 30,
  KW_CPU_LIMIT = 31,
  KW_DATA_LIMIT = 32,
  KW_CORE_LIMIT = 33,
  KW_FILE_LIMIT = 34,
  KW_STACK_LIMIT = 35,
  KW_RSS_LIMIT = 36,
  KW_HOLD = 37,
  KW_ACCOUNT_NO = 39,
  KW_COMMENT = 40,
  KW_MIN_PROCESSORS = 41,
  KW_MAX_PROCESSORS = 42,
  KW_JOB_TYPE = 43,
  KW_STEP_NAME = 44,
  KW_DEPENDENCY = 45,
  KW_PARALLEL_PATH = 46,
  KW_JOB_CPU_LIMIT = 50,
  KW_GROUP = 51,
  KW_NUMBER = 52,
  KW_WALL_CLOCK_LIMIT = 53,
  KW_NETWORK_TOVA = 54,
  KW_NETWORK_MPI = 55,
  KW_NODE = 56,
  KW_NODE_USAGE = 57,
  KW_TASKS_PER_NODE = 58,
  KW_TOTAL_TASKS = 60,
  KW_NETWORK_PVM = 61,
  KW_BLOCKING = 63,
  KW_TASK_GEOMETRY = 64,
  KW_RESOURCES = 65,
  KW_RESTART_FROM_CKPT = 66,
  KW_CKPT_DIR = 67,
  KW_CKPT_FILE = 68,
  KW_RESTART_ON_SAME_NODES = 69,
  KW_CKPT_TIME_LIMIT = 70,
  KW_NETWORK_MPI_TOVA = 71,
  KW_LARGE_PAGE = 72,
  KW_BULKXFER = 76,
  KW_ENV_COPY = 78,
  KW_CLUSTER_LIST = 79,
  KW_CLUSTER_INPUT_FILE = 80,
  KW_CLUSTER_OUTPUT_FILE = 81,
  KW_RSET = 82,
  KW_MCM_AFFINITY_OPTIONS = 83,
  KW_CKPT_EXECUTE_DIR = 84,
  KW_SK_SIZE = 85,
  KW_SK_SHAPE = 86,
  KW_SK_CONNECTION = 87,
  KW_SK_ROTATE = 88,
  KW_SK_NODE_MODE = 89,
  KW_SK_PARTITION = 90,
  KW_LAST_JOB_KEYWORD = 90,  // above: expression names
};

// The entry of native keyword `name` (any case), or null.
const KEYTAB* findKeyword(const char* name);
// The entry of NQS option `option` ("-q"; exact), or null.
const KEYTAB* findNqsKeyword(const char* option);
// The entry of `code`, or null.
const KEYTAB* keywordByCode(int code);

}  // namespace vd

#endif

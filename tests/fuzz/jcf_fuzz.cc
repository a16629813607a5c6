// libFuzzer target of the job command file reader. Each input is written
// to a file and parsed as submission parses it, and read as the Job
// Builder reads it: a job or an error naming the file, never a fault.
// The first byte chooses the form: native lines, or an NQS script.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tests/fuzz/quiet_log.h"
#include "tests/support/fixed_job_file.h"
#include "vdapi/log/vd_error.h"
#include "vdapi/model/job.h"
#include "vdapi/parse/jcf_read.h"
#include "vdapi/parse/jcf_steps.h"
#include "vdapi/parse/job_file.h"

namespace {

// The input file: unlinked at once, so nothing is left behind; it lives as
// long as the process, and is opened by the name of its descriptor.
int scratchFd() {
  static const int fd = [] {
    char name[] = "/tmp/jcf_fuzz_XXXXXX";
    int made = mkstemp(name);
    if (made < 0) abort();
    unlink(name);
    return made;
  }();
  return fd;
}

void freeList(char** list) {
  for (char** p = list; p && *p; ++p) free(*p);
  free(list);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] & 1) {
    // Keyword lines are what matter: give most inputs some.
    text = "#@$-q batch\n" + text;
  }
  int fd = scratchFd();
  if (ftruncate(fd, 0) != 0 || pwrite(fd, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size())) {
    abort();
  }
  const std::string path = "/proc/self/fd/" + std::to_string(fd);

  Job* job = nullptr;
  VdError* err = nullptr;
  std::vector<std::string> notes;
  int rc = vd_test::parseFixedJobFile(path.c_str(), "/tmp", "/home/fuzz", &job, &err, &notes);
  if ((rc == 0) != (job != nullptr) || (rc != 0 && err == nullptr)) abort();
  if (rc != 0 && strstr(err->text(), "vdparse: ") == nullptr) abort();
  if (job != nullptr && (job->stepCount() < 1 || job->stepCount() > vd::kMaxJobSteps)) abort();
  delete job;
  delete err;

  FILE* f = fopen(path.c_str(), "r");
  if (f == nullptr) abort();
  int kind = type_of_input_file(f);
  rewind(f);
  freeList(read_sorvane_file(f, kind, 0));
  fclose(f);
  return 0;
}

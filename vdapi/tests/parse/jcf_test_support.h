// Parsing job command files written into a private directory, with a
// fixed setting (submit directory, environment, "now").
#ifndef VDAPI_TESTS_PARSE_JCF_TEST_SUPPORT_H
#define VDAPI_TESTS_PARSE_JCF_TEST_SUPPORT_H

#include <memory>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"
#include "vdapi/log/vd_error.h"
#include "vdapi/model/job.h"
#include "vdapi/parse/jcf_steps.h"
#include "vdapi/parse/job_file.h"

namespace vd_test {

// Holds what one parse gave and owns the job. The lookups walk the job's lists from the start on
// each call and return null when there is no job or the index is past the end, so a test asserts
// on error before it uses their results.
struct Parsed {
  std::unique_ptr<Job> job;
  std::string error;  // the error's text, "" on success
  std::vector<std::string> notes;
  std::string path;

  JobStep* step(int i) {
    UiLink<JobStep>* c = nullptr;
    JobStep* s = job ? job->firstStep(c) : nullptr;
    while (s && i-- > 0) s = job->nextStep(c);
    return s;
  }
  Node* node(int i) {
    UiLink<Node>* c = nullptr;
    return step(i) ? step(i)->nodes().list().next(c) : nullptr;
  }
  // Counts tasks within the first node of step i only, since node() returns no other.
  Task* task(int i, int k) {
    Node* n = node(i);
    UiLink<Task>* c = nullptr;
    Task* t = n ? n->tasks().list().next(c) : nullptr;
    while (t && k-- > 0) t = n->tasks().list().next(c);
    return t;
  }
  AdapterReq* adapter(int i, int k) {
    UiLink<AdapterReq>* c = nullptr;
    AdapterReq* a = step(i) ? step(i)->adapterReqs().list().next(c) : nullptr;
    while (a && k-- > 0) a = step(i)->adapterReqs().list().next(c);
    return a;
  }
};

// The strings are static, writable arrays because the setting takes a char** and keeps no copy at
// this point; they must outlast this function.
inline char** fixedEnvironment() {
  static char a[] = "HOME=/home/fixture";
  static char b[] = "PATH=/bin:/usr/bin";
  static char c[] = "LANG=C";
  static char* env[] = {a, b, c, nullptr};
  return env;
}

inline Parsed parseFileAt(const std::string& path, const std::string& submitDir) {
  Parsed p;
  p.path = path;
  vd::JcfSetting s;
  s.submitDir = submitDir;
  s.environ = fixedEnvironment();
  s.now = 1700000000;  // 2023-11-14
  Job* job = nullptr;
  VdError* err = nullptr;
  int rc = vd::parseJobFileWith(path.c_str(), s, &job, &err, &p.notes);
  p.job.reset(job);
  if (rc != 0) {
    // This is the library's own string class, not std::string, hence the c_str() below.
    string all;
    if (err) err->explain(all);
    // A failure without an error object still gets a text, because tests read "" as success.
    p.error = err ? all.c_str() : "(no error object)";
    delete err;
  }
  return p;
}

// Calls that leave the name at its default write the same job.cmd, the name that error texts are
// checked for.
inline Parsed parseText(const TempDir& dir, const std::string& text, const char* name = "job.cmd") {
  return parseFileAt(dir.write(name, text), dir.path());
}

}  // namespace vd_test

#endif

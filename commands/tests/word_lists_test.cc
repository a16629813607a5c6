// The command-line list readers and the id splitter.
#include "commands/support/word_lists.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "commands/tests/child_output.h"
#include "vdapi/base/hosts.h"
#include "vdapi/log/dprintf.h"
#include "vdapi/net/resolver.h"

namespace {

// An argument vector that owns its words, NULL-terminated.
struct Args {
  // The words are moved in first and the pointers taken afterwards, from the words this object
  // owns. A short std::string may keep its characters inside itself, so copying or moving an Args
  // would leave the pointers aimed at the old object. Build it in place and keep it alive while
  // its argv is in use.
  explicit Args(std::vector<std::string> w) : words(std::move(w)) {
    for (auto& s : words) pointers.push_back(s.data());
    pointers.push_back(nullptr);
  }
  // Returns the start of the vector each time, which is how the tests rewind after a reader has
  // moved their own cursor.
  char** argv() { return pointers.data(); }
  std::vector<std::string> words;
  std::vector<char*> pointers;
};

// The list must not be null. The terminator is not counted, so a list holding only a null gives 0.
int countWords(char** list) {
  int n = 0;
  while (list[n]) n++;
  return n;
}

// Each word and the array itself are freed separately, so both must come from malloc. The walk
// relies on the null that ends the list; a null list is accepted.
void freeWords(char** list) {
  if (!list) return;
  for (char** w = list; *w; w++) free(*w);
  free(list);
}

// Cluster 0 ends the array, so that record's host is not looked at. The array must itself be
// malloc'ed: the vector that idArray returns must not be passed here.
void freeIds(PROC_ID* ids) {
  if (!ids) return;
  for (PROC_ID* p = ids; p->cluster; p++) free(p->host);
  free(ids);
}

// The two results tell a caller different things: null means no words were left, while a list
// whose first slot is null means an option came next.
TEST(WordLists, EndOfArgumentsGivesNullAndADashWordAnEmptyList) {
  for (auto reader : {GetHosts, GetStrings}) {
    Args none({});
    char** at = none.argv();
    EXPECT_EQ(reader(&at), nullptr);

    Args dash({"-x", "a"});
    at = dash.argv();
    char** list = reader(&at);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list[0], nullptr);
    EXPECT_EQ(at, dash.argv());  // the pointer stays on the option
    // An empty list owns no words, so freeing the array alone is enough.
    free(list);
  }
  Args dash({"-x"});
  char** at = dash.argv();
  // Starts at 7 so that the 0 expected below can only come from the reader writing the count.
  int n = 7;
  char** list = GetStrings2(&at, &n);
  EXPECT_EQ(n, 0);
  free(list);
  Args none({});
  at = none.argv();
  n = 7;
  EXPECT_EQ(GetHosts2(&at, &n), nullptr);
  EXPECT_EQ(n, 0);
}

// With "alpha beta -q gamma" the count is 2 and the cursor rests on "-q"; "gamma" is left for
// whoever handles the option.
TEST(WordLists, StopAtTheNextOptionAndAdvanceThePointer) {
  Args args({"alpha", "beta", "-q", "gamma"});
  char** at = args.argv();
  int n = 0;
  char** list = GetStrings2(&at, &n);
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(n, 2);
  EXPECT_STREQ(list[0], "alpha");
  EXPECT_STREQ(list[1], "beta");
  EXPECT_EQ(list[2], nullptr);
  EXPECT_STREQ(*at, "-q");
  freeWords(list);
}

// The totals sit on both sides of each growth step: 128 words fit the first allocation, 129 and
// 160 need one growth, and 161 needs a second, to 192.
TEST(WordLists, TheFirstAllocationHolds128AndThe129thGrowsItBy32) {
  for (int total : {128, 129, 160, 161}) {
    std::vector<std::string> words;
    for (int i = 0; i < total; i++) words.push_back("w" + std::to_string(i));
    Args args(words);
    char** at = args.argv();
    int n = 0;
    char** list = GetStrings2(&at, &n);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(n, total);
    EXPECT_EQ(countWords(list), total);
    EXPECT_STREQ(list[total - 1], words.back().c_str());
    EXPECT_EQ(*at, nullptr);
    // Slots past the terminator up to the capacity are zeroed as well.
    int capacity = total <= 128 ? 128 : total <= 160 ? 160 : 192;
    // The bound is inclusive because the array has one slot more than its capacity, for the
    // terminator. With 128 words only slot 128 is checked; with 129, slots 129 to 160.
    for (int i = total; i <= capacity; i++) EXPECT_EQ(list[i], nullptr) << total << " slot " << i;
    freeWords(list);
  }
}

TEST(WordLists, GetHostsCompletesNamesAndGetStringsKeepsThem) {
  Args args({"Node1", "other.example"});
  char** at = args.argv();
  char** hosts = GetHosts(&at);
  // GetHosts has moved the cursor to the end, so it is reset for the second reader to see the same
  // two words.
  at = args.argv();
  char** words = GetStrings(&at);
  ASSERT_NE(hosts, nullptr);
  ASSERT_NE(words, nullptr);
  for (int i = 0; i < 2; i++) {
    // The expected name comes from adjustHostName, which changes its argument in place. The test
    // therefore holds whatever domain the machine running it completes names with.
    string expected(args.words[i].c_str());
    adjustHostName(expected);
    EXPECT_STREQ(hosts[i], expected.c_str());
    EXPECT_STREQ(words[i], args.words[i].c_str());
  }
  freeWords(hosts);
  freeWords(words);
}

// GetProcs must use up the whole vector, so "-x" is refused here, whereas GetProcs2 stops at it
// and succeeds. The word "0" is refused too: a record with cluster 0 would read as the end of the
// array.
TEST(ProcLists, GetProcsTakesEveryWordAndRefusesABadOne) {
  MyName = "vdtest";
  struct Case {
    std::vector<std::string> words;
    int rc;
    std::string refused;  // the word 3861-232 names
  };
  const Case cases[] = {
      {{"node1.3"}, 1, ""},
      {{"node1.3.0"}, 1, ""},
      {{"3"}, 1, ""},
      {{"node1.3", "-x"}, 0, "-x"},
      {{"a..b.4"}, 0, "a..b.4"},  // an empty part of the host name
      {{"0"}, 0, "0"},
  };
  for (const Case& c : cases) {
    // The child turns the result into an exit status: 0 for success, 2 for a refusal, 3 or 4 when
    // a side condition fails. The parent accepts only 0 or 2, so 3 and 4 fail every case.
    vd_test::ChildResult r = vd_test::runInChild([&] {
      Args args(c.words);
      char** at = args.argv();
      // A non-null start value shows that a refusal really stores null in ids.
      PROC_ID* ids = reinterpret_cast<PROC_ID*>(1);
      int rc = GetProcs(&at, &ids);
      if (rc == 0 && ids != nullptr) exit(3);   // a refusal leaves no array
      if (rc == 1 && *at != nullptr) exit(4);   // a success reads to the end
      freeIds(ids);
      exit(rc == 1 ? 0 : 2);
    });
    EXPECT_EQ(r.status, c.rc ? 0 : 2) << c.words[0];
    if (c.rc) {
      EXPECT_EQ(r.output, "") << c.words[0];
    } else {
      EXPECT_EQ(r.output, "vdtest: 3861-232 The format of character string specified \"" + c.refused +
                              "\" is not valid for a Vandrel job or job step.\n");
    }
  }
}

// A proc of -1 marks a whole job, so "node1.3" gives -1 while "node1.3.0" gives step 0. The bare
// "7" still gets a host.
TEST(ProcLists, RecordsCarryJobStepAndHost) {
  Args args({"node1.3", "node1.3.0", "7"});
  char** at = args.argv();
  PROC_ID* ids = nullptr;
  int n = 0;
  ASSERT_EQ(GetProcs2(&at, &ids, &n), 1);
  ASSERT_EQ(n, 3);
  EXPECT_EQ(ids[0].cluster, 3);
  EXPECT_EQ(ids[0].proc, -1);
  EXPECT_EQ(ids[1].cluster, 3);
  EXPECT_EQ(ids[1].proc, 0);
  EXPECT_EQ(ids[2].cluster, 7);
  for (int i = 0; i < 3; i++) EXPECT_NE(ids[i].host, nullptr);
  EXPECT_EQ(ids[3].cluster, 0);
  freeIds(ids);
}

// A typed host is completed from the cluster's hosts file, as it reads
// now, without asking the system: the system does not know these names.
TEST(ProcLists, IdHostsComeFromTheClusterHostsFile) {
  vd_test::ChildResult r = vd_test::runInChild([] {
    char dir[] = "/tmp/vd_idhosts_XXXXXX";
    if (!mkdtemp(dir)) exit(10);
    std::string hosts = std::string(dir) + "/hosts";
    bool ok = true;
    // The file is rewritten and set again for the second domain, so names remembered from the
    // first pass would fail the comparison.
    for (const char* domain : {"test.example", "moved.example"}) {
      FILE* f = fopen(hosts.c_str(), "w");
      fprintf(f, "127.0.0.99 idhost.%s idhost\n", domain);
      fclose(f);
      if (vd::setHostsFile(hosts.c_str()) != nullptr) exit(11);
      Args words({"idhost.3", "IDHOST.4.1"});
      char** at = words.argv();
      PROC_ID* ids = nullptr;
      if (GetProcs(&at, &ids) != 1) exit(12);
      std::string full = std::string("idhost.") + domain;
      // The result is gathered in ok instead of exiting at once, so the file and directory are
      // removed first. "IDHOST.4.1" must give the same lower-case full name as "idhost.3".
      ok = ok && full == ids[0].host && full == ids[1].host;
      freeIds(ids);
    }
    // The file goes first, since rmdir removes only an empty directory.
    unlink(hosts.c_str());
    rmdir(dir);
    exit(ok ? 0 : 1);
  });
  EXPECT_EQ(r.status, 0) << r.output;
}

TEST(ProcLists, GetProcs2StopsAtAnOptionWithTheCount) {
  Args args({"node1.3", "4", "-x", "5"});
  char** at = args.argv();
  PROC_ID* ids = nullptr;
  int n = 0;
  ASSERT_EQ(GetProcs2(&at, &ids, &n), 1);
  EXPECT_EQ(n, 2);
  EXPECT_STREQ(*at, "-x");
  EXPECT_EQ(ids[2].cluster, 0);
  freeIds(ids);

  // With no words GetProcs still succeeds and gives an array holding just the end record, unlike
  // the string readers, which return null.
  Args empty({});
  at = empty.argv();
  ASSERT_EQ(GetProcs(&at, &ids), 1);
  ASSERT_NE(ids, nullptr);
  EXPECT_EQ(ids[0].cluster, 0);
  freeIds(ids);
}

TEST(ProcLists, ManyIdsGrowTheArray) {
  std::vector<std::string> words;
  // Ids start at 1 because 0 is refused; id i therefore lands in record i - 1.
  for (int i = 1; i <= 200; i++) words.push_back("node1." + std::to_string(i));
  Args args(words);
  char** at = args.argv();
  PROC_ID* ids = nullptr;
  int n = 0;
  ASSERT_EQ(GetProcs2(&at, &ids, &n), 1);
  EXPECT_EQ(n, 200);
  EXPECT_EQ(ids[199].cluster, 200);
  EXPECT_EQ(ids[200].cluster, 0);
  freeIds(ids);
}

// A PROC_ID array of `records`, ended by cluster 0; hosts are malloc'ed
// ("" stands for no host).
std::vector<PROC_ID> idArray(const std::vector<std::tuple<int, int, std::string>>& records) {
  std::vector<PROC_ID> ids;
  // The hosts are separate malloc'ed copies, so each caller must free them record by record; the
  // vector frees only its own storage.
  for (auto& [cluster, proc, host] : records) ids.push_back({cluster, proc, host.empty() ? nullptr : strdup(host.c_str())});
  ids.push_back({0, 0, nullptr});
  return ids;
}

// A proc of -1 makes a job name such as "hostA.12", and 0 or more a step name such as
// "hostA.12.3". A negative cluster is dropped without ending the scan, as only 0 does that: the
// last record still becomes a step. A host of 255 characters is kept, one of 256 is not.
TEST(SteplistJoblist, SplitsWholeJobsFromStepsAndDropsBadRecords) {
  std::vector<PROC_ID> ids = idArray({{12, -1, "hostA"},
                                      {12, 3, "hostA"},
                                      {12, -2, "hostA"},           // proc below -1
                                      {-5, 1, "hostA"},            // negative cluster
                                      {4, -1, std::string(256, 'h')},  // host too long
                                      {9, 1, ""},                  // no host
                                      {4, 0, std::string(255, 'h')}});
  char** steps = nullptr;
  char** jobs = nullptr;
  int nSteps = -1, nJobs = -1;
  ASSERT_EQ(CreateSteplistJoblist2(&steps, &jobs, ids.data(), &nSteps, &nJobs), 1);
  ASSERT_EQ(nJobs, 1);
  ASSERT_EQ(nSteps, 2);
  EXPECT_STREQ(jobs[0], "hostA.12");
  EXPECT_EQ(jobs[1], nullptr);
  EXPECT_STREQ(steps[0], "hostA.12.3");
  EXPECT_EQ(std::string(steps[1]), std::string(255, 'h') + ".4.0");
  EXPECT_EQ(steps[2], nullptr);
  freeWords(steps);
  freeWords(jobs);
  // The splitter leaves the input alone, so the hosts of all records, dropped ones included, are
  // still freed here.
  for (PROC_ID& p : ids) free(p.host);
}

TEST(SteplistJoblist, TwoHundredWholeJobsGrowTheJobListOnly) {
  std::vector<std::tuple<int, int, std::string>> records;
  for (int i = 1; i <= 200; i++) records.emplace_back(i, -1, "hostA");
  std::vector<PROC_ID> ids = idArray(records);
  char** steps = nullptr;
  char** jobs = nullptr;
  int nSteps = -1, nJobs = -1;
  ASSERT_EQ(CreateSteplistJoblist2(&steps, &jobs, ids.data(), &nSteps, &nJobs), 1);
  EXPECT_EQ(nJobs, 200);
  EXPECT_EQ(nSteps, 0);
  EXPECT_EQ(countWords(jobs), 200);
  EXPECT_STREQ(jobs[199], "hostA.200");
  // When at least one record is usable, the list that stays empty is still allocated and ends at
  // slot 0.
  ASSERT_NE(steps, nullptr);
  EXPECT_EQ(steps[0], nullptr);
  freeWords(steps);
  freeWords(jobs);
  for (PROC_ID& p : ids) free(p.host);
}

// With nothing to split, by an end record alone or a null array, both outputs are set to null.
// They start as 1 to show that they are written.
TEST(SteplistJoblist, AnEmptyArrayGivesZeroAndNoLists) {
  PROC_ID end{0, 0, nullptr};
  char** steps = reinterpret_cast<char**>(1);
  char** jobs = reinterpret_cast<char**>(1);
  EXPECT_EQ(CreateSteplistJoblist(&steps, &jobs, &end), 0);
  EXPECT_EQ(steps, nullptr);
  EXPECT_EQ(jobs, nullptr);
  steps = jobs = reinterpret_cast<char**>(1);
  EXPECT_EQ(CreateSteplistJoblist(&steps, &jobs, nullptr), 0);
  EXPECT_EQ(steps, nullptr);
  EXPECT_EQ(jobs, nullptr);
}

}  // namespace

// Files as the Job Builder writes them parse into the steps it held; the
// cases where they cannot are marked below.
#include <dirent.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "jcf_test_support.h"
#include "vdapi/parse/jcf_values.h"

namespace {

using vd_test::Parsed;

const std::string kGolden = VD_JCF_GOLDEN_DIR;

Parsed golden(const char* name) { return vd_test::parseFileAt(kGolden + "/" + name, "/home/ann"); }

TEST(JcfBuilderFiles, EveryGoldenFileParses) {
  DIR* d = opendir(kGolden.c_str());
  ASSERT_NE(d, nullptr);
  int files = 0;
  while (struct dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (name.size() < 4 || name.substr(name.size() - 4) != ".cmd") continue;
    SCOPED_TRACE(name);
    Parsed p = golden(name.c_str());
    EXPECT_EQ(p.error, "");
    EXPECT_TRUE(p.notes.empty()) << p.notes[0];
    ++files;
  }
  closedir(d);
  EXPECT_EQ(files, 6);
}

TEST(JcfBuilderFiles, EmptyStep) {
  Parsed p = golden("empty_step.cmd");
  ASSERT_EQ(p.error, "");
  ASSERT_EQ(p.job->stepCount(), 1);
  EXPECT_EQ(p.step(0)->mode(), MODE_SERIAL);
  EXPECT_STREQ(p.task(0, 0)->taskVars().executable().c_str(), (kGolden + "/empty_step.cmd").c_str());
  EXPECT_STREQ(p.step(0)->stepVars().initialDir().c_str(), "/home/ann");
}

TEST(JcfBuilderFiles, EverySerialLine) {
  Parsed p = golden("serial_every_line.cmd");
  ASSERT_EQ(p.error, "");
  EXPECT_STREQ(p.job->name().c_str(), "nightly");
  EXPECT_STREQ(p.job->clusterInfo()->requestedCluster().c_str(), "east");
  ASSERT_EQ(p.job->stepCount(), 2);  // number = 2
  EXPECT_STREQ(p.step(1)->name().c_str(), "first.1");
  StepVars& v = p.step(0)->stepVars();
  EXPECT_STREQ(v.outputFile().c_str(), "out.$(jobid).$(stepid)");
  EXPECT_STREQ(v.initialDir().c_str(), "/tmp");
  EXPECT_EQ(v.hold(), HOLD_USER);
  EXPECT_EQ(v.notification(), NOTIFY_COMPLETE);
  EXPECT_EQ(v.checkpoint(), CKPT_INTERVAL);
  EXPECT_EQ(v.flags() & (VARS_RESTART | VARS_RESTART_FROM_CKPT | VARS_RESTART_ON_SAME_NODES),
            VARS_RESTART | VARS_RESTART_FROM_CKPT);
  EXPECT_EQ(v.imageSize(), 1024);
  EXPECT_EQ(v.processLimit(LIMIT_DATA).soft(), 512LL << 20);
  EXPECT_EQ(v.wallClockLimit().soft(), 9000);
  EXPECT_STREQ(v.ckptExecuteDir().c_str(), "/ckpt/exec");
  EXPECT_EQ(p.step(0)->sharing(), NOT_SHARED);
  EXPECT_EQ(p.step(0)->largePage(), LARGE_PAGE_Y);
  EXPECT_EQ(p.step(0)->mcmOption(0), MCM_REQUIRED);
  EXPECT_NE(p.step(0)->flags() & BULKXFER, 0u);
  EXPECT_STREQ(p.node(0)->requirements().c_str(),
               "(Arch == \"x86_64\") && (OpSys == \"Linux\") && (Disk >= 1024) && (Memory >= 512) && "
               "(Machine == {\"a\" \"b\"} ) && (Feature == \"gpu\") && (Pool == 1) && (VD_Version >= \"3.2\") && "
               "(Connectivity >= 0.5) && ((LargePageMemory >= 0) || (TotalMemory >= 1))");
  EXPECT_EQ(p.task(0, 0)->findResourceReq("ConsumableMemory")->amount(), 256u);
  // Both copies add their cluster files; the empty entry adds none.
  EXPECT_EQ(p.job->clusterInputFiles().count(), 2);
  EXPECT_EQ(p.job->clusterOutputFiles().count(), 2);
}

// Named steps with dependencies, and each notification the writer writes;
// restart = no carries on to the steps that do not repeat it.
TEST(JcfBuilderFiles, DependentSteps) {
  Parsed p = golden("dependent_steps.cmd");
  ASSERT_EQ(p.error, "");
  ASSERT_EQ(p.job->stepCount(), 5);
  const char* names[] = {"prep", "prep.1", "post", "report", "last"};
  const int notes[] = {NOTIFY_ALWAYS, NOTIFY_ALWAYS, NOTIFY_ERROR, NOTIFY_NEVER, NOTIFY_START};
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    EXPECT_STREQ(p.step(i)->name().c_str(), names[i]);
    EXPECT_EQ(p.step(i)->stepVars().notification(), notes[i]);
    EXPECT_EQ(p.step(i)->stepVars().flags() & VARS_RESTART, 0);
    EXPECT_EQ(p.step(i)->stepVars().checkpoint(), i == 2 ? CKPT_YES : CKPT_NO);
  }
  EXPECT_STREQ(p.step(2)->dependency().c_str(), "(prep == 0) && (prep.1 != CC_REMOVED)");
  EXPECT_STREQ(p.step(3)->dependency().c_str(), "post >= 0 || post == CC_NOTRUN");
  EXPECT_STREQ(p.step(4)->dependency().c_str(), "");
  EXPECT_EQ(p.job->stepList().order(), STEPS_SEQUENTIAL);
  EXPECT_STREQ(p.task(3, 0)->taskVars().executable().c_str(), (kGolden + "/dependent_steps.cmd").c_str());
}

TEST(JcfBuilderFiles, ParallelNodeModelsAndNetworks) {
  Parsed p = golden("parallel_models.cmd");
  ASSERT_EQ(p.error, "");
  ASSERT_EQ(p.job->stepCount(), 7);
  EXPECT_EQ(p.node(0)->minInstances(), 2);
  EXPECT_EQ(p.node(0)->maxInstances(), 4);
  EXPECT_EQ(p.task(0, 1)->numTasks(), 8);
  AdapterReq* mpi = p.adapter(0, 0);
  EXPECT_EQ(mpi->commLevel(), AdapterReq::HIGH);
  EXPECT_EQ(mpi->rcxtBlocks(), 4);
  AdapterReq* tova = p.adapter(0, 1);
  EXPECT_STREQ(tova->comm().c_str(), "TOVA");
  EXPECT_EQ(tova->sharing(), AdapterReq::NOT_SHARED);
  EXPECT_STREQ(p.adapter(1, 0)->comm().c_str(), "MPI_TOVA");
  EXPECT_EQ(p.adapter(1, 0)->instances(), 2);
  EXPECT_EQ(p.step(2)->stepVars().blockingFactor(), 4);
  EXPECT_EQ(p.step(3)->stepVars().blocking(), BLOCKING_UNLIMITED);
  EXPECT_EQ(p.adapter(3, 0)->commLevel(), AdapterReq::LOW);
  EXPECT_EQ(p.node(4)->minInstances(), 3);
  EXPECT_EQ(p.task(4, 1)->numTasks(), 5);
  EXPECT_EQ(p.node(5)->minInstances(), 1);
  EXPECT_EQ(p.node(5)->maxInstances(), 4);
  EXPECT_EQ(p.adapter(6, 0)->instances(), vd::kInstancesMax);
  for (int i = 0; i < 7; ++i) EXPECT_NE(p.step(i)->flags() & JOB_PARALLEL, 0u);
}

TEST(JcfBuilderFiles, SkyLoomRequests) {
  Parsed p = golden("skyloom.cmd");
  ASSERT_EQ(p.error, "");
  ASSERT_EQ(p.job->stepCount(), 3);
  StepVars& shape = p.step(0)->stepVars();
  EXPECT_EQ(shape.skShape()[0], 8);
  EXPECT_EQ(shape.skConnection(), SK_TORUS);
  EXPECT_EQ(shape.flags() & VARS_SK_ROTATE, 0);
  EXPECT_EQ(shape.skNodeMode(), 1);
  EXPECT_EQ(shape.checkpoint(), CKPT_NO);
  EXPECT_EQ(p.step(1)->stepVars().skSize(), 512);
  EXPECT_NE(p.step(1)->stepVars().flags() & VARS_SK_ROTATE, 0);  // rotation is allowed unless refused
  EXPECT_STREQ(p.step(2)->stepVars().skPartition().c_str(), "R00-M0");
  EXPECT_EQ(p.step(2)->largePage(), LARGE_PAGE_N);
}

TEST(JcfBuilderFiles, StartDates) {
  Parsed p = golden("start_dates.cmd");
  ASSERT_EQ(p.error, "");
  struct tm tm = {};
  tm.tm_year = 130;
  tm.tm_mon = 11;
  tm.tm_mday = 31;
  tm.tm_isdst = -1;
  EXPECT_EQ(p.step(0)->stepVars().startDate(), mktime(&tm));
  time_t now = 1700000000;
  localtime_r(&now, &tm);
  tm.tm_hour = 10;
  tm.tm_min = 30;
  tm.tm_sec = 0;
  tm.tm_isdst = -1;
  EXPECT_EQ(p.step(1)->stepVars().startDate(), mktime(&tm));
  struct tm third = {};
  third.tm_year = 131;
  third.tm_mon = 0;
  third.tm_mday = 2;
  third.tm_hour = 8;
  third.tm_min = 15;
  third.tm_sec = 30;
  third.tm_isdst = -1;
  EXPECT_EQ(p.step(2)->stepVars().startDate(), mktime(&third));
}

// What the writer leaves out or writes differently, so that the parsed
// steps differ from the ones the builder held. Each case is the file as
// the writer makes it from the state in its comment.
TEST(JcfBuilderFiles, CasesTheRoundTripLoses) {
  vd_test::TempDir dir;
  // Step 1 restarts from a checkpoint; the user then cleared the choice
  // for step 2. The writer writes nothing for step 2, and the value
  // carries over.
  Parsed carried = vd_test::parseText(dir,
                                      "#!/bin/ksh\n# @ checkpoint = yes\n# @ restart_from_ckpt = yes\n"
                                      "# @ ckpt_file = a.ckpt\n# @ queue\n\n# @ checkpoint = yes\n# @ queue\n\n");
  ASSERT_EQ(carried.error, "");
  EXPECT_NE(carried.step(1)->stepVars().flags() & VARS_RESTART_FROM_CKPT, 0);
  // A checkpoint file without checkpointing is not written.
  Parsed file = vd_test::parseText(dir, "#!/bin/ksh\n# @ checkpoint = no\n# @ queue\n\n");
  EXPECT_STREQ(file.step(0)->stepVars().ckptFile().c_str(), "");
  // A Sky Loom step that the builder made after a checkpointing step still
  // holds the copied choice; the writer leaves it out and the step is not
  // checkpointed.
  Parsed sky = vd_test::parseText(dir,
                                  "#!/bin/ksh\n# @ checkpoint = yes\n# @ queue\n\n"
                                  "# @ job_type = Skyloom\n# @ sk_size = 4\n# @ sk_node_mode = CO\n# @ queue\n\n");
  ASSERT_EQ(sky.error, "");
  EXPECT_EQ(sky.step(1)->stepVars().checkpoint(), CKPT_NO);
  // Under the default scheduler tasks and networks are not written; the
  // machine order and a communication level without US never are.
  Parsed plain = vd_test::parseText(dir, "#!/bin/ksh\n# @ job_type = parallel\n# @ node = 2\n# @ queue\n\n");
  EXPECT_EQ(plain.task(0, 1)->numTasks(), 1);
  EXPECT_EQ(plain.step(0)->adapterReqs().count(), 0);
  EXPECT_EQ(plain.step(0)->stepVars().machineOrder(), 0);
  // A Sky Loom size of 0 is written (the builder flags it as an error) and
  // refused here.
  Parsed zero = vd_test::parseText(dir, "#!/bin/ksh\n# @ job_type = Skyloom\n# @ sk_size = 0\n# @ queue\n\n");
  EXPECT_NE(zero.error.find("line 3: the value \"0\" of the keyword sk_size"), std::string::npos) << zero.error;
  // rCxt blocks kept after the mode became IP are written and dropped; an
  // empty cluster input entry is written and adds no file.
  Parsed ip = vd_test::parseText(dir,
                                 "#!/bin/ksh\n# @ job_type = parallel\n# @ cluster_input_file = \n"
                                 "# @ node = 2\n# @ network.MPI = css0,,IP,instances=2,rcxtblocks=4\n# @ queue\n\n");
  ASSERT_EQ(ip.error, "");
  EXPECT_EQ(ip.adapter(0, 0)->rcxtBlocks(), 0);
  EXPECT_EQ(ip.adapter(0, 0)->instances(), 2);
  EXPECT_EQ(ip.job->clusterInputFiles().count(), 0);
}

}  // namespace

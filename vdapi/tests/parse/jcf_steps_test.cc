// Steps closed by queue: what carries over, number = N, the keywords after
// the last queue, the file as a whole (continuations, size, binary
// content), the NQS form, macros and the user proxy's re-parse.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "jcf_test_support.h"
#include "vdapi/parse/jcf_lines.h"
#include "vdapi/parse/jcf_macros.h"
#include "vdapi/parse/jcf_read.h"
#include "vdapi/parse/jcf_values.h"
#include "vdapi/parse/vdparse.h"

namespace {

using vd_test::Parsed;

// Step 1 sets only notification and step 2 only job_type, so whatever else they show was either
// carried over from the step before or fell back to a default.
TEST(JcfSteps, WhatCarriesOverThreeSteps) {
  vd_test::TempDir dir;
  Parsed p = vd_test::parseText(dir,
                                "#!/bin/sh\n"
                                "# @ job_type = parallel\n"
                                "# @ notification = never\n"
                                "# @ checkpoint = yes\n"
                                "# @ restart = no\n"
                                "# @ restart_on_same_nodes = yes\n"
                                "# @ class = long\n"
                                "# @ executable = /bin/a\n"
                                "# @ step_name = one\n"
                                "# @ queue\n"
                                "# @ notification = error\n"
                                "# @ queue\n"
                                "# @ job_type = serial\n"
                                "# @ queue\n");
  ASSERT_EQ(p.error, "");
  ASSERT_EQ(p.job->stepCount(), 3);
  // Carried: notification (until set again), checkpoint, restart,
  // restart_on_same_nodes, job_type.
  EXPECT_EQ(p.step(0)->stepVars().notification(), NOTIFY_NEVER);
  EXPECT_EQ(p.step(1)->stepVars().notification(), NOTIFY_ERROR);
  EXPECT_EQ(p.step(2)->stepVars().notification(), NOTIFY_ERROR);
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(p.step(i)->stepVars().checkpoint(), CKPT_YES);
    // Both bits are in the mask, so the equality checks two things: restart = no leaves
    // VARS_RESTART clear, and restart_on_same_nodes = yes sets its own bit, in the steps that
    // inherit them as well as in the first.
    EXPECT_EQ(p.step(i)->stepVars().flags() & (VARS_RESTART | VARS_RESTART_ON_SAME_NODES), VARS_RESTART_ON_SAME_NODES);
    EXPECT_EQ(p.step(i)->number(), i);
  }
  EXPECT_EQ(p.step(1)->mode(), MODE_PARALLEL);
  EXPECT_EQ(p.step(2)->mode(), MODE_SERIAL);
  // Not carried: class, executable, step name.
  EXPECT_STREQ(p.step(0)->stepVars().jobClass().c_str(), "long");
  EXPECT_STREQ(p.step(1)->stepVars().jobClass().c_str(), "");
  EXPECT_STREQ(p.task(0, 0)->taskVars().executable().c_str(), "/bin/a");
  EXPECT_STREQ(p.task(1, 0)->taskVars().executable().c_str(), p.path.c_str());  // the file itself
  EXPECT_STREQ(p.step(0)->name().c_str(), "one");
  // A step without a step_name is named by its number, counted from 0 over the whole job, so the
  // second step is "1" even though the first has a name of its own.
  EXPECT_STREQ(p.step(1)->name().c_str(), "1");
  EXPECT_STREQ(p.step(2)->name().c_str(), "2");
  // Three steps run only two different files, so a path used twice is listed once and the tasks
  // refer to it by index.
  EXPECT_EQ(p.job->executableCount(), 2);
  // The job command file, which steps 1 and 2 run, is executable 0.
  EXPECT_STREQ(p.job->executables()[0].c_str(), p.path.c_str());
  EXPECT_EQ(p.task(0, 0)->taskVars().executableIndex(), 1);
  // The parallel step has a second task here, and it shares the executable entry of the first.
  EXPECT_EQ(p.task(0, 1)->taskVars().executableIndex(), 1);
  EXPECT_EQ(p.task(1, 0)->taskVars().executableIndex(), 0);
  EXPECT_EQ(p.task(2, 0)->taskVars().executableIndex(), 0);
  EXPECT_EQ(p.job->stepList().order(), STEPS_INDEPENDENT);
}

// The first copy keeps the plain step name and later ones get a suffix from 1: number = 3 gives
// sim, sim.1, sim.2. The copies take up step numbers, so post becomes step 3, and its dependency
// can name one copy, here the last.
TEST(JcfSteps, NumberMakesCopies) {
  vd_test::TempDir dir;
  Parsed p = vd_test::parseText(dir,
                                "# @ step_name = sim\n# @ number = 3\n# @ arguments = $(stepid)\n# @ queue\n"
                                "# @ step_name = post\n# @ dependency = sim.2 == 0\n# @ queue\n");
  ASSERT_EQ(p.error, "");
  ASSERT_EQ(p.job->stepCount(), 4);
  EXPECT_STREQ(p.step(0)->name().c_str(), "sim");
  EXPECT_STREQ(p.step(1)->name().c_str(), "sim.1");
  EXPECT_STREQ(p.step(2)->name().c_str(), "sim.2");
  EXPECT_STREQ(p.step(3)->name().c_str(), "post");
  // The macro stays as written in each copy. This parse does not put in the step's number, unlike
  // the vdparseM call tested further down, which expands the output path.
  for (int i = 0; i < 3; ++i) EXPECT_STREQ(p.task(i, 0)->taskVars().execArgs().c_str(), "$(stepid)");
  // A count of zero still gives one step, not an empty job.
  Parsed zero = vd_test::parseText(dir, "# @ number = 0\n# @ queue\n");
  EXPECT_EQ(zero.job->stepCount(), 1);
  Parsed many = vd_test::parseText(dir, "# @ number = 4000\n# @ queue\n# @ number = 97\n# @ queue\n");
  EXPECT_NE(many.error.find("line 4: the job would have more than 4096 steps"), std::string::npos) << many.error;
}

TEST(JcfSteps, KeywordsAfterTheLastQueueAreIgnored) {
  vd_test::TempDir dir;
  Parsed p = vd_test::parseText(
      dir, "# @ class = a\n# @ queue\n# @ class = b\n# @ job_name = late\n# @ todo = tidy up\necho $HOME\n");
  ASSERT_EQ(p.error, "");
  EXPECT_EQ(p.job->stepCount(), 1);
  EXPECT_STREQ(p.step(0)->stepVars().jobClass().c_str(), "a");
  EXPECT_STREQ(p.job->name().c_str(), "");
  // One note for each of the three late keywords and none for the echo line. The assertion also
  // keeps the indexing below within range.
  ASSERT_EQ(p.notes.size(), 3u);
  EXPECT_NE(p.notes[0].find("job.cmd, line 3: the keyword class follows the last \"queue\""), std::string::npos);
  EXPECT_NE(p.notes[1].find("line 4: the keyword job_name follows"), std::string::npos);
  // An unknown keyword there is ignored too: it belongs to no step.
  EXPECT_NE(p.notes[2].find("line 5: the keyword todo follows"), std::string::npos);
  // Job-wide keywords count before the first queue only.
  Parsed wide = vd_test::parseText(dir, "# @ queue\n# @ job_name = second\n# @ queue\n");
  ASSERT_EQ(wide.error, "");
  // A second queue follows this job_name, so it is not a keyword after the last queue. It gets a
  // different note, and the parse still succeeds.
  ASSERT_EQ(wide.notes.size(), 1u);
  EXPECT_NE(wide.notes[0].find("line 2: job_name applies to the whole job"), std::string::npos);
}

TEST(JcfSteps, ContinuationLines) {
  vd_test::TempDir dir;
  Parsed p = vd_test::parseText(dir,
                                "# @ requirements = (Arch == \"x86_64\") && \\\n"
                                "# @    (OpSys == \"Linux\")\n"
                                "# @ comment = a \\\n"
                                "b\n"
                                "# @ queue\n");
  ASSERT_EQ(p.error, "");
  // The backslash, the line break, the "# @" of the next line and the blanks around them shrink to
  // a single space.
  EXPECT_STREQ(p.node(0)->requirements().c_str(), "(Arch == \"x86_64\") && (OpSys == \"Linux\")");
  // The continuing line needs no "# @" of its own: the bare "b" is joined to give "a b".
  EXPECT_STREQ(p.step(0)->stepVars().comment().c_str(), "a b");
  // An unfinished continuation fails the parse even after the last queue, where a complete keyword
  // line would only give a note.
  Parsed open = vd_test::parseText(dir, "# @ queue\n# @ comment = never \\\n");
  EXPECT_NE(open.error.find("job.cmd, line 2: the keyword line is continued (\"\\\") past the end of the file"),
            std::string::npos)
      << open.error;
  // A shell line ending in "\" is the script's, not a continuation.
  Parsed script = vd_test::parseText(dir, "echo a \\\n# @ queue\n");
  // If the two lines were joined, the queue keyword would become part of the echo command and the
  // step would never be closed.
  EXPECT_EQ(script.error, "");
}

TEST(JcfSteps, LargeAndBinaryFiles) {
  vd_test::TempDir dir;
  // The class stands at the top and the queue comes after at least 10 MiB of script, so the step
  // is right only if the reader goes through the whole file and keeps what it collected.
  std::string big = "#!/bin/sh\n# @ class = big\n";
  std::string script(1000, 'x');
  script += "\n";
  while (big.size() < 10u * 1024 * 1024) big += script;
  big += "# @ queue\n";
  Parsed p = vd_test::parseText(dir, big);
  ASSERT_EQ(p.error, "");
  EXPECT_STREQ(p.step(0)->stepVars().jobClass().c_str(), "big");

  // The literal is split because a hex escape takes in every hex digit that follows: in one piece,
  // "\x7f" would swallow the E of "ELF".
  std::string bin =
      "\x7f"
      "ELF\x02\x01\x01";
  // The length is given because a plain C string would end at the first NUL. The 13 bytes are
  // three NULs, a line break and the queue keyword without its own line break.
  bin += std::string("\0\0\0\n# @ queue\n", 13);
  Parsed b = vd_test::parseText(dir, bin);
  EXPECT_EQ(b.job, nullptr);
  EXPECT_NE(b.error.find("job.cmd, line 1: the file holds a NUL byte"), std::string::npos) << b.error;

  // The value alone has kMaxKeywordLine characters, so the "# @ comment = " in front takes the
  // line over the limit whatever the constant is.
  std::string longLine = "# @ comment = " + std::string(vd::kMaxKeywordLine, 'c') + "\n# @ queue\n";
  Parsed l = vd_test::parseText(dir, longLine);
  EXPECT_NE(l.error.find("line 1: the keyword line is longer than"), std::string::npos);
}

TEST(JcfSteps, MissingFile) {
  vd_test::TempDir dir;
  // The path is parsed directly, because parseText would create the file first.
  Parsed p = vd_test::parseFileAt(dir.file("absent.cmd"), dir.path());
  EXPECT_NE(p.error.find("3861-708 Cannot open the job command file"), std::string::npos) << p.error;
  EXPECT_NE(p.error.find("absent.cmd: No such file"), std::string::npos) << p.error;
}

TEST(JcfSteps, InstancesMax) {
  vd_test::TempDir dir;
  Parsed p = vd_test::parseText(dir, "# @ job_type = parallel\n# @ network.MPI = css0,,US,,instances=MAX\n# @ queue\n");
  ASSERT_EQ(p.error, "");
  // The word is accepted in upper case and stored as the constant kInstancesMax, not as a number
  // from the file. Empty fields between the commas are allowed.
  EXPECT_EQ(p.adapter(0, 0)->instances(), vd::kInstancesMax);
  Parsed zero = vd_test::parseText(dir, "# @ job_type = parallel\n# @ network.MPI = css0,instances=0\n# @ queue\n");
  // The instances field is found by its name, not its position: it follows one comma here and four
  // above. Zero is refused because the range starts at 1.
  EXPECT_NE(zero.error.find("instances must be max or a whole number from 1"), std::string::npos);
}

TEST(JcfSteps, NqsScript) {
  vd_test::TempDir dir;
  // One "#@$" line can carry several options, as -r and -o do here. There is no queue line: the
  // end of the script closes the single step.
  const char* text = "#!/bin/sh\n#@$-q batch\n#@$-r nqsjob -o /tmp/o\n#@$-e /tmp/e\n#@$-mu me@example.org\nrun\n";
  FILE* f = fopen(dir.write("nqs.cmd", text).c_str(), "r");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(type_of_input_file(f), vd::kJcfNqs);
  fclose(f);
  // The first keyword line decides the form: a what-string does not, and a
  // "#@$" line after native keyword lines leaves the file native.
  struct Form {
    const char* text;
    int kind;
  } forms[] = {{"#!/bin/sh\n#@(#)nqs 1.2\n#@$-q batch\n", vd::kJcfNqs},
               {"#!/bin/sh\n# @ class = a\n#@$-q batch\n# @ queue\n", vd::kJcfNative},
               {"#!/bin/sh\necho none\n", vd::kJcfNative}};
  for (const Form& form : forms) {
    FILE* g = fopen(dir.write("form.cmd", form.text).c_str(), "r");
    ASSERT_NE(g, nullptr);
    // The last form has no keyword line at all and counts as native, so native is the answer when
    // nothing decides.
    EXPECT_EQ(type_of_input_file(g), form.kind) << form.text;
    fclose(g);
  }
  Parsed p = vd_test::parseFileAt(dir.file("nqs.cmd"), dir.path());
  ASSERT_EQ(p.error, "");
  ASSERT_EQ(p.job->stepCount(), 1);
  EXPECT_EQ(p.step(0)->mode(), MODE_NQS);
  EXPECT_STREQ(p.job->name().c_str(), "nqsjob");
  EXPECT_STREQ(p.step(0)->stepVars().outputFile().c_str(), "/tmp/o");
  EXPECT_STREQ(p.step(0)->stepVars().errorFile().c_str(), "/tmp/e");
  EXPECT_STREQ(p.step(0)->stepVars().notifyUser().c_str(), "me@example.org");
  EXPECT_STREQ(p.step(0)->nqsSubmitQueue().c_str(), "batch");
  // An NQS script names no executable, so the step runs the script file itself.
  EXPECT_STREQ(p.task(0, 0)->taskVars().executable().c_str(), dir.file("nqs.cmd").c_str());
  // An option that is not supported fails the parse, whereas an unknown native keyword after the
  // last queue only gives a note.
  Parsed other = vd_test::parseText(dir, "#@$-lt 10\n");
  EXPECT_NE(other.error.find("line 1: the NQS option -lt is not supported"), std::string::npos) << other.error;
}

TEST(JcfSteps, Macros) {
  vd::MacroValues v;
  v.host = "qd1";
  v.jobid = "42";
  v.stepid = "3";
  v.user = "ann";
  v.home = "/home/ann";
  v.jobName = "nightly";
  v.stepName = "sim";
  // Macro names match in any case: $(Host) takes the value of host.
  EXPECT_EQ(vd::expandMacros("$(home)/out.$(Host).$(jobid).$(stepid)", v), "/home/ann/out.qd1.42.3");
  // An unknown name and an unclosed "$(" are copied through unchanged and are not errors.
  EXPECT_EQ(vd::expandMacros("$(user)-$(job_name)-$(step_name) $(other) $(", v), "ann-nightly-sim $(other) $(");
}

TEST(JcfSteps, ReparseGivesNumberHostAndMacros) {
  vd_test::TempDir dir;
  std::string path =
      dir.write("jcf", "# @ output = $(host).$(jobid).$(stepid).out\n# @ initialdir = work\n# @ queue\n");
  Job* job = nullptr;
  VdError* err = nullptr;
  // The arguments supply what the file cannot know: job number 42, the host name and /home/ann as
  // the directory for relative paths. With step number 0, $(host).$(jobid).$(stepid).out becomes
  // qd1.example.org.42.0.out, and initialdir = work becomes /home/ann/work.
  ASSERT_EQ(vdparseM(path.c_str(), &job, nullptr, nullptr, 210, nullptr, 42, "qd1.example.org", nullptr, &err, 0,
                     "/home/ann", 1),
            0);
  // The job belongs to the caller from here on. Wrapping it at once frees it even when a later
  // ASSERT leaves the test early.
  std::unique_ptr<Job> owned(job);
  EXPECT_EQ(job->number(), 42);
  EXPECT_STREQ(job->scheddHost().c_str(), "qd1.example.org");
  UiLink<JobStep>* c = nullptr;
  JobStep* s = job->firstStep(c);
  EXPECT_STREQ(s->stepVars().outputFile().c_str(), "qd1.example.org.42.0.out");
  EXPECT_STREQ(s->stepVars().initialDir().c_str(), "/home/ann/work");
  EXPECT_EQ(vdparseV(job, nullptr, &err, 0), 0);  // no configuration: nothing to check against
  // A path that begins with a macro is not taken from the submit directory.
  std::string home = dir.write("home", "# @ initialdir = $(home)/w\n# @ executable = $(home)/bin/x\n# @ queue\n");
  Job* other = nullptr;
  ASSERT_EQ(vdparseM(home.c_str(), &other, nullptr, nullptr, 210, nullptr, 7, "h", nullptr, &err, 0, "/sub", 1), 0);
  std::unique_ptr<Job> owned_other(other);
  // The cursor still points into the first job's list, so it is cleared before it is used on the
  // second.
  c = nullptr;
  JobStep* hs = other->firstStep(c);
  // No home directory is passed in, so its value depends on where the test runs. The checks
  // therefore look at the form only: no /sub in front, no macro left, and /w at the end.
  std::string initial = hs->stepVars().initialDir().c_str();
  EXPECT_EQ(initial.rfind("/sub", 0), std::string::npos) << initial;
  EXPECT_EQ(initial.find("$("), std::string::npos) << initial;
  EXPECT_EQ(initial.substr(initial.size() - 2), "/w");
  // Cutting off the "/w" leaves the home directory, which must also be what $(home) gave in the
  // executable path.
  EXPECT_STREQ(other->executables()[0].c_str(), (initial.substr(0, initial.size() - 2) + "/bin/x").c_str());
  Job* none = nullptr;
  EXPECT_EQ(
      vdparseM(dir.file("missing").c_str(), &none, nullptr, nullptr, 210, nullptr, 1, "h", nullptr, &err, 0, "/", 1),
      -1);
  // On failure the call returns -1 and leaves an error object that the caller must delete.
  ASSERT_NE(err, nullptr);
  EXPECT_NE(std::string(err->text()).find("3861-708"), std::string::npos);
  delete err;
}

TEST(JcfLines, LogicalLinesAndComments) {
  vd_test::TempDir dir;
  FILE* f = fopen(dir.write("l", "#!/bin/sh\n# @ a = 1 \\\n#@ 2\r\nplain \\\nnext\n").c_str(), "r");
  ASSERT_NE(f, nullptr);
  std::vector<std::string> lines;
  while (char* l = vd_getline(f)) lines.push_back(l);
  // "# @" and "#@" both mark a keyword line, and the carriage return is dropped. Only the keyword
  // line is joined to its successor; the plain one keeps its backslash.
  EXPECT_EQ(lines, (std::vector<std::string>{"#!/bin/sh", "# @ a = 1 2", "plain \\", "next"}));
  // Nothing of the earlier pass, which ran to the end of the file, may survive the rewind.
  rewind(f);
  EXPECT_STREQ(vd_getline(f), "#!/bin/sh");  // a rewound file starts again
  fclose(f);
  EXPECT_EQ(ckcommentln("# plain"), 1);
  EXPECT_EQ(ckcommentln("#!/bin/sh"), 1);
  EXPECT_EQ(ckcommentln("#@(#)what"), 1);
  EXPECT_EQ(ckcommentln("# @ queue"), 0);
  // A result of 0 does not mean a keyword line: a script line without "#" gives it too.
  EXPECT_EQ(ckcommentln("echo"), 0);
}

// Takes over a list that ends in a null pointer: copies each string, then frees it and the array.
// A null list gives an empty vector, so a test for failure has to compare the pointer itself.
std::vector<std::string> listOf(char** list) {
  std::vector<std::string> out;
  for (char** p = list; p && *p; ++p) {
    out.push_back(*p);
    free(*p);
  }
  free(list);
  return out;
}

TEST(JcfLines, BuilderListKeepsEverything) {
  vd_test::TempDir dir;
  FILE* f = fopen(dir.write("b", "# @ Class = a\n# @ bogus = 1\n# @ queue\n# @ step_name = late\n").c_str(), "r");
  ASSERT_NE(f, nullptr);
  // The list is flat, keyword then value, and queue gets an empty value so that the pairs stay
  // aligned. Unlike the job parse, it keeps the unknown keyword, the spelling of Class and what
  // follows the last queue.
  EXPECT_EQ(listOf(read_sorvane_file(f, vd::kJcfNative, 0)),
            (std::vector<std::string>{"Class", "a", "bogus", "1", "queue", "", "step_name", "late"}));
  fclose(f);
  f = fopen(dir.write("n", "# @ class = a\n").c_str(), "r");
  // No queue is added for a native file that lacks one.
  EXPECT_EQ(listOf(read_sorvane_file(f, vd::kJcfNative, 0)), (std::vector<std::string>{"class", "a"}));
  fclose(f);
  f = fopen(dir.write("q", "#@$-q batch -x\n").c_str(), "r");
  // The NQS reader does add a closing queue pair, and an option without a value, such as -x, gets
  // an empty one.
  EXPECT_EQ(listOf(read_nqs_file(f, 0)), (std::vector<std::string>{"-q", "batch", "-x", "", "queue", ""}));
  fclose(f);
  f = fopen(dir.write("z", std::string("# @ queue\n\0\n", 12)).c_str(), "r");
  // A NUL after a good queue line still spoils the whole read: the result is null, not the pairs
  // found so far.
  EXPECT_EQ(read_sorvane_file(f, vd::kJcfNative, 0), nullptr);
  fclose(f);
}

}  // namespace

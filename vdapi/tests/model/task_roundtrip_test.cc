/*
 * Builds a task tree, encodes it under a route word, decodes it into a new object and compares the
 * two field by field. The word picks what travels, so the main test repeats the trip for ten of
 * them, and a decode counts only if it used up all the bytes. Other tests work on the parts
 * without a full tree: resource amounts kept per index, the text form of CPU lists, and the names
 * of instance states. One test forks, since binding a process to a CPU would otherwise change the
 * test program itself.
 */
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "vdapi/model/task.h"
#include "vdapi/model/task_types.h"
#include "vdapi/tests/model/wire_test_support.h"

namespace {

using vd_test::Bytes;
using vd_test::Decoder;

// Encodes under `sent` and decodes under `read`. The result is null if the decode fails, if bytes
// are left over or if the object is not a T, and whatever was decoded is freed in those cases. On
// success the caller must free the object.
template <class T>
T* transfer(Element& e, int sent, int read) {
  Bytes b = vd_test::encodeElement(&e, sent);
  Decoder d(b, read);
  Element* got = nullptr;
  if (!Element::route_decode(d.s, got) || !d.atEnd()) {
    vd::freeElement(got);
    return nullptr;
  }
  T* t = dynamic_cast<T*>(got);
  if (t == nullptr) vd::freeElement(got);
  return t;
}

// The caller owns the task and frees it with vd::freeElement, which the test does once after all
// the words have been tried.
Task* fullTask() {
  Task* t = new Task();
  t->setNumber(1);
  t->name() = "worker";
  t->parallelType(Task::PARALLEL);
  t->numTasks(4);
  t->taskVars().executable("/home/u/bin/solve");
  t->taskVars().execArgs() = "-n 4";
  // This size and the adapter memory of 1 << 33 below need more than 32 bits, so a field narrowed
  // on the way would show up as a different number.
  t->taskVars().setExecSize(12345678901LL);
  t->addResourceReq("ConsumableCpus", 2);
  t->addResourceReq("ConsumableMemory", 1024);
  TaskInstance* ti = new TaskInstance();
  ti->taskId(3);
  ti->state(TaskInstance::RUNNING);
  ti->machine("node7", nullptr);
  // The CPUs go in as 4, 5, 2 and are expected back as "2,4-5", sorted and with neighbours joined.
  ti->cpuUsage().add(4);
  ti->cpuUsage().add(5);
  ti->cpuUsage().add(2);
  // The pid is set so that its absence can be seen: the received instance must report 0, not 999.
  ti->setPid(999);
  AdapterUsage* au = new AdapterUsage();
  au->adapterName() = "ib0";
  au->protocol() = "MPI";
  au->mode(AdapterUsage::US);
  au->window(12);
  au->memory(1LL << 33);
  ti->adapterUsages().append(au);
  t->instances().append(ti);
  return t;
}

// Every kind that receives a task tree gets it whole; the starter's pid
// stays on its machine. (What a queue daemon takes per writer is the node
// test's.)
TEST(TaskRoundTrip, EveryDestinationKind) {
  // The types are installed before the first decode, which starts from a null pointer and so has
  // to create the Task by itself.
  vd::installTaskTypes();
  Task* t = fullTask();
  const int kWords[] = {0,          0x2100001F, 0x23000007, 0x24000003, 0x25000058,
                        0x26000000, 0x27000000, 0x2800001D, 0x45000080, 0x22000092};
  for (int word : kWords) {
    SCOPED_TRACE(word);
    Task* got = transfer<Task>(*t, word, word);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got->number(), 1);
    EXPECT_EQ(got->name(), "worker");
    EXPECT_EQ(got->numTasks(), 4);
    // The one path given to executable() is kept as a directory and a base name, and both halves
    // must arrive.
    EXPECT_EQ(got->taskVars().execBase(), "solve");
    EXPECT_EQ(got->taskVars().execPath(), "/home/u/bin");
    EXPECT_EQ(got->taskVars().execArgs(), "-n 4");
    EXPECT_EQ(got->taskVars().execSize(), 12345678901LL);
    ASSERT_NE(got->findResourceReq("consumablememory"), nullptr);
    EXPECT_EQ(got->findResourceReq("consumablememory")->amount(), 1024u);
    ASSERT_EQ(got->instances().count(), 1);
    UiLink<TaskInstance>* c = nullptr;
    TaskInstance* ti = got->instances().list().next(c);
    EXPECT_EQ(ti->taskId(), 3);
    EXPECT_EQ(ti->state(), TaskInstance::RUNNING);
    EXPECT_EQ(ti->machineName(), "node7");
    EXPECT_EQ(ti->pid(), 0);
    string cpus;
    EXPECT_EQ(ti->cpuUsage().to_string(cpus), "2,4-5");
    ASSERT_EQ(ti->adapterUsages().count(), 1);
    UiLink<AdapterUsage>* ac = nullptr;
    AdapterUsage* au = ti->adapterUsages().list().next(ac);
    EXPECT_EQ(au->adapterName(), "ib0");
    EXPECT_EQ(au->mode(), AdapterUsage::US);
    EXPECT_EQ(au->window(), 12);
    EXPECT_EQ(au->memory(), 1LL << 33);
    vd::freeElement(got);
  }
  vd::freeElement(t);
}

TEST(TaskRoundTrip, ResourceRequirements) {
  Task t;
  VdResourceReq* cpus = t.addResourceReq("ConsumableCpus", 2);
  EXPECT_EQ(t.addResourceReq("CONSUMABLECPUS", 8), cpus);  // any case updates
  EXPECT_EQ(cpus->amount(), 8u);
  EXPECT_EQ(t.addResourceReq("ConsumableMemory", 64, false), nullptr);  // not created
  EXPECT_EQ(t.resourceReqs().count(), 1);
  VdResourceReq* mem = t.addResourceReq("ConsumableMemory", 64);
  // Requirements are numbered by their place in the list, from 0. The refused call above used up
  // no number.
  EXPECT_EQ(mem->number(), 1);

  // Amounts per virtual-space index; the index is bounded.
  mem->set_mpl_id(2);
  mem->setAmount(128);
  // Setting an amount at index 2 grows the list to three entries and leaves the 64 at index 0
  // alone.
  EXPECT_EQ(mem->amounts().size(), 3u);
  EXPECT_EQ(mem->amounts()[0], 64u);
  // An index out of range is moved to the nearest bound and not refused: -5 becomes 0, and 1 << 30
  // becomes kMaxMplId.
  mem->set_mpl_id(-5);
  EXPECT_EQ(mem->mplId(), 0);
  mem->set_mpl_id(1 << 30);
  EXPECT_EQ(mem->mplId(), VdResourceReq::kMaxMplId);
}

// A peer's index beyond the amounts it sent cannot make the accessors read
// past them.
TEST(TaskRoundTrip, ReceivedIndexAlwaysHasItsAmount) {
  vd::installTaskTypes();
  VdResourceReq r("ConsumableCpus", 5);
  r.set_mpl_id(1 << 30);
  VdResourceReq* got = transfer<VdResourceReq>(r, 0, 0);
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->mplId(), VdResourceReq::kMaxMplId);
  // The 5 was stored at index 0 and nothing at the highest index, so the current amount reads as 0
  // while the first entry still holds 5.
  EXPECT_EQ(got->amount(), 0u);
  EXPECT_EQ(got->amounts()[0], 5u);
  vd::freeElement(got);
}

TEST(TaskRoundTrip, CpuText) {
  const struct {
    std::vector<int> cpus;
    const char* text;
  } kRows[] = {{{}, ""}, {{3}, "3"}, {{0, 1, 2, 3, 8}, "0-3,8"}, {{9, 7, 8, 7}, "7-9"}, {{1, 3, 5}, "1,3,5"}};
  // The rows cover an empty list, runs, gaps, and a list out of order with a duplicate: 9, 7, 8, 7
  // becomes "7-9".
  for (const auto& r : kRows) {
    CpuUsage u;
    for (int c : r.cpus) u.add(c);
    string text;
    EXPECT_EQ(u.to_string(text), r.text);
  }
  CpuUsage u;
  EXPECT_EQ(u.add(-1), 0);
  EXPECT_EQ(u.count(), 0);
}

// A child bound to its instance's CPU runs there only.
TEST(TaskRoundTrip, ResourceSetBindsACpu) {
  TaskInstance none;
  // Without any CPU there is nothing to bind to, so the setup fails.
  EXPECT_EQ(none.setupRSet(), -1);
  TaskInstance far;
  far.cpuUsage().add(1 << 20);
  EXPECT_EQ(far.setupRSet(), -1);
  EXPECT_EQ(errno, EINVAL);
  TaskInstance ti;
  ti.cpuUsage().add(0);
  ASSERT_EQ(ti.setupRSet(), 0);
  // The binding is tried in a child, so the test process keeps its own CPU affinity for the tests
  // that follow.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    cpu_set_t mask;
    bool ok = ti.attachRSet(0) == 0 && sched_getaffinity(0, sizeof mask, &mask) == 0 && CPU_COUNT(&mask) == 1 &&
              CPU_ISSET(0, &mask);
    // The child reports through its exit status, as a failed expectation in it would not reach the
    // parent. _exit also keeps it from running the parent's exit handlers and flushing its buffers
    // a second time.
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(TaskRoundTrip, InstanceStateNames) {
  const char* const kNames[] = {"PENDING", "READY",   "RUNNING", "COMPLETED", "REJECTED",
                                "REMOVED", "VACATED", "CANCELED", "UNKNOWN",  "UNKNOWN"};
  const int kCodes[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, -1};
  // Codes 0 to 7 have names. The two just outside that range, 8 and -1, give "UNKNOWN".
  for (int i = 0; i < 10; i++) EXPECT_STREQ(TaskInstance::stateName(kCodes[i]), kNames[i]);
}

}  // namespace

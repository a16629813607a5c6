// What the benchmarks that time a real command of bin/ share (vdq,
// vdstatus, vdsummary): the jobs the vdq ones list, and the command run
// from process start to exit, with its processor time and peak resident
// size.
//
// The command is started by a small process forked before the benchmark
// fills its tables: the kernel keeps a process's highest resident size
// across exec, so a command forked from a full benchmark would report the
// benchmark's pages as its own.
#ifndef BENCH_VDQ_LAUNCHER_H
#define BENCH_VDQ_LAUNCHER_H

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "vdapi/net/chunk_writer.h"

class Element;
class Job;
class VdBufferStream;
class VdStream;

namespace vd_test {
class TestCluster;
}

namespace vd_bench {

// A large answer as a scripted peer sends it, encoded once under its route
// word into memory chunks of a few MiB: one memory stream stops growing at
// the record bound, which 10^5 whole jobs pass.
class ChunkedAnswer {
 public:
  explicit ChunkedAnswer(int word);
  ~ChunkedAnswer();
  ChunkedAnswer(const ChunkedAnswer&) = delete;
  ChunkedAnswer& operator=(const ChunkedAnswer&) = delete;
  // Encodes `e` after the objects before it; false when it cannot be.
  bool add(Element* e);
  // The chunks encoded so far, the last one closed.
  std::vector<std::vector<char>> take();

 private:
  int word_;
  std::unique_ptr<VdBufferStream> open_;
  std::vector<std::vector<char>> chunks_;
};

// The chunks of an answer the central manager's encoder makes
// (cm::encodeJobAnswer), gathered into one buffer under `word`: a memory
// stream stops growing at the record bound, which whole jobs pass.
class CollectedAnswer : public ChunkSink {
 public:
  explicit CollectedAnswer(int word) : word_(word) {}
  std::unique_ptr<VdBufferStream> chunk(size_t room) override;
  bool put(std::unique_ptr<VdBufferStream> p) override;
  std::vector<char> bytes;

 private:
  int word_;
};

// Writes `chunks` in turn as one answer under `word` on `s`, then the
// ending integer; stops at a failed write.
void sendChunks(VdStream& s, int word, const std::vector<const std::vector<char>*>& chunks);

// A queued one-step job "<host>.<number>" as the vdq benchmarks list it:
// owned by vdtest1 or vdtest2 in turn, of class short, long or small in
// turn, queued at a time of its own, its step in `state`.
Job* listedJob(int number, int state, const char* host = "node1");

// The step count that the summary line of a standard listing in the file
// `file` gives; -1 without one.
long listedSteps(const std::string& file);

// The test cluster the vdq benchmarks ask in: two machines, node1 a
// queue daemon's host, read as machine 1 by this process and, through
// VANDL_CONFIG and VANDL_HOSTNAME, by the vdq it starts. Null, with the
// reason printed under `program`'s name, without root, the test users or
// a cluster.
std::unique_ptr<vd_test::TestCluster> vdqBenchCluster(const char* program);

struct VdqRun {
  double seconds = 0;
  double cpu = 0;  // vdq's user and system time
  long peakKb = 0;
  bool ok = false;
};

class VdqLauncher {
 public:
  // Forks the launching process; make it before anything large. It runs
  // `program` (build/bin/vdq by default: another command of bin/ is timed
  // the same way); with a `uid` other than 0, as that user (and `gid`).
  explicit VdqLauncher(const std::string& program = VD_TEST_BIN_DIR "/vdq", uid_t uid = 0, gid_t gid = 0);
  ~VdqLauncher();
  VdqLauncher(const VdqLauncher&) = delete;
  VdqLauncher& operator=(const VdqLauncher&) = delete;

  // Runs the program with `args`, standard output to the file `out`,
  // and waits for it. VDQ_BENCH_WRAPPER (a program and its arguments,
  // split at blanks) runs the program under a profiler.
  VdqRun run(const std::vector<std::string>& args, const std::string& out);
  // The program's file name ("vdq"), as the reports name it.
  std::string name() const;

 private:
  std::string program_;
  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
};

// Runs the launcher's program `runs` times and prints one line: the
// median and worst wall time, the time per job of `jobs`, the program's
// median processor time and its peak; with `server` > 0, that process's processor time per run too (the
// daemon that answered).
void reportVdq(VdqLauncher& launcher, const char* what, int jobs, const std::vector<std::string>& args,
               const char* out, int runs, pid_t server = 0);

// Lists through vdq into `listing` every second, at most `seconds` times,
// until the listing counts `steps` steps. The last count.
long waitListed(VdqLauncher& launcher, long steps, const std::string& listing, int seconds = 120);

}  // namespace vd_bench

#endif

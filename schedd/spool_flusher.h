// SpoolFlusher: makes the files of many arrivals durable together, as the
// store's group commit does for records. An arrival hands it the files it
// received under their temporary names and waits; each pass of the one
// flusher thread starts the write-back of every file handed since the last
// pass, waits for each file's data (on a few threads at once, so that the
// file system commits many files' metadata together), renames each into
// place and syncs the spool directory once, then wakes its waiters. A crash therefore leaves a
// file either whole under its final name or under its temporary name,
// which the start-up clean-up removes; never a final name over missing
// data.
//
// The thread holds no lock of the daemon (not the configuration lock: an
// arrival waits for it while holding a share, and a writer queued behind
// that share must not stop the flusher). Waiters give the thread control
// up. Thread-safe.
#ifndef SCHEDD_SPOOL_FLUSHER_H
#define SCHEDD_SPOOL_FLUSHER_H

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class SpoolFlusher {
 public:
  struct Move {
    std::string temp;
    std::string final_name;
  };

  // `dir` is the spool directory whose entry list each pass syncs.
  explicit SpoolFlusher(std::string dir);
  // Ends the thread after the pass in progress; later flushes fail.
  ~SpoolFlusher();
  SpoolFlusher(const SpoolFlusher&) = delete;
  SpoolFlusher& operator=(const SpoolFlusher&) = delete;

  // Syncs the data of every temporary file of `moves`, renames each to its
  // final name and syncs the directory; returns once that is done. 0, or
  // the errno of the first failure (a file may then be under either name:
  // the caller removes both).
  int flush(const std::vector<Move>& moves);

  // Passes run so far (tests and the benchmark).
  long passes();

 private:
  struct Request {
    const std::vector<Move>* moves;
    int result = 0;
    bool done = false;
  };
  void run();
  void pass(std::vector<Request*>& batch);

  std::string dir_;
  std::mutex mu_;
  std::condition_variable wake_;
  std::condition_variable done_;
  std::deque<Request*> pending_;  // under mu_
  bool stopping_ = false;         // under mu_
  long passes_ = 0;               // under mu_
  std::thread thread_;
};

#endif

// JobNumbers: the job numbers GetJobid handed out and no arrival has used
// yet. A submitter may enter a job only under a number this daemon gave to
// the same proved peer (uid and host), with the host text it was given,
// and only once: a job's number is its queue key and names its spool
// files, so a chosen or repeated number could replace another job's files
// or store record. An unused number dies after its time-out (twice the
// stream time-out: the submitter sends the job right after the number).
// Thread-safe.
#ifndef SCHEDD_JOB_NUMBERS_H
#define SCHEDD_JOB_NUMBERS_H

#include <sys/types.h>

#include <chrono>
#include <map>
#include <mutex>
#include <string>

class JobNumbers {
 public:
  using Clock = std::chrono::steady_clock;

  // Remembers `number`, given to `uid` on `peerHost` with the host text
  // `host`, for `lifetime`. Numbers past their time are forgotten here.
  void handOut(int number, uid_t uid, const std::string& peerHost, const std::string& host,
               Clock::duration lifetime);
  // Uses `number` for a job from `uid` on `peerHost` that names the host
  // `host`. True when it was handed out to that peer with exactly that host
  // text and is still alive: it is forgotten then. False leaves it (a
  // refused claim does not cost the rightful submitter its number) and
  // says why in *why.
  bool claim(int number, uid_t uid, const std::string& peerHost, const std::string& host, std::string* why);
  // How many numbers wait for their job.
  int outstanding();

 private:
  struct Entry {
    uid_t uid;
    std::string peer_host;
    std::string host;
    Clock::time_point expires;
  };
  void expireLocked(Clock::time_point now);

  std::mutex mu_;
  std::map<int, Entry> entries_;  // under mu_
};

#endif

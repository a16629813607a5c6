/*
 * Turns the framed records of a history file into Job objects, handed out one by one by next() or
 * in chunks by walk(). Both start at offset_, get a record's bytes from the framing helpers, pass
 * them to decode(), and move offset_ past a record once it has decoded, so the two can be mixed on
 * one open file. Failures meet in stopAt() and undecodable(), whose torn_ and failed_ flags settle
 * the answer of later calls until open() resets them. highestJobNumber() is a client that runs
 * next() over a whole file.
 */
#include "vdapi/history/history_reader.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "vdapi/history/history_record.h"
#include "vdapi/log/debug_flags.h"
#include "vdapi/log/dprintf.h"
#include "vdapi/model/element.h"
#include "vdapi/model/job.h"
#include "vdapi/net/resolver.h"
#include "vdapi/model/route_scope.h"
#include "vdapi/model/route_word.h"
#include "vdapi/net/buffer_stream.h"
#include "vdapi/sync/for_each_index.h"

HistoryReader::~HistoryReader() { close(); }

void HistoryReader::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

int HistoryReader::open(const string& path) {
  close();
  path_ = path;
  offset_ = 0;
  records_ = 0;
  torn_ = false;
  failed_ = false;
  error_ = "";
  do {
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd_ < 0 && errno == EINTR);
  if (fd_ < 0) {
    error_ = string::format("Cannot open history file %s: %s", path.c_str(), strerror(errno));
    return -1;
  }
  return 0;
}

// Static and free of reader state, since walk() runs it on several threads at once. An element
// that decodes but is not a Job is freed here and gives null, the same answer as a failed decode.
Job* HistoryReader::decode(const char* bytes, size_t length) {
  VdBufferStream s(const_cast<char*>(bytes), static_cast<unsigned int>(length));
  s.setRouteWord(vd::kRouteHistory);
  s.decode();
  Element* e = nullptr;
  int ok;
  {
    vd::RouteScope::Enter none(nullptr);
    ok = Element::route_decode(s, e);
  }
  Job* j = ok ? dynamic_cast<Job*>(e) : nullptr;
  if (j == nullptr && ok) vd::freeElement(e);
  return j;
}

// offset_ still marks the start of the broken record here, so one that starts at 1000 in a file
// ending at 1006 is logged as 6 bytes. A plain end sets no flag, so a later next() looks at the
// same offset again and finds records appended since.
int HistoryReader::stopAt(vd::RecordRead what, off_t end, const string& why) {
  if (what == vd::RecordRead::kEnd) return 0;
  if (what == vd::RecordRead::kTorn) {
    torn_ = true;
    dprintfx(D_ALWAYS, "History file %s ends in a torn record at offset %lld (%lld bytes); the %d records before it are read.\n",
             path_.c_str(), static_cast<long long>(offset_), static_cast<long long>(end - offset_), records_);
    return 0;
  }
  failed_ = true;
  error_ = string::format("History file %s is not a job history file: %s", path_.c_str(), why.c_str());
  return -1;
}

int HistoryReader::undecodable(off_t offset, size_t length) {
  failed_ = true;
  error_ = string::format("History file %s: the record at offset %lld (%zu bytes) does not decode as a job",
                          path_.c_str(), static_cast<long long>(offset), length);
  return -1;
}

int HistoryReader::next(Job*& job) {
  job = nullptr;
  if (failed_) return -1;
  if (fd_ < 0) {
    error_ = string::format("History file %s is not open", path_.c_str());
    return -1;
  }
  if (torn_) return 0;
  off_t next = offset_;
  string why;
  vd::RecordRead r = vd::readHistoryRecord(fd_, offset_, &data_, &next, &why);
  if (r != vd::RecordRead::kWhole) return stopAt(r, next, why);
  Job* j = decode(data_.data(), data_.size());
  if (j == nullptr) return undecodable(offset_, data_.size());
  offset_ = next;
  ++records_;
  job = j;
  return 1;
}

namespace {

// One chunk of a walk: the records' bytes one after the other, where each
// starts in the file, and the jobs decoded from them.
struct WalkChunk {
  std::vector<char> bytes;
  std::vector<size_t> starts;  // into bytes; one more than the records
  std::vector<off_t> offsets;  // in the file
  std::vector<Job*> jobs;
  off_t end = 0;  // after its last whole record
  vd::RecordRead stop = vd::RecordRead::kWhole;  // why the chunk ended early
  off_t stop_end = 0;
  string why;
  size_t count() const { return offsets.size(); }
};

// Bounds the memory of a walk, which holds at most two chunks: the one being taken and the one
// being filled.
constexpr size_t kWalkRecords = 2048;

}  // namespace

int HistoryReader::walk(const std::function<void(Job*)>& take, int threads) {
  if (failed_) return -1;
  if (fd_ < 0) {
    error_ = string::format("History file %s is not open", path_.c_str());
    return -1;
  }
  if (torn_) return 0;
  vd::RecordWindow window(fd_);
  off_t at = offset_;
  // Finds and decodes the next chunk; runs beside the caller's take().
  auto fill = [&](WalkChunk& c) {
    // Record i lies between starts[i] and starts[i + 1]: lengths 10 and 20 give 0, 10, 30.
    c.starts.push_back(0);
    while (c.count() < kWalkRecords) {
      off_t next = at;
      // window, at and data_ pass from one fill to the next without a lock, which works because a
      // fill is joined before another begins.
      c.stop = window.read(at, &data_, &next, &c.why);
      if (c.stop != vd::RecordRead::kWhole) {
        c.stop_end = next;
        break;
      }
      c.offsets.push_back(at);
      c.bytes.insert(c.bytes.end(), data_.begin(), data_.end());
      c.starts.push_back(c.bytes.size());
      at = next;
    }
    c.end = at;
    c.jobs.assign(c.count(), nullptr);
    // Decoding waits until bytes has stopped growing, as an insert may move its storage. jobs
    // already has its full size, so each index writes its own slot.
    vd::forEachIndex(c.count(), [&c](size_t i) {
      c.jobs[i] = decode(c.bytes.data() + c.starts[i], c.starts[i + 1] - c.starts[i]);
    }, static_cast<size_t>(threads < 1 ? 1 : threads));
  };
  WalkChunk current;
  fill(current);
  for (;;) {
    // A chunk that filled up leaves stop at kWhole: 5,000 good records come as 2,048, 2,048 and
    // 904, the last stopping at kEnd.
    bool more = current.stop == vd::RecordRead::kWhole;
    WalkChunk following;
    std::thread ahead;
    if (more) ahead = std::thread([&] { fill(following); });
    int rc = 1;
    for (size_t i = 0; i < current.count(); ++i) {
      Job* job = current.jobs[i];
      if (rc == 1 && job == nullptr) {
        offset_ = current.offsets[i];
        rc = undecodable(offset_, current.starts[i + 1] - current.starts[i]);
      }
      if (rc != 1) {
        if (job) vd::freeElement(job);
        continue;
      }
      offset_ = i + 1 < current.count() ? current.offsets[i + 1] : current.end;
      ++records_;
      take(job);
    }
    // The thread writes to following and to locals of this call, so it must end before they are
    // read or go out of scope.
    if (ahead.joinable()) ahead.join();
    if (rc != 1) {
      for (Job* job : following.jobs) {
        if (job) vd::freeElement(job);
      }
      return rc;
    }
    if (!more) {
      offset_ = current.end;
      return stopAt(current.stop, current.stop_end, current.why);
    }
    current = std::move(following);
  }
}

int vd::highestJobNumber(const string& path, const char* host, string* why) {
  if (::access(path.c_str(), F_OK) != 0 && errno == ENOENT) return 0;
  HistoryReader reader;
  if (reader.open(path) != 0) {
    if (why) *why = reader.error();
    return -1;
  }
  int highest = 0;
  Job* job = nullptr;
  int rc;
  while ((rc = reader.next(job)) == 1) {
    // The job's id is "<queue daemon host>.<number>".
    const string& id = job->id();
    int dot = id.rfind('.');
    // For "a.b.12" the last dot splits the host "a.b" from 12. An id without a host part gives 0,
    // which never exceeds highest.
    int number = dot > 0 ? atoi(id.c_str() + dot + 1) : 0;
    if (number > highest && vd::nameCompare(id.substr(0, dot).c_str(), host) == 0) highest = number;
    vd::freeElement(job);
    job = nullptr;
  }
  // The maximum so far is not returned, as a higher number may lie beyond the failure.
  if (rc < 0) {
    if (why) *why = reader.error();
    return -1;
  }
  return highest;
}

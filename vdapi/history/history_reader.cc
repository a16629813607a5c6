#include "vdapi/history/history_reader.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "vdapi/history/history_record.h"
#include "vdapi/log/debug_flags.h"
#include "vdapi/log/dprintf.h"
#include "vdapi/model/element.h"
#include "vdapi/model/job.h"
#include "vdapi/model/route_scope.h"
#include "vdapi/model/route_word.h"
#include "vdapi/net/buffer_stream.h"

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
  switch (vd::readHistoryRecord(fd_, offset_, &data_, &next, &why)) {
    case vd::RecordRead::kEnd:
      return 0;
    case vd::RecordRead::kTorn:
      torn_ = true;
      dprintfx(D_ALWAYS, "History file %s ends in a torn record at offset %lld (%lld bytes); the %d records before it are read.\n",
               path_.c_str(), static_cast<long long>(offset_), static_cast<long long>(next - offset_), records_);
      return 0;
    case vd::RecordRead::kBad:
    case vd::RecordRead::kIoError:
      failed_ = true;
      error_ = string::format("History file %s is not a job history file: %s", path_.c_str(), why.c_str());
      return -1;
    case vd::RecordRead::kWhole:
      break;
  }
  VdBufferStream s(data_.data(), static_cast<unsigned int>(data_.size()));
  s.setRouteWord(vd::kRouteHistory);
  s.decode();
  Element* e = nullptr;
  int ok;
  {
    vd::RouteScope::Enter none(nullptr);
    ok = Element::route_decode(s, e);
  }
  Job* j = ok ? dynamic_cast<Job*>(e) : nullptr;
  if (j == nullptr) {
    if (ok) vd::freeElement(e);
    failed_ = true;
    error_ = string::format("History file %s: the record at offset %lld (%zu bytes) does not decode as a job",
                            path_.c_str(), static_cast<long long>(offset_), data_.size());
    return -1;
  }
  offset_ = next;
  ++records_;
  job = j;
  return 1;
}

// ProxyDriver: the queue daemon's side of the user proxy's record protocol,
// scripted, on a real vduserproxy child (docs/user-proxy.md): the library's
// record streams and PipedNetFile on the child's pipes, with every byte the
// child writes on standard output recorded, so that a test can hold a
// conversation byte for byte. The child inherits this process's
// environment (VANDL_CONFIG, USERPROXY_DEBUG), and its standard error is
// collected apart.
//
// One conversation per driver; used by one test thread.
#ifndef TESTS_SUPPORT_PROXY_DRIVER_H
#define TESTS_SUPPORT_PROXY_DRIVER_H

#include <sys/types.h>

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "vdapi/proc/process.h"

class FileDesc;
class VdStream;

namespace vd_test {

class ProxyDriver {
 public:
  // REQUIRES: the process manager exists (ProcessQueuedInterrupt::initStatics).
  ProxyDriver();
  // Kills a child still running and waits for it.
  ~ProxyDriver();
  ProxyDriver(const ProxyDriver&) = delete;
  ProxyDriver& operator=(const ProxyDriver&) = delete;

  // Starts `program` with `args` after argv[0] (the program's path). ""
  // or why not.
  std::string start(const std::string& program, const std::vector<std::string>& args);

  // The daemon's records, each one record:
  bool sendCredential(const std::string& user, uid_t uid, const std::string& group, gid_t gid);
  // The lists, in one record (each a Vector<string>, increment 5).
  bool sendLists(const std::vector<std::vector<std::string>>& lists);
  // A file's contents as one body (PipedNetFile::sendFile).
  bool sendBody(const std::string& path);
  bool sendInt(int value);

  // The child's records: readInt moves to the next record first (once
  // something was read), readString reads on in the same record.
  bool readInt(int* value);
  bool readString(std::string* text);
  // One body into the file at `path` (PipedNetFile::receiveFile).
  bool receiveBody(const std::string& path);

  // Closes the child's standard input.
  void closeInput();
  // Waits up to `seconds` for the child's end: its exit status, 128 +
  // signal for a signal, -1 on time-out.
  int wait(double seconds);
  void signal(int sig);
  pid_t pid() const { return child_.pid(); }

  // Everything the child wrote on standard output so far, and what it wrote
  // on standard error (complete after wait()).
  std::string fromChildBytes() const;
  std::string errText() const;

  VdStream& toChild() { return *to_; }
  VdStream& fromChild() { return *from_; }

 private:
  void tapOutput(int from, int to);
  void drainErrors(int from);

  Process child_;
  FileDesc* fds_[3] = {nullptr, nullptr, nullptr};
  FileDesc* tapped_ = nullptr;  // the reading end of the output's tap
  std::unique_ptr<VdStream> to_;
  std::unique_ptr<VdStream> from_;
  std::thread tap_;
  std::thread errors_;
  mutable std::mutex lock_;
  std::string out_bytes_;
  std::string err_text_;
  bool ended_ = false;
  int status_ = -1;
};

// The wire items of the records, for a byte-for-byte comparison: a record
// of `items` (one fragment, the last), an XDR int, string and hyper, and a
// whole file body of `content` in one chunk (the content below 64 KiB).
std::string wireRecord(const std::string& items);
std::string wireInt(int value);
std::string wireString(const std::string& text);
std::string wireHyper(long long value);
std::string wireBody(const std::string& content);

}  // namespace vd_test

#endif

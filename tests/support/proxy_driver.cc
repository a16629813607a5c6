/*
 * Runs a program as a child and talks to it over pipes: to_ encodes records for its input and
 * from_ decodes its output. Between the child and from_ sits the tap thread, which keeps a copy of
 * the raw bytes, so a test can compare them with what the wire functions build; a second thread
 * collects the error output. Both threads append under lock_. start() has to succeed before
 * anything is sent or read, and wait() joins the threads once the child has ended.
 */
#include "tests/support/proxy_driver.h"

#include <fcntl.h>
#include <rpc/xdr.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "common/vector.h"
#include "vdapi/log/vd_error.h"
#include "vdapi/model/credential.h"
#include "vdapi/net/file_desc.h"
#include "vdapi/net/vd_stream.h"
#include "vdapi/transfer/piped_net_file.h"

namespace vd_test {

namespace {

// Generous: the machine may be loaded by other test programs.
constexpr int kStreamSeconds = 120;

}  // namespace

// A child that went away must fail a write, not end the test program.
ProxyDriver::ProxyDriver() { ::signal(SIGPIPE, SIG_IGN); }

// The order matters: the child is killed first, so that its pipe ends close, and the streams go
// before the descriptors they were built on.
ProxyDriver::~ProxyDriver() {
  if (child_.running()) {
    child_.kill(SIGKILL);
    child_.wait(60000);
  }
  to_.reset();
  from_.reset();
  for (FileDesc*& f : fds_) {
    delete f;
    f = nullptr;
  }
  // The tap may wait to hand on bytes no one reads any more.
  delete tapped_;
  tapped_ = nullptr;
  // With the read end gone the tap's write fails instead of blocking (SIGPIPE is ignored), so the
  // join can return.
  if (tap_.joinable()) tap_.join();
  if (errors_.joinable()) errors_.join();
}

std::string ProxyDriver::start(const std::string& program, const std::vector<std::string>& args) {
  std::vector<std::string> words = {program};
  words.insert(words.end(), args.begin(), args.end());
  // argv points into the strings of words, so words must not change from here until the child is
  // started.
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  if (child_.open(nullptr, fds_, program.c_str(), argv.data()) != 0) return std::string("open: ") + strerror(errno);
  int tap[2];
  // Close-on-exec keeps the write end out of programs started later; one holding it open would
  // keep from_ from seeing the end of the output.
  if (pipe2(tap, O_CLOEXEC) != 0) return std::string("pipe: ") + strerror(errno);
  tapped_ = new FileDesc(tap[0]);
  // release() hands the bare descriptor to the thread, which closes it; the emptied FileDesc can
  // then be deleted.
  int out = fds_[1]->release();
  delete fds_[1];
  fds_[1] = nullptr;
  tap_ = std::thread(&ProxyDriver::tapOutput, this, out, tap[1]);
  int err = fds_[2]->release();
  delete fds_[2];
  fds_[2] = nullptr;
  errors_ = std::thread(&ProxyDriver::drainErrors, this, err);
  to_ = std::make_unique<VdStream>(fds_[0]);
  from_ = std::make_unique<VdStream>(tapped_);
  to_->setTimeout(kStreamSeconds);
  from_->setTimeout(kStreamSeconds);
  to_->setPeerVersion(121);
  from_->setPeerVersion(121);
  from_->decode();
  return "";
}

void ProxyDriver::tapOutput(int from, int to) {
  char buffer[65536];
  for (;;) {
    ssize_t got = ::read(from, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    {
      // The copy is made before the bytes are handed on, so whatever from_ has read is already in
      // fromChildBytes(). The lock is dropped before the write, which may block.
      std::lock_guard<std::mutex> g(lock_);
      out_bytes_.append(buffer, static_cast<size_t>(got));
    }
    ssize_t at = 0;
    while (at < got) {
      ssize_t put = ::write(to, buffer + at, static_cast<size_t>(got - at));
      if (put < 0 && errno == EINTR) continue;
      // Ends the handing on of this buffer only; the outer loop keeps reading, so the child
      // doesn't block on a full pipe and the copy stays complete.
      if (put <= 0) break;
      at += put;
    }
  }
  ::close(from);
  ::close(to);
}

// Reads all along, since a child that filled the error pipe would otherwise stop.
void ProxyDriver::drainErrors(int from) {
  char buffer[4096];
  for (;;) {
    ssize_t got = ::read(from, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    std::lock_guard<std::mutex> g(lock_);
    err_text_.append(buffer, static_cast<size_t>(got));
  }
  ::close(from);
}

bool ProxyDriver::sendCredential(const std::string& user, uid_t uid, const std::string& group, gid_t gid) {
  Credential* cred = new Credential();
  cred->setIdentity(user.c_str(), uid, group.c_str(), gid);
  to_->encode();
  Element* e = cred;
  bool ok = to_->route(e) && to_->endofrecord(1);
  delete cred;
  return ok;
}

// All lists go into one record, which is closed after the last of them.
bool ProxyDriver::sendLists(const std::vector<std::vector<std::string>>& lists) {
  to_->encode();
  for (const std::vector<std::string>& names : lists) {
    Vector<string> v(0, 5);
    for (const std::string& n : names) v.insert(string(n.c_str()));
    if (!v.route(*to_)) return false;
  }
  return to_->endofrecord(1);
}

bool ProxyDriver::sendBody(const std::string& path) {
  FileDesc* file = FileDesc::open(path.c_str(), O_RDONLY);
  if (!file) return false;
  bool ok = true;
  {
    // The inner block ends body before the file it works on is deleted.
    PipedNetFile body(string(path.c_str()), file, nullptr, from_.get(), to_.get());
    try {
      body.sendFile();
    } catch (VdError* e) {
      delete e;
      ok = false;
    }
  }
  delete file;
  return ok;
}

bool ProxyDriver::sendInt(int value) {
  to_->encode();
  return xdr_int(to_->xdrs(), &value) && to_->endofrecord(1);
}

bool ProxyDriver::readInt(int* value) {
  from_->decode();
  return from_->moveToNextRecord() && xdr_int(from_->xdrs(), value);
}

// Unlike readInt, makes no move to the next record itself, so a string behind an int in one record
// is read by readInt, then readString.
bool ProxyDriver::readString(std::string* text) {
  string s;
  from_->decode();
  if (!from_->route(s)) return false;
  *text = s.c_str();
  return true;
}

bool ProxyDriver::receiveBody(const std::string& path) {
  // The target is created or emptied before any data arrives, so a failed transfer still loses its
  // earlier content.
  FileDesc* file = FileDesc::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (!file) return false;
  bool ok = true;
  from_->decode();
  from_->moveToNextRecord();
  {
    PipedNetFile body(string(path.c_str()), file, nullptr, from_.get(), to_.get());
    try {
      body.receiveFile();
    } catch (VdError* e) {
      delete e;
      ok = false;
    }
  }
  delete file;
  return ok;
}

// Gives the child end of file on its input. sendCredential, sendLists and sendInt use to_
// unchecked, so they must come before this.
void ProxyDriver::closeInput() {
  to_.reset();
  delete fds_[0];
  fds_[0] = nullptr;
}

// Gives -1 when the child hasn't ended in time, and may then be called again. Exit code 3 gives 3,
// and death by SIGKILL gives 128 + 9 = 137; the result is kept for later calls. Joining the
// threads makes both collected texts complete.
int ProxyDriver::wait(double seconds) {
  if (!ended_) {
    if (child_.wait(static_cast<int>(seconds * 1000)) != 0) return -1;
    ended_ = true;
    int s = child_.waitStatus();
    status_ = WIFEXITED(s) ? WEXITSTATUS(s) : WIFSIGNALED(s) ? 128 + WTERMSIG(s) : -1;
    if (tap_.joinable()) tap_.join();
    if (errors_.joinable()) errors_.join();
  }
  return status_;
}

void ProxyDriver::signal(int sig) { child_.kill(sig); }

std::string ProxyDriver::fromChildBytes() const {
  std::lock_guard<std::mutex> g(lock_);
  return out_bytes_;
}

std::string ProxyDriver::errText() const {
  std::lock_guard<std::mutex> g(lock_);
  return err_text_;
}

// XDR's big-endian form: 258 becomes 00 00 01 02. The unsigned copy makes negative values work
// too, -1 being four FF bytes.
std::string wireInt(int value) {
  unsigned u = static_cast<unsigned>(value);
  std::string out(4, '\0');
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>((u >> (24 - 8 * i)) & 0xFF);
  return out;
}

std::string wireHyper(long long value) {
  unsigned long long u = static_cast<unsigned long long>(value);
  return wireInt(static_cast<int>(u >> 32)) + wireInt(static_cast<int>(u & 0xFFFFFFFFu));
}

// Length, text, then zeros up to a multiple of four: "hello" takes 4 + 5 + 3 = 12 bytes. The outer
// % 4 keeps a text of 4 bytes from getting 4 more.
std::string wireString(const std::string& text) {
  std::string out = wireInt(static_cast<int>(text.size())) + text;
  out.append((4 - text.size() % 4) % 4, '\0');
  return out;
}

// The top bit marks the record's last fragment and the other 31 hold its length: 8 bytes of items
// start with 80 00 00 08.
std::string wireRecord(const std::string& items) {
  return wireInt(static_cast<int>(0x80000000u | static_cast<unsigned>(items.size()))) + items;
}

// "abc" gives 8 bytes of size, 8 of string and 4 of closing zero, so the mark says 20. Empty
// content has no string at all, just the size and the zero.
std::string wireBody(const std::string& content) {
  std::string items = wireHyper(static_cast<long long>(content.size()));
  if (!content.empty()) items += wireString(content);
  return wireRecord(items + wireInt(0));
}

}  // namespace vd_test

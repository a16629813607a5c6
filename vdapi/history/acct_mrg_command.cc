#include "vdapi/history/acct_mrg_command.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "vdapi/base/users.h"
#include "vdapi/config/admin_users.h"
#include "vdapi/config/configuration.h"
#include "vdapi/log/debug_flags.h"
#include "vdapi/log/dprintf.h"
#include "vdapi/net/command_codes.h"
#include "vdapi/net/file_desc.h"
#include "vdapi/net/vd_stream.h"
#include "vdapi/transfer/net_file.h"

namespace {

// A peer of `version` sends and expects what GetHistory carries there.
bool sendsKind(int version) { return version == vd::kVersionUnknown || version > 89; }
bool expectsAck(int version) {
  return version == vd::kVersionUnknown || (version >= 7 && version <= 69) || version >= 71;
}

}  // namespace

AcctMrgCommand::Connector AcctMrgCommand::connector;

AcctMrgCommand::AcctMrgCommand(const string& program, bool reservation)
    : program_(program), reservation_(reservation), directory_(param("GLOBAL_HISTORY")) {}

int AcctMrgCommand::verifyConfig() {
  if (!vd::currentConfig()) return -1;
  if (param("VANDL_ADMIN").length() == 0) return -2;
  // Root is an administrator, as vdctl and the daemons count it.
  if (getuid() == 0) return 0;
  struct passwd pw;
  char* buf = nullptr;
  int found = getpwuid_vd(geteuid(), &pw, &buf, 1024);
  int admin = found == 0 && user_is_vd_administrator(pw.pw_name);
  free(buf);
  if (admin) return 0;
  return vd::securityMechanism() == vd::SecurityMechanism::kNone ? -3 : -4;
}

void AcctMrgCommand::buildFileName(time_t now) {
  struct tm t;
  localtime_r(&now, &t);
  string stamp = string::format("%04d%02d%02d%02d%02d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour,
                                t.tm_min);
  file_name_ = directory_;
  if (file_name_.length() > 0 && file_name_.c_str()[file_name_.length() - 1] != '/') file_name_ += "/";
  file_name_ += reservation_ ? "reservation_globalhist." : "globalhist.";
  file_name_ += stamp;
}

void AcctMrgCommand::sendTransaction(int daemon, const string& host) {
  bytes_ = 0;
  std::unique_ptr<VdStream> s(connector ? connector(daemon, host, vd::kCmdGetHistory) : nullptr);
  if (!s) {
    status_ = kNoConnection;
    return;
  }
  receiveHistory(*s);
}

int AcctMrgCommand::receiveHistory(VdStream& s) {
  bytes_ = 0;
  int version = s.peerVersion();
  if (sendsKind(version)) {
    s.encode();
    int kind = reservation_ ? 1 : 0;
    if (!xdr_int(s.xdrs(), &kind) || !s.endofrecord(1)) return status_ = kNotSent;
  }
  s.decode();
  int answer = 0;
  if (!s.skiprecord() || !xdr_int(s.xdrs(), &answer)) return status_ = kReceiveError;
  if (answer == -3) return status_ = kRefused;
  if (answer == -2) return status_ = kNoHistory;
  if (answer == -1 || answer == 0) return status_ = kEmpty;
  if (answer < 0) return status_ = kReceiveError;
  // Room for the whole transfer, or none of it is taken: the daemon keeps
  // its file when no acknowledgement comes.
  struct statvfs fs;
  string dir = directory_.length() > 0 ? directory_ : string(".");
  if (::statvfs(dir.c_str(), &fs) == 0 &&
      static_cast<unsigned long long>(fs.f_bavail) * fs.f_frsize < static_cast<unsigned long long>(answer)) {
    return status_ = kNoSpace;
  }
  int got = appendBytes(s, answer);
  // No acknowledgement after a failure: the stream may be broken, and a
  // transfer left unconfirmed leaves the daemon's file as it is.
  if (got != kTransferred) return status_ = got;
  bytes_ = answer;
  if (expectsAck(version)) {
    s.encode();
    int yes = 1;
    if (!xdr_int(s.xdrs(), &yes) || !s.endofrecord(1)) {
      // The bytes are kept here; the daemon keeps its copy too and sends it
      // again next time: a record may be merged twice, never lost.
      dprintfx(D_ALWAYS | D_NOHEADER, "%s: the acknowledgement of the history transfer could not be sent.\n",
               program_.c_str());
    }
  }
  return status_ = kTransferred;
}

int AcctMrgCommand::appendBytes(VdStream& s, long size) {
  std::unique_ptr<FileDesc> out(FileDesc::open(file_name_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0660));
  if (!out) {
    dprintfx(D_ALWAYS | D_NOHEADER, "%s: cannot open %s: %s\n", program_.c_str(), file_name_.c_str(),
             strerror(errno));
    return kReceiveError;
  }
  struct stat st;
  off_t start = ::fstat(out->fd(), &st) == 0 ? st.st_size : 0;
  // The file follows the size as one file body; the receiver syncs it.
  NetFile body(file_name_, out.get(), &s);
  bool ok = body.receive() == size;
  if (!ok) {
    dprintfx(D_ALWAYS | D_NOHEADER, "%s: the history for %s did not arrive whole: %s\n", program_.c_str(),
             file_name_.c_str(), strerror(errno));
    if (::ftruncate(out->fd(), start) == 0) out->sync();
    return kReceiveError;
  }
  if (out->close() != 0) return kReceiveError;
  return kTransferred;
}

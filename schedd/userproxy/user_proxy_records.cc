// The user proxy's conversation with the queue daemon: the start flag,
// the mode's work, the acknowledgement and the exit status (the record
// sequences are in docs/user-proxy.md).
#include <rpc/xdr.h>

#include "schedd/userproxy/vd_user_proxy.h"
#include "vdapi/log/debug_flags.h"
#include "vdapi/log/dprintf.h"
#include "vdapi/net/vd_stream.h"

namespace {
constexpr unsigned long long kFailure = D_MUSTER | D_FULLDEBUG;
}  // namespace

// The int and the end of record go out as one record. If either step fails, output_lost_ is set as
// well, which makes startThreads skip the acknowledgement.
bool VdUserProxy::writeFlag(int value) {
  out_->encode();
  if (xdr_int(out_->xdrs(), &value) && out_->endofrecord(1)) return true;
  status_word_ = 0;
  output_lost_ = true;
  return false;
}

// A failed read clears status_word_ but leaves output_lost_ as it was, so the acknowledgement can
// still carry the reason to the daemon.
bool VdUserProxy::readList(Vector<string>& list) {
  in_->decode();
  if (list.route(*in_)) return true;
  status_word_ = 0;
  return false;
}

void VdUserProxy::startThreads() {
  const char* program = program_name_.c_str();
  string message;
  if (mode_ & kFirstProcess) {
    becomeUser(message);
    // Only a failure comes back: the refusal goes to the daemon, then the
    // process ends.
    dprintfx(D_ALWAYS, "(MUSTER) %s: %s", program, message.c_str());
    // writeFlag would end the record after the int. Here the 0 and the message must share one
    // record, so the steps are written out.
    int flag = 0;
    out_->encode();
    if (!xdr_int(out_->xdrs(), &flag) || !out_->route(message) || !out_->endofrecord(1)) {
      dprintfx(kFailure, "%s: Unable to send not-ready-to-read flag to Schedd.\n", program);
    }
    exit(kExitNotUser);
    // exit comes back when the process is already exiting; the return then keeps the first process
    // out of the conversation below.
    return;
  }

  dprintfx(D_MUSTER, "(MUSTER) %s: Writing ready flag to Schedd.\n", program);
  if (!writeFlag(1)) {
    dprintfx(kFailure, "%s: Unable to send ready-to-read flag to Schedd.\n", program);
    exit(kExitNoStartFlag);
    return;
  }
  int status = kExitDone;
  if (mode_ & kParse) {
    dprintfx(D_MUSTER, "(MUSTER) %s: Calling parseUsersJCF.\n", program);
    // Success falls through, so parse combined with write goes on to the file lists. On failure
    // parseUsersJCF has already tried to send its own flag, so no acknowledgement follows; the
    // exit status keeps eight bits, so -2 is seen as 254.
    int rc = parseUsersJCF(message);
    if (rc != 0) {
      dprintfx(D_MUSTER, "(MUSTER) %s: parseUsersJCF failed, rc = %d.\n", program, rc);
      exit(rc);
      return;
    }
  }
  if (mode_ & (kRead | kWrite | kDelete)) {
    dprintfx(D_MUSTER, "Calling getFileLists\n");
    int ack;
    // Both bits are tested before either alone: -rw sets the two, and a lone read test placed
    // first would send the files down the pipe instead of copying them.
    if (!getFileLists(message)) {
      ack = 0;
      status = kExitNoLists;
    } else if ((mode_ & kRead) && (mode_ & kWrite)) {
      ack = localFileCopy(message);
      if (ack <= 0) status = kExitCopy;
    } else if (mode_ & kRead) {
      ack = writeFilesToPipe(message);
      if (ack <= 0) status = kExitSend;
    } else if (mode_ & kWrite) {
      ack = readFilesFromPipe(message);
      if (ack <= 0) status = kExitReceive;
    } else {
      ack = deleteFiles(message);
      if (ack <= 0) status = kExitDelete;
    }
    // A body that broke the output stream off leaves nothing to write on.
    if (!output_lost_) sendAck(ack, message);
  }
  dprintfx(D_MUSTER, "Calling exit\n");
  exit(status);
}

void VdUserProxy::sendAck(int ack, string& message) {
  const char* program = program_name_.c_str();
  dprintfx(D_MUSTER, "Sending acknowledgement(%d).\n", ack);
  out_->encode();
  bool ok = xdr_int(out_->xdrs(), &ack);
  // Only ack 0 puts the text in the record. With -1, or when a 0 could not be encoded, the text
  // goes to the log instead.
  if (ack == 0 && ok) {
    dprintfx(D_MUSTER, "Sending acknowledgement message (%s).\n", message.c_str());
    ok = out_->route(message);
  } else if (ack == 0 || ack == -1) {
    dprintfx(D_MUSTER, "%s", message.c_str());
  }
  if (!ok || !out_->endofrecord(1)) {
    status_word_ = 0;
    output_lost_ = true;
    dprintfx(kFailure, "%s: Unable to send acknowledgement to Schedd.\n", program);
  }
}

// The lists share one record and are read in the order read, write, delete. The first failure
// clears status_word_, which skips the lists after it.
int VdUserProxy::getFileLists(string& message) {
  status_word_ = 1;
  in_->decode();
  // The list record follows whatever the daemon sent last.
  if (!in_->moveToNextRecord()) status_word_ = 0;
  if (status_word_ && (mode_ & kRead)) {
    dprintfx(D_MUSTER, "Reading names of files to read.\n");
    readList(files_to_read_);
  }
  if (status_word_ && (mode_ & kWrite)) {
    dprintfx(D_MUSTER, "%s: Reading names of files to write.\n", program_name_.c_str());
    readList(files_to_write_);
  }
  if (status_word_ && (mode_ & kDelete)) {
    dprintfx(D_MUSTER, "Reading names of files to delete.\n");
    readList(files_to_delete_);
  }
  if (status_word_) return 1;
  string text;
  dprintfToBuf(text, D_NOHEADER | D_NLS, 56, 38, "%s3867-863 Cannot read vector of filenames from the Schedd.\n",
               (program_name_ + ": ").c_str());
  message += text;
  dprintfx(kFailure, "(MUSTER) %s: %s", program_name_.c_str(), text.c_str());
  return 0;
}

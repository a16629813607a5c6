// The second process's file work as the owner: local copies (-rw),
// deletions (-d), and file bodies to (-r) and from (-w) the daemon.
#include <fcntl.h>
#include <rpc/xdr.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "schedd/userproxy/proxy_temporaries.h"
#include "schedd/userproxy/vd_user_proxy.h"
#include "vdapi/log/debug_flags.h"
#include "vdapi/log/dprintf.h"
#include "vdapi/log/vd_error.h"
#include "vdapi/net/file_desc.h"
#include "vdapi/net/vd_stream.h"
#include "vdapi/transfer/piped_net_file.h"

namespace {

constexpr unsigned long long kFailure = D_MUSTER | D_FULLDEBUG;
constexpr unsigned long long kErrorText = D_ALWAYS | D_NOHEADER;
constexpr size_t kBlock = 4096;

// The errno text, thread-safe, in a 128-byte buffer.
struct ErrText {
  // The strerror_r used here returns a pointer that may lead to a constant string and leave buffer
  // untouched, so callers read text and not buffer. text may also point into buffer, so it is good
  // only while this object lives and a copy of the object must not outlive it.
  explicit ErrText(int err) { text = strerror_r(err, buffer, sizeof buffer); }
  char buffer[128];
  const char* text;
};

// The mode a copy gets: the source's permission and set-id bits, never the
// sticky bit. A file that others may write never carries a set-id bit:
// anyone could put a program into it that runs as its owner.
mode_t copyMode(int source) {
  // Judged by descriptor, so a rename of the path meanwhile changes nothing. Source mode 04755
  // stays 04755, since 0755 & 022 is 0; 04775 has the group write bit and comes out as 0775; 01777
  // loses the sticky bit and becomes 0777. If fstat fails, the copy is private to its owner, 0600.
  struct stat st;
  if (fstat(source, &st) != 0) return 0600;
  mode_t mode = st.st_mode & 06777;
  if ((mode & 06000) && (mode & 022)) mode &= ~static_cast<mode_t>(06000);
  return mode;
}

}  // namespace

// Copies into a temporary in the destination's folder and renames it only once contents and mode
// are complete, so a failure before the rename leaves an existing destination untouched. Failures
// are thrown as a VdError pointer, which the catcher must delete; localFileCopy does so.
void VdUserProxy::directCopy(const string& source, const string& destination) {
  const char* program = program_name_.c_str();
  const char* src = source.c_str();
  const char* dst = destination.c_str();
  dprintfx(D_MUSTER, "%s: Copying source file, %s, to destination file, %s.\n", program, src, dst);
  int in = ::open(src, O_RDONLY | O_CLOEXEC);
  if (in < 0) {
    int err = errno;
    ErrText why(err);
    throw new VdError(1, kErrorText, "%1$s is unable to open input file %2$s, errno = %3$ld (%4$s).\n", program, src,
                      static_cast<long>(err), why.text);
  }
  // The mode comes from the opened file: what is copied is what was judged.
  mode_t mode = copyMode(in);
  std::string temp;
  // A write by the owner clears a set-id bit: the bits go on at the end,
  // so no half-written copy ever carries one.
  int out = proxy::createTemporary(proxy::kCurrentTemp, proxy::folderOf(dst), "", mode & 0777, &temp);
  if (out < 0) {
    // errno is saved before close, which may overwrite it.
    int err = errno;
    ::close(in);
    ErrText why(err);
    throw new VdError(1, kErrorText,
                      "%1$s is unable to open output file %2$s (temporary for %3$s), errno = %4$ld (%5$s).\n", program,
                      temp.c_str(), dst, static_cast<long>(err), why.text);
  }
  dprintfx(D_MUSTER, "%s: Created temporary file, %s, for initial output.\n", program, temp.c_str());
  // From here on an error is kept rather than thrown, so that both descriptors are closed and the
  // temporary is removed on the one way out below.
  VdError* error = nullptr;
  lseek(in, 0, SEEK_SET);
  char block[kBlock];
  for (;;) {
    ssize_t got = ::read(in, block, sizeof block);
    // A read interrupted by a signal has taken nothing and is simply repeated.
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      int err = errno;
      ErrText why(err);
      error = new VdError(1, kErrorText, "%1$s encountered an error trying to read file %2$s, rc = %3$d, errno = %4$ld (%5$s).\n",
                          program, src, static_cast<int>(got), static_cast<long>(err), why.text);
      break;
    }
    if (got == 0) break;
    ssize_t put = ::write(out, block, static_cast<size_t>(got));
    // A short write counts as a failure too. It sets no errno, so ENOSPC stands in: with got 4096
    // and put 1000 the message gives rc = 1000 and the text for a full device.
    if (put != got) {
      int err = put < 0 ? errno : ENOSPC;
      ErrText why(err);
      error = new VdError(1, D_NOHEADER | D_FULLDEBUG | D_MUSTER,
                          "%1$s encountered an error trying to write file %2$s (temporary for %3$s), rc = %4$d, errno = "
                          "%5$ld (%6$s).\n",
                          program, temp.c_str(), dst, static_cast<int>(put), static_cast<long>(err), why.text);
      break;
    }
  }
  // This must follow the last write and come before the rename, so that the destination name never
  // shows a file with a provisional mode. Unlike the mode given at creation, fchmod is not cut
  // down by the umask.
  if (!error && fchmod(out, mode) != 0) {
    int err = errno;
    ErrText why(err);
    error = new VdError(1, kErrorText, "%1$s cannot set mode %2$o on %3$s (temporary for %4$s): %5$s.\n", program,
                        static_cast<unsigned>(mode), temp.c_str(), dst, why.text);
  }
  if (!error) {
    dprintfx(D_MUSTER, "%s: Renaming temporary file, %s, to destination file, %s.\n", program, temp.c_str(), dst);
    if (proxy::renameTemporary(proxy::kCurrentTemp, dst) != 0) {
      error = new VdError(1, kErrorText, "%1$s cannot rename %2$s to %3$s. errno = %4$d.\n", program, temp.c_str(), dst,
                          errno);
    }
  }
  ::close(in);
  ::close(out);
  if (error) {
    proxy::removeTemporary(proxy::kCurrentTemp);
    throw error;
  }
}

// Source i goes to destination i, so unequal counts are refused before anything is touched.
// Returns 1 on success, also for two empty lists, and 0 on failure with the reason handed to
// message.
int VdUserProxy::localFileCopy(string& message) {
  int sources = files_to_read_.size();
  int destinations = files_to_write_.size();
  if (sources != destinations) {
    string text;
    dprintfToBuf(text, D_NOHEADER | D_NLS, 56, 39,
                 "%s3867-864 The number of source files %d does not match the number of destination files %d.\n", "",
                 sources, destinations);
    message += text;
    dprintfx(kFailure, "%s", text.c_str());
    return 0;
  }
  // The copy stops at the first failure, and what this run put in place
  // before it goes again: a refused copy leaves every destination as it
  // was, apart from the copies this run made. A destination it did not
  // write (the failed pair's, those after it) is the owner's own file.
  std::vector<int> placed;
  bool failed = false;
  for (int i = 0; i < sources && !failed; ++i) {
    string& from = files_to_read_[i];
    string& to = files_to_write_[i];
    // A pair with the same path text needs no copy. It also stays out of placed, so that the
    // clean-up after a later failure does not unlink the source itself.
    if (strcmp(from.c_str(), to.c_str()) == 0) continue;
    try {
      directCopy(from, to);
      placed.push_back(i);
    } catch (VdError* e) {
      e->explain(message);
      dprintfx(kFailure, "%s", e->text());
      delete e;
      failed = true;
    }
  }
  if (!failed) return 1;
  // If the third of three pairs fails, placed holds 0 and 1, less any pair skipped above, and only
  // those destinations are unlinked.
  for (int i : placed) unlink(files_to_write_[i].c_str());
  return 0;
}

// Unlike the copy, a failure does not stop the loop: each name is tried, each failure adds its own
// line to message, and one failure is enough to make the result 0.
int VdUserProxy::deleteFiles(string& message) {
  int result = 1;
  for (int i = 0; i < files_to_delete_.size(); ++i) {
    const char* name = files_to_delete_[i].c_str();
    if (unlink(name) == 0) continue;
    int err = errno;
    ErrText why(err);
    string text;
    dprintfToBuf(text, D_NOHEADER | D_NLS, 56, 40, "%s3867-865 The unlink of file %s failed, errno=%d [%s].\n", "",
                 name, err, why.text);
    message += text;
    dprintfx(kFailure, "%s", text.c_str());
    result = 0;
  }
  return result;
}

// For each file the order is fixed: the ready flag goes out, the receiver's answer comes in, then
// the body is sent. The result is 1 when all went well, 0 after a hard failure, and -1 after a
// soft error or a refusal by the receiver; the loop ends at the first value that is not 1.
int VdUserProxy::writeFilesToPipe(string& message) {
  const char* program = program_name_.c_str();
  string prefix = program_name_ + ": ";
  int result = 1;
  for (int i = 0; i < files_to_read_.size() && result > 0; ++i) {
    const char* name = files_to_read_[i].c_str();
    int ready = 1;
    FileDesc* file = FileDesc::open(name, O_RDONLY);
    if (!file) {
      int err = errno;
      ErrText why(err);
      string text;
      dprintfToBuf(text, D_NOHEADER | D_NLS, 56, 43, "%s3867-868 Cannot open the input file %s, errno = %ld (%s).\n",
                   prefix.c_str(), name, static_cast<long>(err), why.text);
      message += text;
      // The flag is still sent below, as 0, so the other side learns that no body follows for this
      // file.
      ready = 0;
      result = 0;
    }
    dprintfx(D_MUSTER, "Step 1: Writing ready to send flag to Schedd for file %s.\n", name);
    if (!writeFlag(ready)) {
      dprintfx(kFailure, "%s: Unable to send ready to send flag to Schedd for file %s.\n", program, name);
      result = 0;
    } else if (ready == 1 && !receiverReady(name, message, &result)) {
      // Nothing of the file is read.
    } else if (ready == 1) {
      dprintfx(D_MUSTER, "%s: Step 3: Writing file %s.\n", program, name);
      in_->moveToNextRecord();
      PipedNetFile body(files_to_read_[i], file, nullptr, in_, out_);
      try {
        body.sendFile();
      } catch (VdError* e) {
        e->explain(message);
        dprintfx(kFailure, "%s", e->text());
        // Both values end the loop; the difference only tells the caller whether the error was
        // soft.
        result = e->isSoft() ? -1 : 0;
        // Records that the output stream is gone; readFilesFromPipe checks this before it sends an
        // acknowledgement.
        if (body.droppedStream(out_)) output_lost_ = true;
        delete e;
      }
    }
    delete file;
  }
  return result;
}

// Returns true only for the answer 1. An unreadable answer sets result to 0 and adds to message;
// any other answer sets it to -1 and leaves message alone.
bool VdUserProxy::receiverReady(const char* name, string& message, int* result) {
  const char* program = program_name_.c_str();
  int answer = 0;
  in_->decode();
  if (!in_->moveToNextRecord() || !xdr_int(in_->xdrs(), &answer)) {
    status_word_ = 0;
    *result = 0;
    string text;
    dprintfToBuf(text, kErrorText, "%s: The Schedd did not say whether file %s can be received.\n", program, name);
    message += text;
    dprintfx(kFailure, "%s", text.c_str());
    return false;
  }
  if (answer == 1) return true;
  // The receiver refused it: its side has the reason.
  dprintfx(kFailure, "%s: The receiver is not ready for file %s; no further file is sent.\n", program, name);
  *result = -1;
  return false;
}

// For each file a temporary is opened first, then the ready flag goes out, the body comes in, the
// temporary is renamed to its target and an acknowledgement is sent. The target name therefore
// appears only after receiveFile has returned without an error. Results are as in
// writeFilesToPipe.
int VdUserProxy::readFilesFromPipe(string& message) {
  const char* program = program_name_.c_str();
  string prefix = program_name_ + ": ";
  // atexit runs a function once per registration, so the flag keeps a repeated call from
  // registering the hook twice.
  if (!exit_hook_) {
    atexit(atExit);
    exit_hook_ = true;
  }
  int result = 1;
  int acknowledged = 1;
  for (int i = 0; i < files_to_write_.size() && result > 0; ++i) {
    const char* name = files_to_write_[i].c_str();
    int ready = 1;
    std::string temp;
    FileDesc* file = nullptr;
    int fd = proxy::createTemporary(proxy::kCurrentTemp, proxy::folderOf(name), "", 0700, &temp);
    if (fd < 0) {
      int err = errno;
      ErrText why(err);
      string text;
      dprintfToBuf(text, D_NOHEADER | D_NLS, 56, 41,
                   "%s3867-866 Cannot open output file %s (temporary for %s), errno = %ld (%s).\n", prefix.c_str(),
                   temp.c_str(), name, static_cast<long>(err), why.text);
      message += text;
      ready = 0;
      result = 0;
    } else {
      file = new FileDesc(fd);
      dprintfx(D_MUSTER, "%s: Writing file %s.\n", program, name);
      in_->moveToNextRecord();
    }
    dprintfx(D_MUSTER, "Step2: Writing ready to receive flag to Schedd for file %s.\n", name);
    if (!writeFlag(ready)) {
      dprintfx(kFailure, "%s: Unable to send ready to receive flag to Schedd for file %s.\n", program, name);
      result = 0;
    }
    if (ready == 1 && result > 0) {
      PipedNetFile body(files_to_write_[i], file, nullptr, in_, out_);
      try {
        body.receiveFile();
        // Reached only if receiveFile did not throw, so a body broken off halfway is never put in
        // place.
        if (proxy::renameTemporary(proxy::kCurrentTemp, name) != 0) {
          int err = errno;
          ErrText why(err);
          string text;
          dprintfToBuf(text, kErrorText, "%1$s cannot rename %2$s to %3$s. errno = %4$d. (%5$s).\n", program,
                       temp.c_str(), name, err, why.text);
          message += text;
          result = 0;
          acknowledged = 0;
        }
      } catch (VdError* e) {
        e->explain(message);
        dprintfx(kFailure, "%s", e->text());
        result = e->isSoft() ? -1 : 0;
        if (body.droppedStream(in_)) status_word_ = 0;
        delete e;
      }
    }
    delete file;
    // Every file uses the same kCurrentTemp, so it is cleared before the next pass creates its own
    // temporary there.
    proxy::removeTemporary(proxy::kCurrentTemp);
    // With the output stream lost, an acknowledgement could not reach the daemon.
    if (output_lost_) break;
    sendAck(acknowledged, message);
  }
  return result;
}

/*
 * Starts the starter's child programs and follows them to their end. setpenv() stores the user,
 * flags, environment and command and then spawns; in the child, initialize() has the job manager
 * do the kind's set-up, execIt() takes the identity and runs the command, and exec_failure()
 * reports a failed start and ends the child. In the parent, terminated() passes the end to the job
 * manager's handler for that kind. Pipe callbacks serve one read each and must be registered again
 * after it. The prolog and checkpoint classes hold their handler back until the child has ended
 * and its pipe is closed, in either order.
 */
#include "starter/starter_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "starter/job_mgr.h"
#include "starter/starter.h"
#include "vdapi/config/program_names.h"
#include "vdapi/framework/trans_action.h"
#include "vdapi/log/debug_flags.h"
#include "vdapi/log/dprintf.h"
#include "vdapi/log/printer.h"
#include "vdapi/model/task_instance.h"
#include "vdapi/model/acknowledgement.h"
#include "vdapi/net/command_codes.h"
#include "vdapi/net/file_desc.h"
#include "vdapi/net/vd_stream.h"
#include "vdapi/proc/child_side.h"
#include "vdapi/proc/euid_switch.h"
#include "vdapi/proc/identity.h"
#include "vdapi/proc/user_env.h"
#include "vdapi/queue/machine_queue.h"

namespace {

const char* baseName() { return Starter::theStarter ? Starter::theStarter->baseName() : starterName; }
const char* stepIdText() { return Starter::step_id; }

// StartupFailure 87: a child of the starter to the starter itself, three
// tries in all.
class StartupFailureOutboundTransaction : public OutboundTransAction {
 public:
  explicit StartupFailureOutboundTransaction(const string& text)
      : OutboundTransAction(vd::kCmdStartupFailure, SOCK_TYPE_STREAM), text_(text) {
    high_kind_ = 5;
    low_kind_ = 5;
  }
  // The order on the stream is process id, text, end of record, then the acknowledgement is read
  // back; the receiving side must read in the same order. The first step that fails sets status_
  // to 0 and leaves acknowledged_ at -1.
  void do_command() override {
    dprintfx(D_ALWAYS, "%s Sending startup failure message to parent Starter.\n", stepIdText());
    stream_->encode();
    int pid = static_cast<int>(getpid());
    if (!xdr_int(stream_->xdrs(), &pid)) {
      dprintfx(D_ALWAYS, "%s Could not send process id to parent Starter, errno=%d.\n", stepIdText(), errno);
      status_ = 0;
      return;
    }
    if (!stream_->route(text_) || !stream_->endofrecord(1)) {
      dprintfx(D_ALWAYS, "%s Could not send startup error message to parent Starter, errno=%d.\n", stepIdText(),
               errno);
      status_ = 0;
      return;
    }
    int answer = -1;
    if (!vd::receiveAck(*stream_, answer)) {
      dprintfx(D_ALWAYS, "%s Could not receive acknowledgement from parent Starter, errno=%d.\n", stepIdText(), errno);
      status_ = 0;
      return;
    }
    acknowledged_ = answer;
  }
  // Counts down before it tests: from 3, the first two failures give 1 (2 and 1 left) and the
  // third gives 0.
  int reInit(int) override { return --remaining_ > 0 ? 1 : 0; }
  int acknowledged() const { return acknowledged_; }

 private:
  string text_;
  int remaining_ = 3;
  int acknowledged_ = -1;
};

}  // namespace

namespace vd {

// The extra reference keeps the transaction alive after the queue is done with it, so that its
// answer can still be read. That answer is read right after enQueue(), which is why the queue is
// made synchronous first. Only an answer of exactly 1 gives 0; another answer, or none, gives -1.
int sendStartupFailure(const std::string& path, const string& text) {
  MachineQueue* q = new MachineQueue(path.c_str(), SOCK_TYPE_STREAM);
  q->setSynchronous(100);
  StartupFailureOutboundTransaction* tx = new StartupFailureOutboundTransaction(text);
  tx->get_ref("sendStartupFailure");
  q->enQueue(tx, nullptr);
  int rc = tx->acknowledged() == 1 ? 0 : -1;
  tx->rel_ref("sendStartupFailure");
  q->rel_ref();
  return rc;
}

}  // namespace vd

StarterProcess::StarterProcess(JobMgr* mgr, int kind) : mgr_(mgr), kind_(kind) {}

// Both ends are owned here. closePipe() nulls what it deletes, so an end closed earlier is not
// deleted twice.
StarterProcess::~StarterProcess() {
  delete pipe_[0];
  delete pipe_[1];
}

// Filled in on the first call, unless a name was set before. The table is indexed by kind and must
// keep the order of the Kind values 0 to 8; kinds 9 and 10 have no entry and stay empty unless
// named.
const string& StarterProcess::name() {
  if (name_.length() == 0) {
    static const char* const kNames[] = {"start RY exclusive accounting",
                                         "prolog",
                                         "user environment prolog",
                                         "check privilege program",
                                         "program",
                                         "task",
                                         "epilog",
                                         "user environment epilog",
                                         "stop RY exclusive accounting"};
    if (kind_ >= 0 && kind_ <= 8) name_ = kNames[kind_];
  }
  return name_;
}

// Cuts the command at blanks and tabs: "  /bin/prog -a" gives "/bin/prog". A command of blanks
// alone gives an empty string, not path().
std::string StarterProcess::program() const {
  if (command_.empty()) return path();
  std::string word = command_;
  size_t start = word.find_first_not_of(" \t");
  word = start == std::string::npos ? "" : word.substr(start);
  return word.substr(0, word.find_first_of(" \t"));
}

TaskProcess::TaskProcess(JobMgr* mgr, int kind, TaskInstance* instance)
    : StarterProcess(mgr, kind), instance_(instance) {}

// The instance is written to here although it is not owned, so it must outlive this object.
TaskProcess::~TaskProcess() {
  if (instance_) instance_->setPid(0);
}

void TaskProcess::readPipe() {
  if (mgr_) mgr_->readPipeFromTask(this);
}

std::string StarterProcess::failureSocket() const {
  // The result is empty when there is no starter or the machine daemon's path is null; the null
  // test keeps a null pointer out of std::string.
  Starter* s = Starter::theStarter;
  if (!s) return "";
  // The administrator prolog and epilog run as the Vandrel account, which
  // cannot reach the owner's child socket.
  if (kind_ == kProlog || kind_ == kEpilog) return s->netprocessUnixPath() ? s->netprocessUnixPath() : "";
  return s->childSocketPath().c_str();
}

// The members are stored before spawnv() because prepare() and execIt() read them during the
// start. argv carries only the path; the arguments stay in command_, which execIt() hands over
// whole. A pid above 0 becomes 0, a negative one is returned as it is, and 0 becomes -1.
int StarterProcess::setpenv(SynchronizationEvent* event, int descriptorCount, FileDesc** descriptors,
                            const char* user, int flags, char** environment, const char* command) {
  user_ = user ? user : "";
  flags_ = flags;
  command_ = command ? command : "";
  // Starts from an empty list, so that a second start does not inherit the variables of the first.
  env_ = EnvArray();
  if (environment) {
    for (char** p = environment; *p; ++p) env_.add(string(*p));
  }
  // The program's path is the command's first word; vdsetpenv runs it.
  std::string path = command_;
  size_t start = path.find_first_not_of(" \t");
  path = start == std::string::npos ? "" : path.substr(start);
  path = path.substr(0, path.find_first_of(" \t"));
  // A null, empty or blank command still gives spawnv() a path that is not empty; as a directory,
  // "/" cannot be executed.
  if (path.empty()) path = "/";
  char* argv[] = {const_cast<char*>(path.c_str()), nullptr};
  int pid = spawnv(event, descriptorCount, descriptors, path.c_str(), argv);
  return pid > 0 ? 0 : (pid < 0 ? pid : -1);
}

// A failed lookup of a named user is returned to the caller. For the administrator kinds the
// result is dropped and 0 returned, so the start goes on.
int StarterProcess::prepare() {
  if (!user_.empty()) return prepareCredentials(user_.c_str());
  // The administrator prolog and epilog take the Vandrel account in the
  // child, where no user lookup is allowed.
  // An unknown account is the child's to report (it ends with -1).
  if ((kind_ == kProlog || kind_ == kEpilog) && SorvaneUid != static_cast<uid_t>(-1)) {
    prepareCredentials(SorvaneUidName.c_str());
  }
  return 0;
}

int StarterProcess::initialize() {
  // The starter's own umask is 0; a kind that runs the user's program
  // sets the step's umask in its set-up below.
  umask(vd::kAdministrativeUmask);
  // Without a job manager, or for a kind not listed (kind 10), there is no set-up and the result
  // is 0.
  if (!mgr_) return 0;
  switch (kind_) {
    case kRyAcctStart:
    case kRyAcctStop:
      return mgr_->initRYAcct();
    case kProlog:
      return mgr_->initProlog();
    case kUeProlog:
      return mgr_->initUeProlog();
    case kCheckPriv:
      return mgr_->initCheckPriv();
    case kMasterTask:
      return mgr_->initMasterTask();
    case kTask:
      return mgr_->initTask();
    case kEpilog:
      return mgr_->initEpilog();
    case kUeEpilog:
      return mgr_->initUeEpilog();
    case kCkptProgram:
      return mgr_->initCkptProcess();
    default:
      return 0;
  }
}

int StarterProcess::execIt() {
  // Started by a plain Process start (spawnve): the library's exec.
  if (command_.empty()) return Process::execIt();
  // The child takes the user's identity (prepared in the parent) before
  // the program runs.
  int err = 0;
  // A child whose set-up took the owner's identity whole keeps it.
  if ((getuid() == 0 || geteuid() == 0) && vd_linux_setpcred(user_.c_str(), &err) != 0) {
    // exec_failure() reports errno, so a refusal that left err at 0 is turned into EPERM and does
    // not read as success.
    errno = err != 0 ? err : EPERM;
    return -1;
  }
  return vdsetpenv(user_.c_str(), flags_, env_.data(), command_.c_str());
}

// A child started without a command line (the accounting programs, the
// administrator's prolog and epilog) names the path it was started with.
void StarterProcess::exec_failure() { exec_failure(command_.empty() ? path() : command_.c_str()); }

void StarterProcess::exec_failure(const char* command) {
  // Taken first, since the calls below may change errno.
  int err = errno;
  // The child no longer writes into the starter's log.
  Printer::setDefPrinter(nullptr);
  // _exit() and not exit(): the exit handlers and unflushed output copied from the starter must
  // not run a second time in the child.
  if (kind_ == kCheckPriv || kind_ == kCkptProgram) _exit(4);
  string text;
  dprintfToBuf(text, D_ALWAYS | D_NOHEADER | D_NLS, 19, 29,
               "%s: Cannot exec process for %s. errno=%ld [%s]\nFailing command: %s\n", baseName(), name().c_str(),
               static_cast<long>(err), strerror(err), command);
  std::string word = command ? command : "";
  size_t start = word.find_first_not_of(" \t");
  word = start == std::string::npos ? "" : word.substr(start);
  word = word.substr(0, word.find_first_of(" \t"));
  struct stat st;
  // Adds a second text only when the program cannot even be found or reached. A file that exists
  // but may not be executed passes stat() and leaves just the exec error.
  if (::stat(word.c_str(), &st) != 0) {
    int e = errno;
    string more;
    dprintfToBuf(more, D_ALWAYS | D_NOHEADER, "stat check of command \"%s\" returned errno=%ld [%s]\n", word.c_str(),
                 static_cast<long>(e), strerror(e));
    text += more;
  }
  std::string path = failureSocket();
  // The job manager is told before the message goes out. The result of the send is not looked at:
  // the child ends with 255 whether or not the starter acknowledged.
  if (mgr_) mgr_->startupFailure(text, path.c_str());
  vd::sendStartupFailure(path, text);
  _exit(255);
}

// Kinds 4, 5 and 9 pass the process itself, as their handlers take it; kind 10 has no handler.
// PrologProcess and CkptStarterProcess override this method, since they must also wait for their
// pipe.
void StarterProcess::terminated() {
  if (!mgr_) return;
  switch (kind_) {
    case kRyAcctStart:
      mgr_->ryAcctEnableExit();
      break;
    case kProlog:
      mgr_->prologExit();
      break;
    case kUeProlog:
      mgr_->uePrologExit();
      break;
    case kCheckPriv:
      mgr_->checkPrivExit();
      break;
    case kMasterTask:
      mgr_->masterTaskExit(this);
      break;
    case kTask:
      mgr_->taskExit(this);
      break;
    case kEpilog:
      mgr_->epilogExit();
      break;
    case kUeEpilog:
      mgr_->ueEpilogExit();
      break;
    case kRyAcctStop:
      mgr_->ryAcctDisableExit();
      break;
    case kCkptProgram:
      mgr_->ckptStarterExit(this);
      break;
    default:
      break;
  }
}

// SIGCONT goes first because a stopped process does not act on most signals until it is continued.
// If it cannot be sent, sig is not sent either. Root is held until the method returns, covering
// both calls.
int StarterProcess::signalProcess(int sig) {
  vd::EuidSwitch root(0);
  if (sig != SIGCONT && kill(SIGCONT) != 0) return -1;
  return kill(sig);
}

int StarterProcess::signalProcessGroup(int sig) {
  pid_t p = pid();
  // A group of 0 would make killpg() signal the starter's own group, so a child without a pid is
  // refused before that.
  if (p <= 0 || !running()) {
    errno = ESRCH;
    return -1;
  }
  // A child that does not lead its group may share it with others, even the starter. With pid 500
  // in group 400, only 500 is signalled.
  if (getpgid(p) != p) return signalProcess(sig);
  vd::EuidSwitch root(0);
  if (sig != SIGCONT && ::killpg(p, SIGCONT) != 0) return -1;
  return ::killpg(p, sig);
}

void StarterProcess::pipeReady(void* arg) { static_cast<StarterProcess*>(arg)->readPipe(); }

// The members are set only once the pipe exists; on failure they keep their old values and nothing
// is registered.
int StarterProcess::initPipe() {
  FileDesc* ends[2] = {nullptr, nullptr};
  int rc = FileDesc::pipe(ends);
  if (rc < 0) return rc;
  pipe_[0] = ends[0];
  pipe_[1] = ends[1];
  // pipeReady() casts its void pointer back to StarterProcess, so exactly that type must go in,
  // not a pointer to a derived class.
  pipe_[0]->register_fd(pipeReady, static_cast<StarterProcess*>(this));
  return rc;
}

FileDesc* StarterProcess::processPipe(int end) { return end == 0 || end == 1 ? pipe_[end] : nullptr; }

void StarterProcess::closePipe(int end) {
  if (end != 0 && end != 1) return;
  delete pipe_[end];
  pipe_[end] = nullptr;
}

PrologProcess::PrologProcess(JobMgr* mgr, Environment* env, StatusFile* file)
    : StarterProcess(mgr, kUeProlog), env_(env), file_(file) {}

// "env HOME_DIR=/x y" is walked past "env" and the blanks, and "HOME_DIR=/x y" is added whole,
// blanks in the value included. The name must be letters, digits or underscores and be followed
// directly by "=". In "envA=1" the first walk takes "envA", no name is left, and the line is
// refused.
void PrologProcess::handleLine(char* line) {
  dprintfx(D_STARTER, "%s Command from user environment prolog : %s\n", stepIdText(), line);
  if (strncmp(line, "env", 3) != 0) {
    dprintfx(D_ALWAYS, "%s Unknown command from user environment prolog: %s\n", stepIdText(), line);
    return;
  }
  char* p = line;
  while (isalnum(static_cast<unsigned char>(*p)) || *p == '_') ++p;
  while (isspace(static_cast<unsigned char>(*p))) ++p;
  char* id = p;
  while (isalnum(static_cast<unsigned char>(*p)) || *p == '_') ++p;
  if (p == id || *p != '=') {
    dprintfx(D_ALWAYS, "%s env command syntax error (expecting id=value) : %s\n", stepIdText(), line);
    return;
  }
  string text(id);
  if (env_) env_->addUserVar(&text, file_);
}

// The flag is set before the handler is called, so that a further call during or after it does
// nothing.
void PrologProcess::finish() {
  if (handled_) return;
  handled_ = true;
  if (mgr_) mgr_->uePrologExit();
}

void PrologProcess::readPipe() {
  FileDesc* in = pipe_[0];
  if (!in) return;
  // Asks for one byte less than the buffer holds, which leaves room for the closing zero written
  // below.
  ssize_t n = ::read(in->fd(), buf_ + fill_, static_cast<size_t>(1023 - fill_));
  if (n < 0 && errno == EINTR) {
    in->register_fd(pipeReady, static_cast<StarterProcess*>(this));
    return;
  }
  if (n <= 0) {
    if (n < 0) dprintfx(D_ALWAYS, "%s Error from pipe read: errno=%d [%s]\n", stepIdText(), errno, strerror(errno));
    // End of output and a read error are treated alike. The read end is not registered again, and
    // finish() runs here only if terminated() came first; otherwise terminated() calls it.
    pipe_closed_ = true;
    closePipe(0);
    if (ended_) finish();
    return;
  }
  fill_ += static_cast<int>(n);
  buf_[fill_] = '\0';
  char* start = buf_;
  while (char* nl = static_cast<char*>(memchr(start, '\n', static_cast<size_t>(buf_ + fill_ - start)))) {
    *nl = '\0';
    if (dropping_) {
      dropping_ = false;  // the end of a line already dropped
    } else {
      handleLine(start);
    }
    start = nl + 1;
  }
  // Moves an unfinished line to the front: after "env A=1\nenv B" the first line is handled, "env
  // B" is kept with fill_ at 5, and the next read appends to it.
  int left = static_cast<int>(buf_ + fill_ - start);
  memmove(buf_, start, static_cast<size_t>(left));
  fill_ = left;
  buf_[fill_] = '\0';
  // With 1023 bytes kept, the next read would ask for 0 bytes, and its result of 0 would pass for
  // the end of the output.
  if (fill_ == 1023) {
    // A line longer than the buffer: dropped up to its newline, so that
    // the reading goes on.
    if (!dropping_) {
      dprintfx(D_ALWAYS, "%s Line from user environment prolog longer than %d bytes dropped.\n", stepIdText(), 1023);
    }
    dropping_ = true;
    fill_ = 0;
  } else if (fill_ > 0) {
    dprintfx(D_FULLDEBUG, "%s Command data left in pipe buffer : %d %s\n", stepIdText(), fill_, buf_);
  }
  in->register_fd(pipeReady, static_cast<StarterProcess*>(this));
}

void PrologProcess::terminated() {
  ended_ = true;
  if (pipe_closed_) finish();
}

CkptStarterProcess::CkptStarterProcess(JobMgr* mgr, const string& name) : StarterProcess(mgr, kCkptProgram) {
  // Kind 9 has no entry in the table of name(), so the name is given here.
  name_ = name;
}

void CkptStarterProcess::finish() {
  if (handled_) return;
  handled_ = true;
  if (mgr_) mgr_->ckptStarterExit(this);
}

// The header is read alone, with never more than its missing bytes asked for, so no message text
// gets into it even when it arrives in pieces, such as 10 bytes and then 6. The result is worked
// out only when the pipe ends.
void CkptStarterProcess::readPipe() {
  FileDesc* in = pipe_[0];
  if (!in) return;
  ssize_t n;
  char buf[512];
  if (got_ < 16) {
    n = ::read(in->fd(), header_ + got_, static_cast<size_t>(16 - got_));
    if (n > 0) {
      got_ += static_cast<int>(n);
      header_complete_ = got_ == 16;
    }
  } else {
    n = ::read(in->fd(), buf, 511);
    if (n > 0) {
      buf[n] = '\0';
      // Appended as a C string, so a zero byte ends what is taken from this read.
      message_ += buf;
    }
  }
  if (n < 0 && errno == EINTR) {
    in->register_fd(pipeReady, static_cast<StarterProcess*>(this));
    return;
  }
  if (n > 0) {
    in->register_fd(pipeReady, static_cast<StarterProcess*>(this));
    return;
  }
  if (n < 0) dprintfx(D_ALWAYS, "%s Error from pipe read: errno=%d [%s]\n", stepIdText(), errno, strerror(errno));
  // The result of a program that ended before it wrote a whole first word.
  result_[0] = -1;
  result_[1] = result_[2] = result_[3] = 0;
  pipe_closed_ = true;
  if (got_ >= 4) {
    int32_t words[4] = {0, 0, 0, 0};
    memcpy(words, header_, static_cast<size_t>(got_));
    result_[0] = words[0];
    if (words[0] != 0) {
      for (int i = 1; i < 4; ++i) {
        // Takes only words that arrived whole. With 10 bytes read, word 1 counts (10 > 7) and word
        // 2 does not (10 is not above 11), so it stays 0. After a first word of 0 the other three
        // stay 0 too.
        if (got_ > 4 * i + 3) result_[i] = words[i];
      }
    }
  }
  closePipe(0);
  if (ended_) finish();
}

void CkptStarterProcess::terminated() {
  ended_ = true;
  if (pipe_closed_) finish();
}

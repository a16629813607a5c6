#include "vdapi/submit/submit.h"

#include <fcntl.h>
#include <stdio.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "vdapi/auth/peer_auth.h"
#include "vdapi/base/users.h"
#include "vdapi/client/return_listener.h"
#include "vdapi/config/admin_file.h"
#include "vdapi/config/configuration.h"
#include "vdapi/config/vd_config.h"
#include "vdapi/config/program_names.h"
#include "vdapi/log/dprintf.h"
#include "vdapi/log/vd_error.h"
#include "vdapi/model/cluster_info.h"
#include "vdapi/model/credential.h"
#include "vdapi/model/job.h"
#include "vdapi/model/node.h"
#include "vdapi/model/return_data.h"
#include "vdapi/model/step.h"
#include "vdapi/model/step_vars.h"
#include "vdapi/net/file_desc.h"
#include "vdapi/parse/job_file.h"
#include "vdapi/parse/vdparse.h"
#include "vdapi/submit/cluster_request.h"
#include "vdapi/submit/job_arrival.h"
#include "vdapi/submit/schedd_choice.h"

namespace {

constexpr unsigned long long kErrorFlags = D_ALWAYS | D_NOHEADER;

// The parser's notes as a chain of severity-0 errors, in order; null
// without notes.
VdError* notesChain(const std::vector<std::string>& notes) {
  VdError* first = nullptr;
  VdError* last = nullptr;
  for (const std::string& n : notes) {
    VdError* note = new VdError(0, kErrorFlags, "%s", n.c_str());
    if (last) {
      last->setCause(note);
    } else {
      first = note;
    }
    last = note;
  }
  return first;
}

// Puts `tail` (owned from now on) at the end of *chain.
void appendToChain(VdError** chain, VdError* tail) {
  if (*chain == nullptr) {
    *chain = tail;
    return;
  }
  VdError* last = *chain;
  while (last->cause()) last = last->cause();
  last->setCause(tail);
}

int schedStreamPort() {
  string v = param("SCHEDD_STREAM_PORT");
  char* end = nullptr;
  long n = strtol(v.c_str(), &end, 10);
  if (v.length() == 0 || *end != '\0' || n <= 0 || n > 65535) return 9605;
  return static_cast<int>(n);
}

// Sets the size in bytes of executable `index` on every task that runs it,
// so that the dump, the records and the step's space needs show it.
void setExecSizes(Job& job, int index, long long bytes) {
  UiLink<JobStep>* sc = nullptr;
  for (JobStep* step = job.firstStep(sc); step; step = job.nextStep(sc)) {
    UiLink<Node>* nc = nullptr;
    while (Node* node = step->nodes().list().next(nc)) {
      UiLink<Task>* tc = nullptr;
      while (Task* task = node->tasks().list().next(tc)) {
        if (task->taskVars().executableIndex() == index) task->taskVars().setExecSize(bytes);
      }
    }
  }
}

// The files of one submission, open from before the job is numbered until
// the end of the call.
struct OpenFiles {
  std::vector<std::unique_ptr<FileDesc>> owned;
  vd::SubmitFiles files;
};

int openFiles(Job& job, const char* commandFile, OpenFiles* open, VdError** err) {
  if (job.apiFlag() == 1) return 0;
  if (job.executableCount() == 0) {
    *err = new VdError(1, kErrorFlags, "%s: the job names no executable to send to the schedd.\n", commandFile);
    return -1;
  }
  for (int i = 0; i < job.executableCount(); ++i) {
    const char* path = job.executables()[i].c_str();
    FileDesc* f = FileDesc::open(path, O_RDONLY);
    if (f == nullptr) {
      int e = errno;
      *err = new VdError(1, kErrorFlags, "%s: cannot open the executable %s: %s.\n", commandFile, path, strerror(e));
      return -1;
    }
    open->owned.emplace_back(f);
    open->files.executables.push_back(f);
    // Measured on the descriptor that is sent, not on the path again.
    struct stat st;
    if (fstat(f->fd(), &st) == 0) setExecSizes(job, i, static_cast<long long>(st.st_size));
  }
  FileDesc* jcf = FileDesc::open(commandFile, O_RDONLY);
  if (jcf == nullptr) {
    int e = errno;
    *err = new VdError(1, kErrorFlags, "Cannot open the job command file %s: %s.\n", commandFile, strerror(e));
    return -1;
  }
  open->owned.emplace_back(jcf);
  open->files.commandFile = jcf;
  open->files.commandFilePath = commandFile;
  return 0;
}

// The configuration is read here when the caller has not read it.
int ensureConfig(VdError** err) {
  if (vd::currentConfig()) return 0;
  try {
    if (config("", 0) == 0) return 0;
    *err = new VdError(1, kErrorFlags, "The configuration file %s does not exist.\n", vd::configPath("").c_str());
  } catch (VdError* e) {
    *err = e;
  }
  return -1;
}

}  // namespace

JobManagement::~JobManagement() { vd::freeElement(job_); }

namespace vd {

void umaskText(unsigned int mask, char text[10]) {
  static const char kLetters[] = "RWXRWXRWX";
  for (int i = 0; i < 9; ++i) text[i] = (mask & (0400u >> i)) ? kLetters[i] : '-';
  text[9] = '\0';
}

int prepareJob(Job& job, int fromSubmitCommand, VdError** err, const char* commandFile) {
  uid_t uid = getuid();
  struct passwd pw;
  char* buffer = nullptr;
  int found = getpwuid_vd(uid, &pw, &buffer, 1024);
  string user = found == 0 ? string(pw.pw_name) : string();
  string loginShell = found == 0 && pw.pw_shell ? string(pw.pw_shell) : string();
  if (user.length() == 0) {
    free(buffer);
    *err = new VdError(1, kErrorFlags, "User id %d is not known to the user database: no job can be submitted.\n",
                       static_cast<int>(uid));
    return -1;
  }
  // The entry just found is the owner's: no second lookup by name.
  Credential* cred = new Credential();
  cred->setFromUserEntry(pw);
  free(buffer);
  job.setCredential(cred);

  // Read without changing it: umask has no query of its own.
  mode_t mask = ::umask(077);
  ::umask(mask);
  char text[10];
  umaskText(mask, text);
  UiLink<JobStep>* cursor = nullptr;
  for (JobStep* step = job.firstStep(cursor); step; step = job.nextStep(cursor)) step->umask() = text;

  std::shared_ptr<Configuration> config = currentConfig();
  job.submitHost() = config && config->officialHostname().length() ? config->officialHostname() : OfficialHostname;
  char dir[PATH_MAX];
  if (getcwd(dir, sizeof dir) == nullptr) {
    int e = errno;
    *err = new VdError(1, kErrorFlags, "Cannot find the current directory: %s.\n", strerror(e));
    return -1;
  }
  job.submitDir() = dir;
  job.setQueueTime(static_cast<int>(time(nullptr)));

  ClusterInfo* info = nullptr;
  if (clusterRequest(getenv("VD_CLUSTER_LIST"), fromSubmitCommand, user, &info, err) != 0) return -1;
  job.setClusterInfo(info);

  setJobDefaults(job, commandFile, user, loginShell);
  // A class taken by default is checked like one the file names.
  return vdparseV(&job, config.get(), err, 0) == 0 ? 0 : -1;
}

void setJobDefaults(Job& job, const char* commandFile, const string& user, const string& loginShell) {
  if (job.name().length() == 0 && commandFile != nullptr && *commandFile != '\0') {
    const char* slash = strrchr(commandFile, '/');
    job.setName(string(slash ? slash + 1 : commandFile));
  }
  string jobClass = userDefaultClass(user);
  string notify = user + "@" + job.submitHost();
  UiLink<JobStep>* cursor = nullptr;
  for (JobStep* step = job.firstStep(cursor); step; step = job.nextStep(cursor)) {
    StepVars& v = step->stepVars();
    if (v.jobClass().length() == 0) v.jobClass() = jobClass;
    if (v.shell().length() == 0) v.shell() = loginShell;
    if (v.notifyUser().length() == 0) v.notifyUser() = notify;
  }
}

string userDefaultClass(const string& user) {
  VdConfig* stanza = VdConfig::get_stanza(user, kUserStanza);
  if (stanza == nullptr) return string();
  SimpleVector<string> classes;
  stanza->listValue("default_class", &classes);
  stanza->rel_ref(0);
  return classes.size() > 0 ? classes[0] : string();
}

}  // namespace vd

namespace {

// Prints the other cluster's texts as they come and ends with its final
// answer: confirmed (kSubmitted), refused (kSubmitRefused, the text in
// *err), or none within REMOTE_CMD_TIMEOUT (kSubmitUnknown).
int awaitRemoteOutcome(vd::ReturnListener& listener, Job& job, VdError** err) {
  ReturnData* answer = nullptr;
  int timeout = vd::remoteCommandTimeout();
  // The other cluster's progress is the command's output, whatever its
  // default printer is meanwhile.
  auto show = [](const string& text) {
    if (text.length() == 0) return;
    fputs(text.c_str(), stdout);
    fflush(stdout);
  };
  int got = listener.wait(timeout, &answer, [&](ReturnData& r) { show(r.messages()); });
  if (got != 1 || answer == nullptr) {
    const char* cluster = job.clusterInfo() ? job.clusterInfo()->requestedCluster().c_str() : "";
    *err = new VdError(1, kErrorFlags,
                       "No answer about job %s from cluster %s within %d seconds: its outcome is not known.\n",
                       job.id().c_str(), cluster, timeout);
    return vd::kSubmitUnknown;
  }
  int rc = vd::kSubmitted;
  if (answer->rc() != 0) {
    *err = new VdError(1, kErrorFlags, "%s", answer->messages().c_str());
    rc = vd::kSubmitRefused;
  } else {
    show(answer->messages());
  }
  vd::freeElement(answer);
  return rc;
}

// The road every submission takes: read, prepare, mark (`requested`: every
// step's requested reservation id; null: none), number and send.
int submitJobFile(const char* file, JobManagement** jobMgmt, Job** job, int version, VdError** err,
                  int fromSubmitCommand, const char* requested) {
  if (jobMgmt) *jobMgmt = nullptr;
  if (job) *job = nullptr;
  VdError* local = nullptr;
  VdError** e = err ? err : &local;
  *e = nullptr;
  // The parser's notes travel at severity 0 behind the errors, so the
  // caller shows them where it shows information.
  VdError* notes = nullptr;
  // Without a place for the error it goes to the last-request record.
  auto finish = [&](int rc) {
    if (notes) appendToChain(e, notes);
    if (!err) vd::setLastReport(local);
    return rc;
  };
  if (file == nullptr || *file == '\0' || jobMgmt == nullptr || job == nullptr) {
    *e = new VdError(1, kErrorFlags, "vd_submit_xtnd: no job command file, or no place for the job.\n");
    return finish(vd::kSubmitBadInput);
  }
  dprintfx(D_FULLDEBUG, "vd_submit_xtnd: %s, interface version %d.\n", file, version);
  if (ensureConfig(e) != 0) return finish(vd::kSubmitBadInput);
  // The hellos must carry the caller's munge proof even when no process
  // object was made (vdsubmit makes none).
  vd::installPeerAuthentication();

  Job* parsed = nullptr;
  std::vector<std::string> noted;
  int parsedRc = vd::parseJobFile(file, &parsed, e, &noted);
  notes = notesChain(noted);
  if (parsedRc != 0 || parsed == nullptr) {
    if (*e == nullptr) *e = new VdError(1, kErrorFlags, "%s: the job command file cannot be read.\n", file);
    vd::freeElement(parsed);
    return finish(vd::kSubmitBadInput);
  }
  std::unique_ptr<JobManagement> held(new JobManagement(parsed));
  if (vd::prepareJob(*parsed, fromSubmitCommand, e, file) != 0) return finish(vd::kSubmitBadInput);
  if (requested != nullptr) {
    UiLink<JobStep>* cursor = nullptr;
    for (JobStep* step = parsed->firstStep(cursor); step; step = parsed->nextStep(cursor))
      step->requestedReservationId() = requested;
  }
  OpenFiles open;
  if (openFiles(*parsed, file, &open, e) != 0) return finish(vd::kSubmitBadInput);

  // A job for another cluster: its answers come back to a port of ours.
  std::unique_ptr<vd::ReturnListener> listener;
  if (ClusterInfo* info = parsed->clusterInfo()) {
    string why;
    listener = vd::ReturnListener::open(&why);
    if (!listener) {
      *e = new VdError(1, kErrorFlags, "vd_submit_xtnd: cannot wait for the other cluster's answers: %s.\n",
                       why.c_str());
      return finish(vd::kSubmitBadInput);
    }
    info->cmdCluster() = info->submittingCluster();
    info->cmdHost() = listener->host();
    info->setCmdPort(listener->port());
    info->cmdNonce() = listener->nonce();
  }

  std::vector<std::string> hosts;
  if (vd::scheddCandidates(&hosts, e) != 0) return finish(vd::kSubmitNoSchedd);
  int port = schedStreamPort();
  int rc = vd::kSubmitNoSchedd;
  for (const std::string& host : hosts) {
    delete *e;
    *e = nullptr;
    rc = vd::submitToSchedd(host.c_str(), port, *parsed, open.files, e);
    // Only a schedd that never saw the job is passed over for the next.
    if (rc != vd::kSubmitNoSchedd) break;
    dprintfx(D_FULLDEBUG, "vd_submit_xtnd: %s", (*e)->text());
  }
  if (rc != vd::kSubmitted) return finish(rc);
  if (listener) {
    rc = awaitRemoteOutcome(*listener, *parsed, e);
    if (rc != vd::kSubmitted) return finish(rc);
  }
  *job = parsed;
  *jobMgmt = held.release();
  return finish(vd::kSubmitted);
}

}  // namespace

int vd_submit_xtnd(const char* file, JobManagement** jobMgmt, Job** job, const char* monitorProgram,
                   const char* monitorArg, int version, const char* reserved, VdError** err, int fromSubmitCommand) {
  if (monitorProgram || monitorArg || reserved) {
    if (jobMgmt) *jobMgmt = nullptr;
    if (job) *job = nullptr;
    VdError* e = new VdError(1, kErrorFlags, "vd_submit_xtnd: monitor programs are not supported.\n");
    if (err) {
      *err = e;
    } else {
      vd::setLastReport(e);
    }
    return vd::kSubmitBadInput;
  }
  return submitJobFile(file, jobMgmt, job, version, err, fromSubmitCommand, nullptr);
}

int vd::submitForReservation(const char* file, const char* requested, JobManagement** jobMgmt, Job** job,
                             VdError** err) {
  return submitJobFile(file, jobMgmt, job, 10, err, 0, requested);
}

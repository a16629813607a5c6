// StarterProcess: every program the starter runs for a step (prologs,
// epilogs, the privilege check, the user's program and tasks, the
// checkpoint program, the accounting programs), on the library's Process.
// The child side runs in the library's order: descriptors, initialize()
// (the kind's set-up, a job manager operation), then execIt(), which runs
// the command through vdsetpenv as the given user. The parent side's end,
// terminated(), calls the kind's exit handler on the job manager.
//
// A program that cannot be started: kinds 3 and 9 end the child with 4 at
// once; the others send the failure text to the starter (StartupFailure,
// 87: kind 1 on the machine daemon socket, the others on the step's child
// socket) and end with 255.
#ifndef STARTER_STARTER_PROCESS_H
#define STARTER_STARTER_PROCESS_H

#include <cstdint>
#include <string>

#include "starter/environment.h"
#include "vdapi/base/vd_string.h"
#include "vdapi/proc/process.h"

class Environment;
class FileDesc;
class JobMgr;
class StatusFile;
class SynchronizationEvent;
class TaskInstance;

class StarterProcess : public Process {
 public:
  enum Kind : int {
    kRyAcctStart = 0,
    kProlog = 1,
    kUeProlog = 2,
    kCheckPriv = 3,
    kMasterTask = 4,
    kTask = 5,
    kEpilog = 6,
    kUeEpilog = 7,
    kRyAcctStop = 8,
    kCkptProgram = 9,
    kHaltProgram = 10,
  };

  StarterProcess(JobMgr* mgr, int kind);
  ~StarterProcess() override;

  // Starts the child: `descriptorCount` descriptors of `descriptors`
  // become its 0, 1, 2 ... (-1: it keeps the starter's), it becomes `user`
  // and runs `command` with `environment` through vdsetpenv(flags). 0 when
  // the child was created, negative when it was not.
  int setpenv(SynchronizationEvent* event, int descriptorCount, FileDesc** descriptors, const char* user, int flags,
              char** environment, const char* command);

  int initialize() override;
  int execIt() override;
  void exec_failure() override;
  void terminated() override;
  // In the child: reports that `command` could not be started.
  virtual void exec_failure(const char* command);
  virtual void readPipe() {}

  const string& name();
  void setName(const string& name) { name_ = name; }
  // The program the child runs: the first word of the setpenv command,
  // else the path a Process start was given.
  std::string program() const;
  int kind() const { return kind_; }
  JobMgr* jobMgr() const { return mgr_; }

  // With effective uid 0: SIGCONT first (unless `sig` is SIGCONT), then
  // `sig`, to the child's process group when it leads one, else to the
  // child alone. 0, or -1 with errno.
  int signalProcessGroup(int sig);
  int signalProcess(int sig);

  // The pipe from the child, its read end registered with the loop (the
  // callback calls readPipe). FileDesc::pipe's result.
  int initPipe();
  FileDesc* processPipe(int end);
  void closePipe(int end);

  // The socket the failure report of this kind goes to.
  std::string failureSocket() const;

  // Set once the child reported that it could not start (StartupFailure):
  // such a process is never signalled.
  bool startupFailed() const { return startup_failed_; }
  void markStartupFailed() { startup_failed_ = true; }

 protected:
  int prepare() override;

  JobMgr* mgr_;
  int kind_;
  string name_;
  FileDesc* pipe_[2] = {nullptr, nullptr};

  // The read end's callback: readPipe() of the StarterProcess `arg`.
  static void pipeReady(void* arg);

 private:
  bool startup_failed_ = false;
  std::string user_;
  int flags_ = 0;
  std::string command_;
  EnvArray env_;
};

// The master task (kind 4) or a task of a parallel step (kind 5), with
// the task instance it runs (not owned). The instance's pid goes when the
// process object goes.
class TaskProcess : public StarterProcess {
 public:
  TaskProcess(JobMgr* mgr, int kind, TaskInstance* instance);
  ~TaskProcess() override;
  TaskInstance* instance() const { return instance_; }
  // The task's checkpoint/restart group id, -1 none.
  int crid() const { return crid_; }
  void setCrid(int crid) { crid_ = crid; }
  // A text the job manager keeps with the task.
  string& text() { return text_; }
  // The task's output goes to the job manager (readPipeFromTask).
  void readPipe() override;

 private:
  TaskInstance* instance_;
  int crid_ = -1;
  string text_;
};

// The user-environment prolog: its "env NAME=value" lines become user
// variables. The exit handler runs once, after both the child's end and
// the end of its output.
class PrologProcess : public StarterProcess {
 public:
  PrologProcess(JobMgr* mgr, Environment* env, StatusFile* file);
  void readPipe() override;
  void terminated() override;
  bool pipeClosed() const { return pipe_closed_; }

 private:
  void handleLine(char* line);
  void finish();
  Environment* env_;
  StatusFile* file_;
  char buf_[1024];
  int fill_ = 0;
  bool dropping_ = false;  // inside a line that did not fit: skip to its newline
  bool pipe_closed_ = false;
  bool ended_ = false;
  bool handled_ = false;
};

// The checkpoint program: a 16-byte header of four int32_t (host order),
// then a message.
class CkptStarterProcess : public StarterProcess {
 public:
  CkptStarterProcess(JobMgr* mgr, const string& name);
  void readPipe() override;
  void terminated() override;
  const int32_t* result() const { return result_; }
  const string& message() const { return message_; }
  bool pipeClosed() const { return pipe_closed_; }

 private:
  void finish();
  unsigned char header_[16] = {};
  int got_ = 0;
  bool header_complete_ = false;
  bool pipe_closed_ = false;
  bool ended_ = false;
  bool handled_ = false;
  int32_t result_[4] = {-1, 0, 0, 0};
  string message_;
};

namespace vd {
// Sends StartupFailure (87) with `text` to the starter's Unix socket
// `path`, in three tries; for a child of the starter, before it ends.
// 0 when the starter acknowledged it.
int sendStartupFailure(const std::string& path, const string& text);
}  // namespace vd

#endif

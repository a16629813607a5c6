// VdUserProxy: the program vduserproxy, which the queue daemon starts when
// it must act as a job's owner on its own machine: to parse a job command
// file again as the owner, and to read, write, copy or delete the owner's
// files (docs/user-proxy.md).
//
// The daemon starts it as root with "-i" and one mode text, pipes on its
// standard input and output. That first process reads the owner's
// credential, takes the owner's identity and runs the program again with
// "-f" and the same mode text; the second process, the owner, does the
// work and tells the daemon the outcome in XDR records. Standard output
// carries records only: every log line, the usage included, goes to
// standard error, which the daemon drains.
//
// Single-threaded: startThreads carries the conversation out and ends the
// process; nothing returns to the framework's loop.
#ifndef SCHEDD_USERPROXY_VD_USER_PROXY_H
#define SCHEDD_USERPROXY_VD_USER_PROXY_H

#include "common/vector.h"
#include "vdapi/base/vd_string.h"
#include "vdapi/framework/single_net_process.h"

class FileDesc;
class VdPrinter;
class VdStream;

class VdUserProxy : public VdSingleNetProcess {
 public:
  // Mode bits.
  static constexpr unsigned kFirstProcess = 0x1;  // -i
  static constexpr unsigned kSecondProcess = 0x2; // -f
  static constexpr unsigned kRead = 0x4;          // copy_file_read
  static constexpr unsigned kWrite = 0x8;         // copy_file_write
  static constexpr unsigned kDelete = 0x10;       // -d
  static constexpr unsigned kParse = 0x20;        // -p

  // Exit statuses (the parse mode's negative values come from its steps).
  static constexpr int kExitDone = 0;
  static constexpr int kExitNotUser = 1;
  static constexpr int kExitUsage = 2;
  static constexpr int kExitNoStartFlag = 4;
  static constexpr int kExitNoLists = 8;
  static constexpr int kExitCopy = 10;
  static constexpr int kExitSend = 12;
  static constexpr int kExitReceive = 14;
  static constexpr int kExitDelete = 16;
  static constexpr int kExitSigterm = 15;

  // A word of the parse text, and the second process's mode text, hold
  // fewer bytes than this.
  static constexpr int kTextLimit = 1024;

  VdUserProxy();
  ~VdUserProxy() override;

  // The running object, set by the constructor.
  static VdUserProxy* theVdUserProxy;

  // The framework's start-up, in its order: the command line, the printer,
  // configuration and streams, the signal handler, then the conversation.
  int initialize(int argc, char** argv) override;
  int config() override;
  void set_sigs() override;
  // Never returns: the conversation ends with exit.
  void startThreads() override;
  // The first call ends the process with `status`; later calls return.
  void exit(int status) override;
  // The usage lines on standard error, then exit 2.
  void usage() override;
  const char* myName() override { return "vduserproxy"; }

  // The first process's identity steps: returns only when taking the
  // owner's identity or running the second process failed, with the reason
  // appended to `message`.
  int becomeUser(string& message);

  // The conversations of the second process; each appends the texts that
  // go back to the daemon to `message`.
  // Parse: 0, or the failure value (-1, -2, -3, the parser's result).
  int parseUsersJCF(string& message);
  // Receives the job command file into `path`: 0, or 1 on failure.
  int receiveUsersJCF(const char* path);
  // The list record: non-zero when every list of the mode was read.
  int getFileLists(string& message);
  // -rw: 1 when every pair was copied, 0 otherwise.
  int localFileCopy(string& message);
  // Copies one file through a temporary beside the destination; throws a
  // VdError* (the catcher deletes it) on failure, nothing left behind.
  void directCopy(const string& source, const string& destination);
  // -r: 1 when every file went, 0 or -1 (a soft transfer error, or the
  // receiver refused a file) otherwise. After each ready flag 1 the daemon
  // answers with the receiver's own flag; only a 1 lets the body go.
  int writeFilesToPipe(string& message);
  // Reads that answer for `name`: true for 1; false for any other value
  // (*result -1) or none (*result 0, the reason in `message`).
  bool receiverReady(const char* name, string& message, int* result);
  // -w: 1 when every file arrived, 0 or -1 otherwise.
  int readFilesFromPipe(string& message);
  // -d: 1 when every name was removed, 0 otherwise.
  int deleteFiles(string& message);

  unsigned modeBits() const { return mode_; }
  // The second process's mode text, made from the mode bits; "" for none.
  string modeText() const;

  // Removes the temporary file being written and the job command file's
  // temporary, when there are such (errors ignored). The exit hook.
  static void removeTmpFile();
  static void atExit();
  // SIGTERM: removes the temporaries, writes its line and ends with 15.
  // Async-signal-safe.
  static void sigtermSignalHandler(int);

 private:
  void readParseText(int argc, char** argv);
  void initStdIO();
  // [int value] and an end of record on the output stream; false (the
  // status word cleared) when that failed.
  bool writeFlag(int value);
  // The acknowledgement record: [ack], [message] after 0.
  void sendAck(int ack, string& message);
  // Reads one Vector<string> of the list record into `list`.
  bool readList(Vector<string>& list);

  VdPrinter* printer_ = nullptr;
  int status_word_ = 1;
  // The output stream is out of step with the daemon (a failed write, or a
  // body the transfer broke off): nothing more is written on it.
  bool output_lost_ = false;
  unsigned mode_ = 0;
  string program_path_;
  string program_name_;
  char* submit_dir_ = nullptr;  // the -p values; buffers of kTextLimit
  char* schedd_host_ = nullptr;
  int job_number_ = 0;
  int step_count_ = 0;
  int exiting_ = 0;
  string debug_list_;  // USERPROXY_DEBUG, handed to the second process
  string parse_notes_;  // the parse text's log lines, written once the log is set up
  Vector<string> files_to_read_{0, 5};
  Vector<string> files_to_write_{0, 5};
  Vector<string> files_to_delete_{0, 5};
  FileDesc* in_fd_ = nullptr;
  FileDesc* out_fd_ = nullptr;
  VdStream* in_ = nullptr;
  VdStream* out_ = nullptr;
  bool exit_hook_ = false;
};

#endif

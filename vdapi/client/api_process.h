// ApiProcess: the library's process object in a command. Made once, by
// ApiProcess::create or by the first query or command object; it reads the
// configuration, installs the identity hooks (munge hellos, command
// verifiers), knows this host's official name and the central manager in
// use, and holds the readiness check that the commands run before their
// first request.
//
// Commands are single-threaded: the object is made and read on the main
// thread.
#ifndef VDAPI_CLIENT_API_PROCESS_H
#define VDAPI_CLIENT_API_PROCESS_H

#include "vdapi/base/vd_string.h"
#include "vdapi/log/vd_error.h"

// The readiness check a command runs at start-up: this host's own name
// must have an address (checked only while a configuration is in use:
// without one there is nothing to reach), and requests are proved with
// munge credentials, so munged must answer.
class ApiReadiness {
 public:
  virtual ~ApiReadiness() = default;
  // 0 when this host's name resolves and a credential can be made;
  // otherwise prints one line through the default printer naming what is
  // missing or unreachable and returns -1.
  virtual int check();
};

class ApiProcess {
 public:
  static ApiProcess* theApiProcess;

  // Makes theApiProcess when there is none and returns it. Reads the
  // configuration (VANDL_CONFIG, else /etc/vandl/Vandl_config): a missing
  // file leaves VdNetProcess::theConfig null, a malformed one throws a
  // VdError* (the caller deletes it). `flag` is 1 for commands.
  static ApiProcess* create(int flag);
  virtual ~ApiProcess();
  ApiProcess(const ApiProcess&) = delete;
  ApiProcess& operator=(const ApiProcess&) = delete;

  // Reads the configuration again; as create, 0 / -1 / throws.
  int reconfig();

  // This machine's official name (the configuration's, else the system's).
  const string& hostName() const { return host_name_; }
  // The central manager in use: the active record "Vandl_CM" in the log
  // directory when there is one, else the first of CENTRAL_MANAGER_LIST;
  // "" when neither names one. Read anew on each call.
  string centralManager() const;
  // What the last request that went to a central manager used.
  const string& lastCentralManager() const { return last_cm_; }
  void setLastCentralManager(const string& name) { last_cm_ = name; }

  // The start-up check object; never null after create.
  ApiReadiness* readiness() const { return readiness_; }

  // The user the process runs as (real uid), by name; "" when unknown.
  const string& userName() const { return user_name_; }

 protected:
  ApiProcess();

 private:
  void readIdentity();

  string host_name_;
  string user_name_;
  string last_cm_;
  ApiReadiness* readiness_;
};

// The name of the user running the program, as a static text (the real
// uid's name; the number when the user database has none).
char* get_userid();

namespace vd {

// ApiProcess::create(1) when no process object exists yet; any VdError it
// throws is turned into a null result with *err set (may be null). The
// query and request calls use it.
ApiProcess* ensureApiProcess(VdError** err = nullptr);

}  // namespace vd

#endif

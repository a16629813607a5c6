// A stand-in for the starter in the machine daemon's process tests. The
// daemon starts it (through a wrapper script) with its own arguments; it
// records them, listens at <COMM>/.<pid>_startd_sun for the daemon's
// orders, and plays a script:
//
//   starter_standin <script> <record> <daemon arguments...>
//
// Script lines (a "first:" or "recovery:" prefix limits a line to a
// starter without or with -r):
//   available        129 with this starter's pid
//   fetch            88 for the step; the job is kept
//   status N         63 with this machine's Status in state N
//   finalfile N      writes the final status file with state N
//   brokenstatus     63 with a step that does not decode
//   otherstatus      63 with a step that has no Status of this machine
//   ckpt E           93 with event E
//   waitorder C      waits (bounded) for order C from the daemon
//   waitsignal       waits (bounded) for a signal
//   grandchild       forks a process of this session that ignores SIGTERM
//   exit N           ends with status N
//   die              ends by SIGKILL
// The record gets "argv ...", "pid N", "order C", "signal N",
// "answer C N" and "grandchild N" lines.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/scripted_peer.h"
#include "vdapi/auth/peer_auth.h"
#include "vdapi/config/configuration.h"
#include "vdapi/config/program_names.h"
#include "vdapi/model/acknowledgement.h"
#include "vdapi/model/ckpt_update_data.h"
#include "vdapi/model/cmd_parms.h"
#include "vdapi/model/command_parms.h"
#include "vdapi/model/element.h"
#include "vdapi/model/job.h"
#include "vdapi/model/status.h"
#include "vdapi/model/step.h"
#include "vdapi/model/step_list.h"
#include "vdapi/model/types.h"
#include "vdapi/net/buffer_stream.h"
#include "vdapi/net/datagram_stream.h"
#include "vdapi/net/framing.h"
#include "vdapi/net/file_desc.h"
#include "vdapi/net/command_codes.h"
#include "vdapi/net/resolver.h"
#include "vdapi/proc/starter_paths.h"
#include "vdapi/queue/outbound_connection.h"

namespace {

int record_fd = -1;
std::atomic<int> last_signal{0};

void note(const std::string& line) {
  std::string l = line + "\n";
  (void)!write(record_fd, l.data(), l.size());
}

void onSignal(int sig) {
  char buf[32];
  int n = snprintf(buf, sizeof buf, "signal %d\n", sig);
  (void)!write(record_fd, buf, n);
  last_signal = sig;
}

std::string comm, stepId;
Job* job = nullptr;

std::unique_ptr<vd::OutboundConnection> connectStartd() {
  string why;
  auto c = vd::OutboundConnection::openUnix((comm + "/.vandl_startd_sun").c_str(), 10, &why);
  if (!c) note(std::string("error connect ") + why.c_str());
  return c;
}

int readAnswer(VdStream& s) {
  int v = -99;
  if (!vd::receiveAck(s, v)) return -99;
  return v;
}

JobStep* theStep() {
  if (!job) return nullptr;
  UiLink<JobStep>* c = nullptr;
  return job->stepList().first(c);
}

Status* myStatus(Step& step) {
  StepMachineList::Link* c = nullptr;
  while (auto* a = step.machineList().list().next(c)) {
    if (a->object && vd::nameCompare(a->object->name().c_str(), OfficialHostname.c_str()) == 0) return a->attribute;
  }
  return nullptr;
}

void fetch() {
  auto c = connectStartd();
  if (!c || !c->beginTransaction(vd::kCmdSendJobStep, 0x54000058)) return;
  VdStream& s = c->stream();
  string id(stepId.c_str());
  if (!s.route(id) || !s.endofrecord(1)) return note("error send 88");
  int known = readAnswer(s);
  note("answer 88 " + std::to_string(known));
  if (known != 1) return;
  s.decode();
  s.setRouteWord(0x45000058);
  Element* e = nullptr;
  if (!Element::route_decode(s, e) || !e || e->sub_type() != kTypeJob) return note("error job");
  s.skiprecord();
  job = static_cast<Job*>(e);
  vd::sendAck(s, 1);
  JobStep* step = theStep();
  note("job " + std::string(step ? step->id().c_str() : "?") + " tasks " +
       std::to_string(step ? step->startdTaskCount() : -1));
}

void status(int code) {
  JobStep* step = theStep();
  if (!step || !myStatus(*step)) return note("error no step");
  myStatus(*step)->state(code);
  auto c = connectStartd();
  if (!c || !c->beginTransaction(vd::kCmdJobStatus, 0x5400003F)) return;
  VdStream& s = c->stream();
  string id(stepId.c_str());
  Element* el = step;
  if (!s.route(id) || !s.route(el) || !s.endofrecord(1)) return note("error send 63");
  note("answer 63 " + std::to_string(readAnswer(s)));
}

// 63 with a step that does not decode (`broken`), or with a step that
// carries no Status of this machine.
void badStatus(bool broken) {
  auto c = connectStartd();
  if (!c || !c->beginTransaction(vd::kCmdJobStatus, 0x5400003F)) return;
  VdStream& s = c->stream();
  string id(stepId.c_str());
  bool ok = s.route(id);
  JobStep other;
  other.setId(id);
  if (broken) {
    int type = kTypeStep, attribute = 99999;
    ok = ok && xdr_int(s.xdrs(), &type) && xdr_int(s.xdrs(), &attribute);
  } else {
    Element* el = &other;
    ok = ok && s.route(el);
  }
  if (!ok || !s.endofrecord(1)) return note("error send 63");
  note(std::string(broken ? "broken" : "other") + " 63 " + std::to_string(readAnswer(s)));
}

void finalFile(int code) {
  JobStep* step = theStep();
  if (!step || !myStatus(*step)) return note("error no step");
  myStatus(*step)->state(code);
  datum d = {nullptr, 0};
  VdBufferStream b(&d);
  b.setRouteWord(0x5400003F);
  b.encode();
  Element* el = step;
  b.route(el);
  std::string path = vd::starterFinalStatusPath(string(stepId.c_str())).c_str();
  std::ofstream(path, std::ios::binary).write(b.bytes().data(), static_cast<std::streamsize>(b.bytes().size()));
  note("finalfile " + std::to_string(code));
}

void ckpt(int event) {
  CkptUpdateData r;
  r.stepId() = string(stepId.c_str());
  r.setEvent(event);
  auto c = connectStartd();
  if (!c || !c->beginTransaction(vd::kCmdCkptUpdate, 0x5400005D)) return;
  VdStream& s = c->stream();
  Element* el = &r;
  if (!s.route(el) || !s.endofrecord(1)) return note("error send 93");
  note("answer 93 " + std::to_string(readAnswer(s)));
}

}  // namespace

namespace {

// The master's orders and the keyboard datagram: `arg` is the class list
// (comma separated) of 85/86, the event of 61, the integer of 111/112,
// the name of 67 ("-" for none at all), the machine of 36; "broken" sends
// an integer where a record belongs. Prints "sent", or the int answered.
bool sendMasterOrder(VdStream& s, int command, const std::string& arg) {
  bool ok = true;
  if (command == vd::kCmdDrainClass || command == vd::kCmdResumeClass || command == vd::kCmdAcctEvent) {
    if (arg == "broken") {
      int junk = 12345;
      ok = xdr_int(s.xdrs(), &junk);
    } else {
      CtlParms p;
      std::string rest = arg;
      while (!rest.empty()) {
        size_t comma = rest.find(',');
        std::string word = rest.substr(0, comma);
        if (command == vd::kCmdAcctEvent) {
          p.eventName() = string(word.c_str());
        } else {
          p.classList().insert(string(word.c_str()));
        }
        rest = comma == std::string::npos ? "" : rest.substr(comma + 1);
      }
      Element* e = &p;
      ok = s.route(e);
    }
  } else if (command == vd::kCmdLogsControl || command == vd::kCmdSavelogControl) {
    Element* e = Element::allocate_int(atoi(arg.c_str()));
    ok = s.route(e);
    vd::freeElement(e);
  } else if (command == vd::kCmdCMNotify && arg != "-") {
    string name(arg.c_str());
    ok = s.route(name);
  } else if (command == vd::kCmdProtocolReset) {
    string name(arg.c_str());
    int version = 1;
    ok = s.route(name) && xdr_int(s.xdrs(), &version);
  }
  return ok && s.endofrecord(1);
}

bool answered(int command) { return command == vd::kCmdLogsControl || command == vd::kCmdSavelogControl; }

std::vector<std::string> fields(const std::string& arg) {
  std::vector<std::string> out;
  std::string rest = arg;
  for (;;) {
    size_t colon = rest.find(':');
    out.push_back(rest.substr(0, colon));
    if (colon == std::string::npos) return out;
    rest = rest.substr(colon + 1);
  }
}

// 16 "<step id>:<port>", 17 "<step id>", 35 "<step id>:<seconds>:<hard>:<soft>",
// 172 "<step id>", "-" for a query without one, "truncated" for a body
// cut short. Prints the answer ("answer N", with the figures of a 172's
// 0), or "sent".
int sendToolRequest(vd::OutboundConnection& c, int command, const std::string& arg) {
  VdStream& s = c.stream();
  std::vector<std::string> f = fields(arg);
  int word = command == vd::kCmdQueryZrmStat ? 0x140000AC : command == vd::kCmdJobModify ? 0x24000023 : 0x34000000 | command;
  if (!c.beginTransaction(command, word)) return printf("closed\n"), 0;
  bool ok = true;
  if (command == vd::kCmdQueryZrmStat) {
    if (arg == "truncated") {
      int junk = 7;
      ok = xdr_int(s.xdrs(), &junk);
    } else {
      QueryParms q;
      q.setQueryFlags(4);
      if (arg != "-") q.stepList().insert(string(arg.c_str()));
      Element* e = &q;
      ok = s.route(e);
    }
  } else {
    string id(f[0].c_str());
    ok = s.route(id);
    if (command == vd::kCmdStartdPurge) {
      int port = f.size() > 1 ? atoi(f[1].c_str()) : 0;
      ok = ok && xdr_int(s.xdrs(), &port);
    } else if (command == vd::kCmdJobModify) {
      long long seconds = f.size() > 1 ? atoll(f[1].c_str()) : 0;
      int hard = f.size() > 2 ? atoi(f[2].c_str()) : 0, soft = f.size() > 3 ? atoi(f[3].c_str()) : 0;
      ok = ok && vd_linux_xdr_int64_t(s.xdrs(), &seconds) && xdr_int(s.xdrs(), &hard) && xdr_int(s.xdrs(), &soft);
    }
  }
  if (!ok || !s.endofrecord(1)) return printf("closed\n"), 0;
  if (command == vd::kCmdRmStartdFiles || command == vd::kCmdJobModify) {
    // No answer: the end of the connection shows the request was read.
    if (!c.beginTransaction(vd::kCmdEndConnection, 0) || !s.endofrecord(1)) return printf("closed\n"), 0;
    printf("sent\n");
    return 0;
  }
  s.decode();
  int v = -99;
  if (!xdr_int(s.xdrs(), &v)) return printf("closed\n"), 0;
  if (command == vd::kCmdQueryZrmStat && v == 0) {
    long long cpu = 0, peak = 0;
    int pct = 0, mem = 0;
    if (!vd_linux_xdr_int64_t(s.xdrs(), &cpu) || !xdr_int(s.xdrs(), &pct) || !xdr_int(s.xdrs(), &mem) ||
        !vd_linux_xdr_int64_t(s.xdrs(), &peak))
      return printf("closed\n"), 0;
    printf("answer 0 %lld %d %d %lld\n", cpu, pct, mem, peak);
    return 0;
  }
  printf("answer %d\n", v);
  return 0;
}

bool isToolRequest(int command) {
  return command == vd::kCmdStartdPurge || command == vd::kCmdRmStartdFiles || command == vd::kCmdQueryZrmStat ||
         command == vd::kCmdJobModify;
}

bool isMasterOrder(int command) {
  switch (command) {
    case vd::kCmdDrainSchedd: case vd::kCmdResumeSchedd: case vd::kCmdFlushSchedd: case vd::kCmdSuspend:
    case vd::kCmdDrainClass: case vd::kCmdResumeClass: case vd::kCmdAcctEvent: case vd::kCmdLogsControl:
    case vd::kCmdSavelogControl: case vd::kCmdCMNotify: case vd::kCmdProtocolReset:
      return true;
    default:
      return false;
  }
}

// One datagram 28 to <COMM>/.vandl_startd_dgram.
int sendKeyboard() {
  sockaddr_un to = {};
  to.sun_family = AF_UNIX;
  std::string path = std::string(param("COMM").c_str()) + "/" + StartdUnixDgramFileName;
  strncpy(to.sun_path, path.c_str(), sizeof to.sun_path - 1);
  FileDesc fd(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  VdDatagramStream s;
  s.setTimeout(5);
  vd::ClientHello hello;
  hello.version = vd::kProtocolVersion;
  hello.host = OfficialHostname;
  vd::TransactionHeader h;
  h.command = vd::kCmdXEvent;
  h.version = vd::kProtocolVersion;
  h.route_word = 0x1400001C;
  bool ok = fd.fd() >= 0 && vd::sendDatagramHead(s, hello, h) && s.endofrecord(1) &&
            s.sendTo(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
  printf(ok ? "sent\n" : "closed\n");
  return 0;
}

}  // namespace

// starter_standin --send <tcp|unix|dgram> <command> <step id, pid or
// order argument>: one request to the machine daemon of VANDL_HOSTNAME,
// as whoever runs it; prints the int answered, "sent" for a request
// without an answer, or "closed" when the daemon closed the connection.
int sendOne(int argc, char** argv) {
  if (argc < 5) return 64;
  try {
    config("", 0);
  } catch (VdError* e) {
    printf("config %s\n", e->text());
    return 66;
  }
  vd::installPeerAuthentication();
  if (!strcmp(argv[2], "dgram")) return sendKeyboard();
  string why;
  std::unique_ptr<vd::OutboundConnection> c;
  if (!strcmp(argv[2], "unix")) {
    c = vd::OutboundConnection::openUnix((std::string(param("COMM").c_str()) + "/.vandl_startd_sun").c_str(), 10, &why);
  } else {
    // VD_SEND_TO names another machine's daemon (a tool run elsewhere).
    const char* to = getenv("VD_SEND_TO");
    c = vd::OutboundConnection::open(to && *to ? to : OfficialHostname.c_str(), 9611, 10, &why);
  }
  if (!c) {
    printf("refused %s\n", why.c_str());
    return 0;
  }
  int command = atoi(argv[3]);
  if (isToolRequest(command)) return sendToolRequest(*c, command, argv[4]);
  if (isMasterOrder(command)) {
    if (!c->beginTransaction(command, 0x94000000 | command) || !sendMasterOrder(c->stream(), command, argv[4])) {
      printf("closed\n");
      return 0;
    }
    int v = -99;
    if (!answered(command)) {
      printf("sent\n");
    } else if (vd::receiveAck(c->stream(), v)) {
      printf("answer %d\n", v);
    } else {
      printf("closed\n");
    }
    return 0;
  }
  if (!c->beginTransaction(command, (command == 53 ? 0x24000000 : 0x54000000) | command)) return 67;
  VdStream& s = c->stream();
  bool ok;
  if (command == vd::kCmdAvailableStarter) {
    int pid = atoi(argv[4]);
    ok = xdr_int(s.xdrs(), &pid);
  } else {
    string id(argv[4]);
    ok = s.route(id);
  }
  if (!ok || !s.endofrecord(1)) {
    printf("closed\n");
    return 0;
  }
  int v = -99;
  if (command == vd::kCmdAvailableStarter) {
    // Nothing is answered: a header of 0 after it shows whether the
    // daemon kept the connection.
    s.decode();
    char b;
    int n = static_cast<int>(read(c->fd(), &b, 1));
    printf(n == 0 ? "closed\n" : "open\n");
    return 0;
  }
  if (vd::receiveAck(s, v)) {
    printf("answer %d\n", v);
  } else {
    printf("closed\n");
  }
  return 0;
}

int main(int argc, char** argv) {
  if (argc >= 2 && !strcmp(argv[1], "--send")) return sendOne(argc, argv);
  if (argc < 3) return 64;
  record_fd = open(argv[2], O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (record_fd < 0) return 65;
  setsid();
  bool recovery = false;
  std::string args;
  for (int i = 3; i < argc; ++i) {
    args += std::string(" ") + argv[i];
    if (!strcmp(argv[i], "-c") && i + 1 < argc) comm = argv[i + 1];
    if (!strcmp(argv[i], "-s") && i + 1 < argc) stepId = argv[i + 1];
    if (!strcmp(argv[i], "-r")) recovery = true;
  }
  for (int sig : {SIGINT, SIGTERM, SIGQUIT, SIGHUP, SIGUSR1, SIGUSR2, SIGCONT}) signal(sig, onSignal);
  note("argv" + args);
  try {
    config("", 0);
  } catch (VdError* e) {
    note(std::string("error config ") + e->text());
    return 66;
  }
  vd::installPeerAuthentication();
  vd_test::ScriptedPeer orders("127.0.0.1");
  for (int code : {64, 78, 89, 94, 95, 96}) {
    orders.on(code, [code](vd_test::ScriptedRequest& r) {
      if (code == vd::kCmdJobLimit) {
        int type = -1;
        r.readInt(type);
        Element* e = nullptr;
        std::string values;
        if (Element::route_decode(r.stream, e) && e) {
          if (auto* l = dynamic_cast<VdLimit*>(e))
            values = " " + std::to_string(l->kind()) + " " + std::to_string(l->soft()) + " " + std::to_string(l->hard());
          vd::freeElement(e);
        }
        note("order 78 type " + std::to_string(type) + values);
        return;
      }
      note("order " + std::to_string(code));
      if (code == 94) {
        r.stream.skiprecord();
        r.answerInt(1);
      }
    });
  }
  // A prestarted starter's step comes with 128.
  orders.on(vd::kCmdJobStepCmd, [](vd_test::ScriptedRequest& r) {
    Element* e = nullptr;
    bool ok = Element::route_decode(r.stream, e) && e && e->sub_type() == kTypeJob;
    r.stream.skiprecord();
    if (ok && !job) {
      job = static_cast<Job*>(e);
      JobStep* step = theStep();
      if (step) stepId = step->id().c_str();
      note("order 128 " + stepId);
    } else if (e) {
      vd::freeElement(e);
    }
    r.answerInt(ok ? 1 : 0);
  });
  std::string err = orders.startUnix(comm + "/." + std::to_string(getpid()) + "_startd_sun");
  if (!err.empty()) note("error listen " + err);
  note("pid " + std::to_string(getpid()));

  std::ifstream script(argv[1]);
  std::string line;
  while (std::getline(script, line)) {
    if (line.rfind("first:", 0) == 0) {
      if (recovery) continue;
      line = line.substr(6);
    } else if (line.rfind("recovery:", 0) == 0) {
      if (!recovery) continue;
      line = line.substr(9);
    }
    std::istringstream in(line);
    std::string op;
    int n = 0;
    in >> op >> n;
    if (op == "fetch") {
      fetch();
    } else if (op == "status") {
      status(n);
    } else if (op == "brokenstatus" || op == "otherstatus") {
      badStatus(op == "brokenstatus");
    } else if (op == "finalfile") {
      finalFile(n);
    } else if (op == "ckpt") {
      ckpt(n);
    } else if (op == "available") {
      auto c = connectStartd();
      int pid = getpid();
      if (c && c->beginTransaction(vd::kCmdAvailableStarter, 0x54000081) && xdr_int(c->stream().xdrs(), &pid) &&
          c->stream().endofrecord(1)) {
        note("available");
      }
    } else if (op == "waitorder") {
      if (!orders.waitServed(n, 1, 30)) note("error no order " + std::to_string(n));
    } else if (op == "waitsignal") {
      for (int i = 0; i < 3000 && last_signal == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      last_signal = 0;
    } else if (op == "grandchild") {
      pid_t g = fork();
      if (g == 0) {
        signal(SIGTERM, SIG_IGN);
        for (;;) pause();
      }
      note("grandchild " + std::to_string(g));
    } else if (op == "exit") {
      orders.stop();
      _exit(n);
    } else if (op == "die") {
      raise(SIGKILL);
    }
  }
  orders.stop();
  _exit(0);
}

// A raw submitter for the arrival tests: GetJobid and JobArrived on the
// library's streams, bent the way a case asks. Run as a machine of a test
// cluster (its configuration in the environment), as root or a test user.
//
//   arrival_client HOST CASE [NUMBER]
//
// Prints what it saw, one "key=value" a line: number, ack1, ack2, reason.
// Cases: plain, v99, noflag (command file flag 0), otheruid, otherhost,
// unknown (a number never handed out), given (NUMBER from another run),
// twice (the job sent again on a second connection), dupstep, notidle,
// dispatched, cluster, clusterinput (the pair in VD_CLUSTER_INPUT), cutsecond (close in the middle of the
// second of three executables), oversize (a chunk beyond the body's size),
// big (an executable of NUMBER MiB), api (an API job: no files),
// apinoalloc (an API job whose step allocates no machine for itself),
// private (its step's environment holds VDPRIVATE-ENV and its command file
// text VDPRIVATE-JCF), leave (the submitter leaves before the second
// acknowledgement: it shuts its side of the connection with its last
// record, in the same segment, and then reads what comes); plain with
// NUMBER above 1 submits that many jobs in turn.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <rpc/xdr.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "vdapi/auth/peer_auth.h"
#include "vdapi/config/configuration.h"
#include "vdapi/log/vd_error.h"
#include "vdapi/model/cluster_file.h"
#include "vdapi/model/cluster_info.h"
#include "vdapi/model/credential.h"
#include "vdapi/model/job.h"
#include "vdapi/model/route_word.h"
#include "vdapi/model/step.h"
#include "vdapi/model/step_vars.h"
#include "vdapi/net/command_codes.h"
#include "vdapi/net/file_desc.h"
#include "vdapi/net/framing.h"
#include "vdapi/net/vd_stream.h"
#include "vdapi/queue/outbound_connection.h"
#include "vdapi/submit/job_arrival.h"
#include "vdapi/submit/submit.h"
#include "vdapi/transfer/file_body.h"
#include "vdapi/transfer/net_file.h"

namespace {

std::string g_case;

int readAck(VdStream& s) {
  int v = -100;
  s.decode();
  if (!xdr_int(s.xdrs(), &v)) return -100;
  s.skiprecord();
  return v;
}

bool header(vd::OutboundConnection& c, int command, int version) {
  vd::TransactionHeader h;
  h.command = command;
  h.version = version;
  h.route_word = routeWord(vd::kWriterLibraryClient, vd::kDestQueueDaemon, command);
  c.stream().encode();
  c.stream().setRouteWord(h.route_word);
  return vd::sendTransactionHeader(c.stream(), h) != 0;
}

std::unique_ptr<vd::OutboundConnection> connect(const char* host) {
  string why;
  std::unique_ptr<vd::OutboundConnection> c = vd::OutboundConnection::open(host, 9605, 10, &why);
  if (!c) printf("connect=%s\n", why.c_str());
  return c;
}

int getJobid(vd::OutboundConnection& c, string* host) {
  if (!header(c, vd::kCmdGetJobid, vd::kProtocolVersion) || !c.stream().endofrecord(1)) return -1;
  c.stream().decode();
  int n = -1;
  if (!c.stream().route(*host) || !xdr_int(c.stream().xdrs(), &n)) return -1;
  c.stream().skiprecord();
  return n;
}

void sendFile(VdStream& s, const char* path) {
  std::unique_ptr<FileDesc> f(FileDesc::open(path, O_RDONLY));
  NetFile net(string(path), f.get(), &s);
  net.send();
}

}  // namespace

namespace {

int once(const char* host, int given) {
  std::unique_ptr<vd::OutboundConnection> c = connect(host);
  if (!c) return 1;
  string scheddHost;
  int number = getJobid(*c, &scheddHost);
  printf("number=%d\n", number);
  fflush(stdout);
  if (number < 0) return 1;
  if (g_case == "numberonly") return 0;

  // The job as the library's submission builds it.
  std::string bigPath;
  Job job;
  job.setName("raw");
  std::vector<std::string> exes = {"/bin/true"};
  if (g_case == "cutsecond") exes = {"/bin/true", "/bin/ls", "/bin/echo"};
  if (g_case == "big") {
    char tmpl[] = "/tmp/vdbig.XXXXXX";
    int fd = mkstemp(tmpl);
    bigPath = tmpl;
    std::vector<char> mb(1 << 20, 'b');
    for (int i = 0; i < given; ++i) {
      if (write(fd, mb.data(), mb.size()) != static_cast<ssize_t>(mb.size())) break;
    }
    close(fd);
    exes = {bigPath};
  }
  bool api = g_case == "api" || g_case == "apinoalloc";
  if (api) {
    exes.clear();
    job.setApi(1, 12345);
  }
  for (const std::string& e : exes) job.executables().insert(string(e.c_str()));
  int steps = g_case == "dupstep" ? 2 : 1;
  for (int i = 0; i < steps; ++i) {
    JobStep* step = new JobStep();
    if (g_case == "apinoalloc") step->setFlags(NO_ALLOCATE);
    job.stepList().addStep(step);
  }
  VdError* err = nullptr;
  if (vd::prepareJob(job, 1, &err) != 0) {
    printf("prepare=failed\n");
    return 2;
  }
  int useNumber = number;
  if (g_case == "unknown") useNumber = number + 1000;
  if (g_case == "given") useNumber = given;
  job.setScheddHost(g_case == "otherhost" ? string("node1") : scheddHost);
  job.setNumber(useNumber);
  vd::numberSteps(job);
  UiLink<JobStep>* cursor = nullptr;
  JobStep* first = job.firstStep(cursor);
  if (g_case == "dupstep") {
    JobStep* second = job.nextStep(cursor);
    second->setId(first->id());
    second->setNumber(first->number());
  }
  if (g_case == "private") {
    job.commandFile() = "# @ executable = /bin/true\n# VDPRIVATE-JCF\n# @ queue\n";
    first->stepVars().environment().insert(string("SECRET=VDPRIVATE-ENV"));
  }
  // A submitter that leaves the macros to the queue daemon.
  if (g_case == "macros") first->stepVars().outputFile() = "$(host).$(jobid).$(stepid).$(nosuch).out";
  if (g_case == "notidle") first->setState(STATE_RUNNING);
  if (g_case == "dispatched") first->setDispatchCount(1);
  if (g_case == "otheruid") {
    Credential* cr = job.credential();
    cr->setIdentity(cr->userName(), getuid() + 1, string(""), getgid());
  }
  if (g_case == "cluster" || g_case == "metric") {
    ClusterInfo* info = new ClusterInfo();
    if (g_case == "metric") {
      // What the parser makes of "cluster_list = any".
      info->requestedClusters().insert(string("any"));
      info->setMetricRequest(1);
    }
    job.setClusterInfo(info);
  }
  if (g_case == "clusterinput") {
    // VD_CLUSTER_INPUT "<submitting path>|<running path>", else a running
    // path that is no absolute path.
    const char* pair = getenv("VD_CLUSTER_INPUT");
    std::string text = pair && *pair ? pair : "/gpfs/in.dat|in.dat";
    size_t bar = text.find('|');
    Job::addClusterFile(job.clusterInputFiles(), string(text.substr(0, bar).c_str()),
                        string(bar == std::string::npos ? "" : text.substr(bar + 1).c_str()));
  }

  int version = g_case == "v99" ? 99 : vd::kProtocolVersion;
  for (int round = 0; round < (g_case == "twice" ? 2 : 1); ++round) {
    if (round == 1) {
      c = connect(host);
      if (!c) return 1;
    }
    VdStream& s = c->stream();
    Element* e = &job;
    if (!header(*c, vd::kCmdJobArrived, version) || !s.route(e) || !s.endofrecord(1)) {
      printf("send=failed\n");
      return 1;
    }
    if (g_case == "plain") {
      // The first answer's bytes as they are on the wire.
      unsigned char b[8] = {};
      if (recv(c->fd(), b, sizeof b, MSG_PEEK | MSG_WAITALL) == 8) {
        printf("ack1bytes=%02x%02x%02x%02x%02x%02x%02x%02x\n", b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7]);
      }
    }
    int ack1 = readAck(s);
    printf("ack1=%d\n", ack1);
    fflush(stdout);
    if (ack1 != 1) continue;
    for (size_t i = 0; i < exes.size(); ++i) {
      if (g_case == "cutsecond" && i == 1) {
        s.encode();
        vd::BodyWriter w(s);
        w.size(100000);
        std::vector<char> half(30000, 'h');
        w.chunk(half.data(), static_cast<int>(half.size()));
        s.endofrecord(1);
        printf("closed=1\n");
        return 0;
      }
      if (g_case == "oversize") {
        s.encode();
        vd::BodyWriter w(s);
        w.size(10);
        std::vector<char> more(100, 'o');
        w.chunk(more.data(), static_cast<int>(more.size()));
        w.end();
        continue;
      }
      sendFile(s, exes[i].c_str());
    }
    // Held back until the shutdown sends it, so that the daemon reads the
    // last record and the end of the connection together.
    const int on = 1;
    if (g_case == "leave") setsockopt(c->fd(), IPPROTO_TCP, TCP_CORK, &on, sizeof on);
    if (version >= 100 && job.apiFlag() != 1) {
      int flag = g_case == "noflag" ? 0 : 1;
      s.encode();
      xdr_int(s.xdrs(), &flag);
      s.endofrecord(1);
      if (flag) sendFile(s, "/etc/hostname");
    }
    if (g_case == "leave") shutdown(c->fd(), SHUT_WR);
    int ack2 = readAck(s);
    printf("ack2=%d\n", ack2);
    if (ack2 == 2) {
      string reason;
      s.decode();
      if (s.route(reason)) s.skiprecord();
      // One line: its line breaks as " | ".
      std::string line = reason.c_str();
      for (size_t at; (at = line.find('\n')) != std::string::npos;) line.replace(at, 1, " | ");
      printf("reason=%s\n", line.c_str());
    }
    fflush(stdout);
    if (ack2 == 1 && header(*c, 0, version)) s.endofrecord(1);
  }
  if (!bigPath.empty()) unlink(bigPath.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const char* host = argv[1];
  g_case = argv[2];
  int given = argc > 3 ? atoi(argv[3]) : 0;
  if (config("", 0) != 0) {
    printf("config=failed\n");
    return 2;
  }
  vd::installPeerAuthentication();
  // "plain N" submits N jobs one after the other (the benchmark's load).
  if (g_case == "plain" && given > 1) {
    int failed = 0;
    for (int i = 0; i < given; ++i) failed += once(host, 0) != 0;
    return failed ? 1 : 0;
  }
  return once(host, given);
}

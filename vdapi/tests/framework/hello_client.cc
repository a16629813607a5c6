// The clients of an ordinary user in the hardening tests, as a program of
// its own: the test forks, takes the user's identity and execs it, so no
// fork of the test's threaded process ever runs more than that.
//
//   hello_client tcp <from> <host> <to> <port> <mode> [count]
//   hello_client unix <path> <mode> [count]
//
// Modes: "echo" one request 90 (answered 1 within 5 s: exit 0); "decode"
// one request 95 with a hundred empty jobs (answered 1: exit 0); "idle"
// <count> proved connections that send nothing more; "dripbody" <count>
// proved connections that open a request 95 and drip its body a byte a
// second; "unfinished" <count> proved connections, each with a request 95
// whose vector of a million empty jobs stops after about 10 MiB of
// decoded memory. The last three hold on until standard input ends; exit
// 0 when every connection was proved.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "vdapi/auth/peer_auth.h"
#include "vdapi/model/element.h"
#include "vdapi/model/job.h"
#include "vdapi/model/types.h"
#include "vdapi/net/file_desc.h"
#include "vdapi/net/framing.h"
#include "vdapi/net/vd_stream.h"
#include "vdapi/net/wire_limits.h"
#include "vdapi/tests/framework/raw_request.h"

namespace {

constexpr int kEcho = 90;
constexpr int kDecode = 95;

struct Connection {
  int fd = -1;
  std::unique_ptr<FileDesc> file;
  std::unique_ptr<VdStream> s;
  bool ok = false;
};

void putWords(std::vector<char>& out, std::initializer_list<unsigned int> ws) {
  for (unsigned int w : ws) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(w >> shift));
  }
}

int connectTo(const std::vector<std::string>& where) {
  if (where[0] == "unix") {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    strncpy(a.sun_path, where[1].c_str(), sizeof a.sun_path - 1);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return -1;
    return fd;
  }
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  inet_pton(AF_INET, where[1].c_str(), &sa.sin_addr);
  if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return -1;
  sa.sin_port = htons(static_cast<uint16_t>(atoi(where[4].c_str())));
  inet_pton(AF_INET, where[3].c_str(), &sa.sin_addr);
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return -1;
  return fd;
}

Connection prove(const std::vector<std::string>& where) {
  Connection c;
  c.fd = connectTo(where);
  if (c.fd < 0) return c;
  c.file = std::make_unique<FileDesc>(c.fd);
  c.s = std::make_unique<VdStream>(c.file.get());
  bool tcp = where[0] == "tcp";
  string why;
  c.ok = vd::helloAsClient(*c.s, c.fd, tcp ? where[2].c_str() : "node1", "node1", tcp ? atoi(where[4].c_str()) : 0,
                           false, nullptr, &why);
  return c;
}

// The start of a record fragment that is not the last, announcing
// `length` bytes, with the header of 95.
std::vector<char> openRequest(unsigned int length) {
  std::vector<char> out;
  putWords(out, {length, static_cast<unsigned int>(kDecode), static_cast<unsigned int>(vd::kProtocolVersion), 0});
  return out;
}

// A vector of a million empty jobs, its first `jobs` of them.
std::vector<char> emptyJobsStart(int jobs) {
  std::vector<char> out;
  putWords(out, {kTypeElementVector, 1000000});
  for (int i = 0; i < jobs; ++i) putWords(out, {kTypeJob, static_cast<unsigned int>(vd::kEndTag)});
  return out;
}

// True once standard input has ended, waiting at most `ms`.
bool inputEnded(int ms) {
  pollfd p = {0, POLLIN, 0};
  if (poll(&p, 1, ms) <= 0) return false;
  char byte;
  return read(0, &byte, 1) <= 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  size_t m = args.size() > 0 && args[0] == "unix" ? 2 : 5;
  if (args.size() <= m) return 2;
  std::vector<std::string> where(args.begin(), args.begin() + static_cast<long>(m));
  std::string mode = args[m];
  int count = args.size() > m + 1 ? atoi(args[m + 1].c_str()) : 1;
  vd::installPeerAuthentication();
  vd::installJobTypes();
  if (mode == "echo" || mode == "decode") {
    Connection c = prove(where);
    if (!c.ok) return 10;
    c.s->setTimeout(5);
    std::vector<char> body;
    if (mode == "decode") {
      putWords(body, {kTypeElementVector, 100});
      for (int i = 0; i < 100; ++i) putWords(body, {kTypeJob, static_cast<unsigned int>(vd::kEndTag)});
    }
    return vd_hardening::request(*c.s, mode == "echo" ? kEcho : kDecode, vd::kProtocolVersion, body) == 1 ? 0 : 11;
  }
  std::vector<Connection> held;
  int proved = 0;
  for (int i = 0; i < count; ++i) {
    held.push_back(prove(where));
    proved += held.back().ok;
  }
  std::vector<char> first;
  std::vector<char> drip;
  if (mode == "dripbody") {
    first = openRequest(0x00FFFFFF);
    drip = emptyJobsStart(64);
  } else if (mode == "unfinished") {
    long long perJob = static_cast<long long>(sizeof(Job)) - 8 * vd::kDecodeMemoryPerByte;
    std::vector<char> jobs = emptyJobsStart(static_cast<int>(10LL * 1024 * 1024 / (perJob > 0 ? perJob : 1)));
    first = openRequest(static_cast<unsigned int>(12 + jobs.size()));
    first.insert(first.end(), jobs.begin(), jobs.end());
  }
  for (Connection& c : held) {
    if (c.ok && !first.empty()) (void)!::send(c.fd, first.data(), first.size(), MSG_NOSIGNAL);
  }
  // The drip, a byte a second, until the test ends it.
  for (size_t at = 0; !inputEnded(1000);) {
    if (at >= drip.size()) continue;
    for (Connection& c : held) {
      if (c.ok) (void)!::send(c.fd, &drip[at], 1, MSG_NOSIGNAL);
    }
    ++at;
  }
  return proved == count ? 0 : 12;
}

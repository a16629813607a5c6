// vdpeer: a scriptable wire peer that plays a daemon or a command of one
// machine (the one VANDL_CONFIG and VANDL_HOSTNAME name) for the tests of
// the programs. Commands come one per line from standard input or a
// script; every exchange and every command's result is one JSON line.
// The commands and lines are described in docs/vdpeer.md.
#include <grp.h>
#include <pwd.h>
#include <signal.h>

#include <atomic>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

#include "tests/support/scripted_peer.h"
#include "tests/support/scripted_send.h"
#include "tests/support/vdpeer_roles.h"
#include "tests/support/vdpeer_starter.h"
#include "tests/support/wire_items.h"
#include "vdapi/auth/peer_auth.h"
#include "vdapi/framework/net_process.h"
#include "vdapi/config/configuration.h"
#include "vdapi/log/vd_error.h"
#include "vdapi/net/resolver.h"
#include "vdapi/queue/outbound_connection.h"

namespace vd_test {
namespace {

// The stand-in's own values, for ${PID}, ${STEP} and ${COMM} in command
// lines: a starter's step comes with -s, its directory with -c.
std::map<std::string, std::string> gVariables;

std::string substitute(const std::string& line) {
  std::string out = line;
  for (const auto& [name, value] : gVariables) {
    std::string key = "${" + name + "}";
    for (size_t at = out.find(key); at != std::string::npos; at = out.find(key, at + value.size()))
      out.replace(at, key.size(), value);
  }
  return out;
}

// Set by "ignore TERM": SIGTERM no longer ends the peer.
std::atomic<bool> ignoreTerm{false};


class Peer {
 public:
  explicit Peer(FILE* out, bool verbose) : out_(out), verbose_(verbose) {}

  // Runs one command line; false for quit.
  bool run(const std::string& line);
  void stopAll() {
    for (auto& p : peers_) p->stop();
    held_.clear();
  }
  void emit(const std::string& json) {
    std::lock_guard<std::mutex> g(out_lock_);
    fprintf(out_, "%s\n", json.c_str());
    fflush(out_);
  }

 private:
  std::string listenTcp(int port, const std::string& host);
  std::string listenUnix(const std::string& path);
  std::string listenDatagram(const std::string& path);
  std::string role(const std::vector<std::string>& w);
  std::string rule(const std::vector<std::string>& w);
  std::string send(const std::vector<std::string>& w);
  std::string wait(const std::vector<std::string>& w);
  std::string starter(const std::vector<std::string>& w);
  std::string setRule(int code, const Rule& r);
  void attach(ScriptedPeer& p);
  void logged(const Exchange& x);

  FILE* out_;
  bool verbose_;
  std::mutex out_lock_;
  std::vector<std::unique_ptr<ScriptedPeer>> peers_;
  std::map<int, Rule> rules_;
  std::mutex count_lock_;
  std::condition_variable counted_;
  std::map<int, int> counts_;  // exchanges in, by code
  StarterStep step_;            // the step a starter fetched
  std::vector<std::unique_ptr<vd::OutboundConnection>> held_;  // sends kept open unread
  int seq_ = 0;
};

bool number(const std::string& text, long long& v) {
  try {
    size_t used = 0;
    v = std::stoll(text, &used, 0);
    return used == text.size();
  } catch (...) {
    return false;
  }
}

// This machine's name as the configuration in use knows it.
std::string localHost() {
  std::shared_ptr<vd::Configuration> c = vd::currentConfig();
  return c ? c->officialHostname().c_str() : vd::officialHostName("").c_str();
}

std::string firstAddress(const std::string& host, std::string* why) {
  SimpleVector<string> addresses(0, 4);
  if (!vd::resolveName(host.c_str(), nullptr, &addresses) || addresses.size() == 0) {
    *why = "host " + host + " has no address";
    return "";
  }
  return addresses[0].c_str();
}

void Peer::logged(const Exchange& x) {
  emit(exchangeJson(x));
  if (x.direction != "in" || x.code == 0) return;
  std::lock_guard<std::mutex> g(count_lock_);
  counts_[x.code]++;
  counted_.notify_all();
}

void Peer::attach(ScriptedPeer& p) {
  p.setVerbose(verbose_);
  p.onExchange([this](const Exchange& x) { logged(x); });
  for (const auto& [code, r] : rules_) p.rule(code, r);
}

std::string Peer::listenTcp(int port, const std::string& host) {
  std::string why;
  std::string address = firstAddress(host, &why);
  if (address.empty()) return why;
  auto p = std::make_unique<ScriptedPeer>(address);
  attach(*p);
  why = p->start(port);
  if (!why.empty()) return why;
  emit("{\"listening\":" + jsonString(p->hostName()) + ",\"address\":" + jsonString(address) +
       ",\"port\":" + std::to_string(p->port()) + "}");
  peers_.push_back(std::move(p));
  return "";
}

std::string Peer::listenUnix(const std::string& path) {
  auto p = std::make_unique<ScriptedPeer>();
  attach(*p);
  std::string why = p->startUnix(path);
  if (!why.empty()) return why;
  emit("{\"listening\":" + jsonString(p->hostName()) + ",\"path\":" + jsonString(path) + "}");
  peers_.push_back(std::move(p));
  return "";
}

std::string Peer::listenDatagram(const std::string& path) {
  auto p = std::make_unique<ScriptedPeer>();
  attach(*p);
  std::string why = p->startUnixDatagram(path);
  if (!why.empty()) return why;
  emit("{\"listening\":" + jsonString(p->hostName()) + ",\"datagram_path\":" + jsonString(path) + "}");
  peers_.push_back(std::move(p));
  return "";
}

std::string Peer::setRule(int code, const Rule& r) {
  rules_[code] = r;
  for (auto& p : peers_) p->rule(code, r);
  return "";
}

// role NAME [quiet]: the role's rules; its listeners unless quiet.
std::string Peer::role(const std::vector<std::string>& w) {
  if (w.size() < 2) return "role NAME [quiet]";
  const Role* r = findRole(w[1]);
  if (r == nullptr) return "no role " + w[1];
  for (const RoleRule& rr : r->rules) {
    Rule rule;
    if (std::string why = parseLayout(rr.read, rule.layout); !why.empty()) return why;
    if (rr.answer != nullptr) {
      rule.answers = true;
      rule.answer_word = rr.answer_word;
      std::istringstream in(rr.answer);
      for (std::string item; in >> item;) {
        WireItem it;
        if (std::string why = parseItem(item, it); !why.empty()) return why;
        rule.answer.push_back(it);
      }
    }
    setRule(rr.code, rule);
  }
  if (w.size() > 2 && w[2] == "quiet") return "";
  for (const auto& [key, fallback] : r->ports) {
    long long port = fallback;
    string value = param(key);
    if (!value.empty() && !number(value.c_str(), port)) return std::string(key) + " is not a number";
    if (port <= 0) continue;
    if (std::string why = listenTcp(static_cast<int>(port), localHost()); !why.empty()) return why;
  }
  for (const char* name : r->comm_sockets) {
    string comm = param("COMM");
    if (comm.empty()) return "COMM is not set";
    // "%p" is this process's pid: a starter's socket is named after it.
    std::string file = name;
    if (size_t at = file.find("%p"); at != std::string::npos) file.replace(at, 2, std::to_string(getpid()));
    if (std::string why = listenUnix(std::string(comm.c_str()) + "/" + file); !why.empty()) return why;
  }
  return "";
}

// rule CODE [read LAYOUT] [answer ITEM...] [word W] [delay MS]
//      [drop before|after] [never]
std::string Peer::rule(const std::vector<std::string>& w) {
  long long code = 0, n = 0;
  if (w.size() < 2 || !number(w[1], code)) return "rule CODE ...";
  Rule r;
  auto it = rules_.find(static_cast<int>(code));
  if (it != rules_.end()) r.layout = it->second.layout;  // a role's layout stays unless replaced
  for (size_t i = 2; i < w.size(); ++i) {
    const std::string& k = w[i];
    bool more = i + 1 < w.size();
    if (k == "read" && more) {
      if (std::string why = parseLayout(w[++i], r.layout); !why.empty()) return why;
    } else if (k == "answer") {
      r.answers = true;
      while (i + 1 < w.size() && w[i + 1] != "word" && w[i + 1] != "delay" && w[i + 1] != "drop" &&
             w[i + 1] != "never" && w[i + 1] != "read") {
        WireItem item;
        if (std::string why = parseItem(w[++i], item); !why.empty()) return why;
        r.answer.push_back(item);
      }
    } else if (k == "word" && more && number(w[i + 1], n)) {
      r.answer_word = static_cast<int>(n);
      ++i;
    } else if (k == "delay" && more && number(w[i + 1], n)) {
      r.delay_ms = static_cast<int>(n);
      ++i;
    } else if (k == "drop" && more && (w[i + 1] == "before" || w[i + 1] == "after")) {
      r.drop = w[++i] == "before" ? Rule::Drop::kBefore : Rule::Drop::kAfter;
    } else if (k == "never") {
      r.never = true;
    } else {
      return "unknown rule word " + k;
    }
  }
  return setRule(static_cast<int>(code), r);
}

// send HOST PORT CODE [options] [ITEM...] | send unix:PATH CODE ...
// options: word W, expect LAYOUT, expect-word W, nocred, timeout S, hold N
std::string Peer::send(const std::vector<std::string>& w) {
  SendSpec spec;
  spec.verbose = verbose_;
  size_t i = 1;
  long long n = 0;
  if (w.size() > 1 && w[1].rfind("unix:", 0) == 0) {
    spec.unix_path = w[1].substr(5);
    i = 2;
  } else {
    if (w.size() < 4 || !number(w[2], n)) return "send HOST PORT CODE ...";
    spec.host = w[1];
    spec.port = static_cast<int>(n);
    i = 3;
  }
  if (i >= w.size() || !number(w[i], n)) return "send wants a code";
  spec.code = static_cast<int>(n);
  bool declared = false;
  for (++i; i < w.size(); ++i) {
    const std::string& k = w[i];
    bool more = i + 1 < w.size();
    if (k == "word" && more && number(w[i + 1], n)) {
      spec.word = static_cast<int>(n);
      ++i;
    } else if (k == "expect" && more) {
      if (std::string why = parseLayout(w[++i], spec.expect); !why.empty()) return why;
      declared = true;
    } else if (k == "expect-word" && more && number(w[i + 1], n)) {
      spec.expect_word = static_cast<int>(n);
      ++i;
    } else if (k == "nocred") {
      spec.no_credential = true;
    } else if (k == "timeout" && more && number(w[i + 1], n)) {
      spec.timeout = static_cast<int>(n);
      ++i;
    } else if (k == "hold" && more && number(w[i + 1], n) && n >= 0) {
      spec.hold_bytes = static_cast<int>(n);
      ++i;
    } else {
      WireItem item;
      if (std::string why = parseItem(k, item); !why.empty()) return why;
      spec.items.push_back(item);
    }
  }
  if (!declared) {
    if (const AnswerLayout* a = answerLayout(spec.code)) {
      parseLayout(a->expect, spec.expect);
      if (spec.expect_word == 0) spec.expect_word = a->word;
    }
  }
  std::unique_ptr<vd::OutboundConnection> held;
  emit(exchangeJson(sendOnce(spec, &held)));
  if (held) held_.push_back(std::move(held));
  return "";
}

// wait CODE N [SECONDS]: until N exchanges of CODE came in (default 20 s).
std::string Peer::wait(const std::vector<std::string>& w) {
  long long code = 0, count = 0, seconds = 20;
  if (w.size() < 3 || !number(w[1], code) || !number(w[2], count) ||
      (w.size() > 3 && !number(w[3], seconds)))
    return "wait CODE N [SECONDS]";
  std::unique_lock<std::mutex> lk(count_lock_);
  bool ok = counted_.wait_for(lk, std::chrono::seconds(seconds),
                              [&] { return counts_[static_cast<int>(code)] >= count; });
  if (!ok)
    return "waited " + std::to_string(seconds) + " s for " + std::to_string(count) + " of code " +
           std::to_string(code) + ", saw " + std::to_string(counts_[static_cast<int>(code)]);
  return "";
}

// fetch [STEP_ID] [unix:PATH] | status N [unix:PATH]: the starter's 88
// and 63 to the machine daemon (default <COMM>/.vandl_startd_sun, the
// step of -s).
std::string Peer::starter(const std::vector<std::string>& w) {
  std::string comm = gVariables.count("COMM") ? gVariables["COMM"] : std::string(param("COMM").c_str());
  std::string path = comm + "/.vandl_startd_sun";
  std::string step = gVariables.count("STEP") ? gVariables["STEP"] : "";
  long long state = -1;
  for (size_t i = 1; i < w.size(); ++i) {
    if (w[i].rfind("unix:", 0) == 0) path = w[i].substr(5);
    else if (w[0] == "fetch") step = w[i];
    else if (!number(w[i], state)) return "status N [unix:PATH]";
  }
  if (w[0] == "fetch" && step.empty()) return "fetch wants a step id (or -s among the arguments)";
  if (w[0] == "status" && state < 0) return "status N [unix:PATH]";
  emit(exchangeJson(w[0] == "fetch" ? step_.fetch(path, step, verbose_)
                                    : step_.report(path, static_cast<int>(state), verbose_)));
  return "";
}

bool Peer::run(const std::string& line) {
  std::istringstream in(substitute(line));
  std::vector<std::string> w;
  for (std::string x; in >> x;) w.push_back(x);
  if (w.empty() || w[0][0] == '#') return true;
  int seq = ++seq_;
  std::string why;
  long long n = 0;
  bool go_on = true;
  const std::string& verb = w[0];
  if (verb == "listen" && w.size() >= 3 && w[1] == "unix") {
    why = listenUnix(w[2]);
  } else if (verb == "listen" && w.size() >= 3 && w[1] == "dgram") {
    why = listenDatagram(w[2]);
  } else if (verb == "listen" && w.size() >= 2 && number(w[1], n)) {
    std::string host = w.size() >= 4 && w[2] == "as" ? w[3] : localHost();
    why = listenTcp(static_cast<int>(n), host);
  } else if (verb == "role") {
    why = role(w);
  } else if (verb == "rule") {
    why = rule(w);
  } else if (verb == "send") {
    why = send(w);
  } else if (verb == "wait") {
    why = wait(w);
  } else if (verb == "fetch" || verb == "status") {
    why = starter(w);
  } else if (verb == "sleep" && w.size() == 2 && number(w[1], n)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(n));
  } else if (verb == "release" && w.size() == 1) {
    held_.clear();  // closes every held connection
  } else if (verb == "quit") {
    go_on = false;
  } else if (verb == "exit" && w.size() == 2 && number(w[1], n)) {
    // A daemon that ends by itself with a status.
    emit("{\"exit\":" + std::to_string(n) + "}");
    fflush(nullptr);
    _exit(static_cast<int>(n));
  } else if (verb == "die" && w.size() == 2 && number(w[1], n) && n > 0 && n < 65) {
    // A daemon that dies by a signal (its default action).
    emit("{\"die\":" + std::to_string(n) + "}");
    fflush(nullptr);
    int sig = static_cast<int>(n);
    vd::dieBySignal(sig);
    _exit(128 + sig);
  } else if (verb == "ignore" && w.size() == 2 && w[1] == "TERM") {
    ignoreTerm.store(true);
  } else if (verb == "stay" && w.size() == 1) {
    // Nothing: the peer serves on; the input's end keeps it up as well.
  } else {
    why = "unknown command: " + line;
  }
  std::string ack = "{\"command\":" + jsonString(verb) + ",\"seq\":" + std::to_string(seq) +
                    ",\"ok\":" + (why.empty() ? "true" : "false");
  if (!why.empty()) ack += ",\"error\":" + jsonString(why);
  emit(ack + "}");
  return go_on;
}

std::string dropTo(const std::string& user) {
  passwd* pw = getpwnam(user.c_str());
  if (pw == nullptr) return "no user " + user;
  if (initgroups(pw->pw_name, pw->pw_gid) != 0 || setgid(pw->pw_gid) != 0 || setuid(pw->pw_uid) != 0)
    return "cannot become " + user + ": " + strerror(errno);
  return "";
}

int usage() {
  fprintf(stderr,
          "usage: vdpeer [--user NAME] [--json FILE] [--verbose] [--script FILE] [--record FILE [ARGUMENT...]]\n"
          "       vdpeer -f [-d] [-c DIR] [-C DIR]   (as a master starts a daemon)\n");
  return 2;
}

}  // namespace
}  // namespace vd_test

int main(int argc, char** argv) {
  using namespace vd_test;
  std::string user, json, script, record;
  std::vector<std::string> daemonArgs, masterArgs;
  bool verbose = false;
  const char* scriptDir = getenv("VDPEER_SCRIPT_DIR");
  if (scriptDir != nullptr && *scriptDir == '\0') scriptDir = nullptr;
  std::string name = argc > 0 ? argv[0] : "vdpeer";
  if (size_t slash = name.rfind('/'); slash != std::string::npos) name = name.substr(slash + 1);
  // The master's version listing runs each daemon's program with -v.
  if (argc == 2 && std::string(argv[1]) == "-v") {
    printf("%s 1.0\n", name.c_str());
    return 0;
  }
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--user" && i + 1 < argc) user = argv[++i];
    else if (a == "--json" && i + 1 < argc) json = argv[++i];
    else if (a == "--script" && i + 1 < argc) script = argv[++i];
    else if (a == "--record" && i + 1 < argc) record = argv[++i];
    else if (a == "--verbose") verbose = true;
    else if (!record.empty()) {
      // Started as a program a daemon runs: the rest is that daemon's
      // command line, recorded for the test.
      daemonArgs.assign(argv + i, argv + argc);
      break;
    }
    // The arguments a master gives its daemons: taken and not used.
    else if (a == "-f" || a == "-d") masterArgs.push_back(a);
    else if ((a == "-c" || a == "-C") && i + 1 < argc) {
      masterArgs.push_back(a);
      masterArgs.push_back(argv[++i]);
    } else return usage();
  }
  gVariables["PID"] = std::to_string(getpid());
  for (size_t i = 0; i + 1 < daemonArgs.size(); ++i) {
    if (daemonArgs[i] == "-s") gVariables["STEP"] = daemonArgs[i + 1];
    if (daemonArgs[i] == "-c") gVariables["COMM"] = daemonArgs[i + 1];
  }
  if (!record.empty()) {
    std::ofstream r(record, std::ios::app);
    r << "argv";
    for (const std::string& a : daemonArgs) r << " " << a;
    r << "\npid " << getpid() << "\n";
    if (!r) {
      fprintf(stderr, "vdpeer: cannot write %s\n", record.c_str());
      return 1;
    }
  }
  // Started by a master, the peer finds its script and log through the
  // environment (VDPEER_SCRIPT_DIR/<name>.script, <name>.json), <name>
  // being its argument 0, the daemon's name.
  // Each start appends "<pid> <arguments>" to <name>.argv there; a
  // missing script is a daemon that just stays up.
  bool scriptOptional = false;
  if (scriptDir != nullptr) {
    const std::string base = std::string(scriptDir) + "/" + name;
    if (script.empty()) {
      script = base + ".script";
      scriptOptional = true;
    }
    if (json.empty()) json = base + ".json";
    std::ofstream r(base + ".argv", std::ios::app);
    r << getpid();
    for (const std::string& a : masterArgs) r << " " << a;
    r << "\n";
    if (!r) {
      fprintf(stderr, "vdpeer: cannot write %s.argv\n", base.c_str());
      return 1;
    }
  }
  // SIGTERM and SIGINT end the peer cleanly from a thread of their own.
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGTERM);
  sigaddset(&stops, SIGINT);
  sigaddset(&stops, SIGHUP);
  sigaddset(&stops, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &stops, nullptr);

  FILE* out = stdout;
  if (!json.empty() && (out = fopen(json.c_str(), "a")) == nullptr) {
    fprintf(stderr, "vdpeer: cannot open %s: %s\n", json.c_str(), strerror(errno));
    return 1;
  }
  try {
    if (config(nullptr, 0) != 0) {
      fprintf(stderr, "vdpeer: no configuration (VANDL_CONFIG)\n");
      return 1;
    }
  } catch (VdError* e) {
    fprintf(stderr, "vdpeer: %s\n", e->text());
    delete e;
    return 1;
  }
  vd::installPeerAuthentication();
  if (!user.empty()) {
    if (std::string why = dropTo(user); !why.empty()) {
      fprintf(stderr, "vdpeer: %s\n", why.c_str());
      return 1;
    }
  }
  Peer peer(out, verbose);
  std::thread signals([&] {
    int sig = 0;
    sigset_t wanted = stops;
    sigdelset(&wanted, SIGPIPE);
    for (;;) {
      sigwait(&wanted, &sig);
      if (sig == SIGHUP) {
        // A daemon rereads its configuration: the peer notes it, goes on.
        peer.emit("{\"hup\":" + std::to_string(sig) + "}");
        continue;
      }
      if (sig == SIGTERM && ignoreTerm.load()) {
        peer.emit("{\"ignored\":" + std::to_string(sig) + "}");
        continue;
      }
      break;
    }
    peer.emit("{\"signal\":" + std::to_string(sig) + "}");
    _exit(0);
  });
  signals.detach();
  peer.emit("{\"ready\":" + jsonString(localHost()) + ",\"pid\":" + std::to_string(getpid()) +
            ",\"uid\":" + std::to_string(getuid()) + "}");

  std::ifstream file;
  if (!script.empty()) {
    // An unopened stream reads nothing: the peer stays up.
    bool absent = scriptOptional && access(script.c_str(), F_OK) != 0;
    if (!absent) file.open(script);
    if (!absent && !file) {
      fprintf(stderr, "vdpeer: cannot read %s\n", script.c_str());
      return 1;
    }
  }
  std::istream& in = script.empty() ? std::cin : file;
  bool quit = false;
  for (std::string line; !quit && std::getline(in, line);) quit = !peer.run(line);
  if (!quit) {
    // The input ended without quit: keep serving until a signal.
    for (;;) pause();
  }
  peer.stopAll();
  peer.emit("{\"quit\":true}");
  return 0;
}

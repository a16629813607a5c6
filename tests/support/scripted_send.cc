/*
 * Sends one scripted transaction to a daemon and reports it as an Exchange. The outgoing fields
 * are filled in before the connection is tried, so a refused one is still logged with its code,
 * words and items. After the hello, the header and items are written; a successful run then ends
 * by holding the connection after a raw read, by expecting no answer, or by decoding the answer
 * with its layout.
 */
#include "tests/support/scripted_send.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include "vdapi/config/configuration.h"
#include "vdapi/net/framing.h"
#include "vdapi/net/resolver.h"
#include "vdapi/queue/outbound_connection.h"

namespace vd_test {

namespace {

string noCredential(const VdStream&) { return string(); }

// Reads `wanted` raw bytes within `timeout` seconds; the bytes read.
int readRaw(int fd, int wanted, int timeout) {
  // Each wait gets the full timeout again, so a peer that keeps sending in small pieces can take
  // longer than one timeout in all. A timeout, an error or the end of the stream ends the loop,
  // and the caller sees a short count.
  int got = 0;
  char buf[4096];
  while (got < wanted) {
    pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, timeout * 1000) <= 0) break;
    ssize_t n = ::read(fd, buf, std::min<size_t>(sizeof buf, static_cast<size_t>(wanted - got)));
    if (n <= 0) break;
    got += static_cast<int>(n);
  }
  return got;
}

bool closes(const std::vector<WireItem>& items) {
  return !items.empty() && (items.back().kind == ItemKind::kEndOfRecord || items.back().kind == ItemKind::kEnding ||
                            items.back().kind == ItemKind::kBody);
}

}  // namespace

Exchange sendOnce(const SendSpec& spec, std::unique_ptr<vd::OutboundConnection>* held) {
  Exchange x;
  x.direction = "out";
  std::shared_ptr<vd::Configuration> config = vd::currentConfig();
  x.local = config ? config->officialHostname().c_str() : vd::officialHostName("").c_str();
  x.host = spec.unix_path.empty() ? spec.host : spec.unix_path;
  x.code = spec.code;
  x.word = spec.word;
  x.answer_word = spec.expect_word != 0 ? spec.expect_word : spec.word;
  x.items = describeItems(spec.items, spec.verbose);
  string why;
  // The empty credential is in place only around the open and is put back before the result is
  // checked, so a refused hello does not leave it set for later connections.
  auto saved = vd::helloCredential;
  if (spec.no_credential) vd::helloCredential = noCredential;
  std::unique_ptr<vd::OutboundConnection> c =
      spec.unix_path.empty()
          ? vd::OutboundConnection::open(spec.host.c_str(), spec.port, spec.timeout, &why,
                                         vd::OutboundConnection::Server::kAnyProcess)
          : vd::OutboundConnection::openUnix(spec.unix_path.c_str(), spec.timeout, &why);
  vd::helloCredential = saved;
  if (!c) {
    x.outcome = "refused";
    x.error = why.c_str();
    return x;
  }
  c->setTimeout(spec.timeout);
  if (spec.hold_bytes >= 0) {
    // A small receive buffer, so that a few jobs' worth fills the road.
    int small = 4096;
    setsockopt(c->fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  }
  VdStream& s = c->stream();
  std::vector<WireItem> items = spec.items;
  if (!closes(items)) items.push_back(WireItem{ItemKind::kEndOfRecord, 0, "", {}, {}, nullptr});
  if (!c->beginTransaction(spec.code, spec.word) || !writeItems(s, items)) {
    x.outcome = "closed";
    x.error = "cannot send the request";
    return x;
  }
  if (spec.hold_bytes >= 0) {
    // The connection stays open and unread: the sender's writes fill the
    // socket's buffers and then wait.
    int got = readRaw(c->fd(), spec.hold_bytes, spec.timeout);
    // With hold_bytes 100 and 40 bytes received, the answer is {"held":40} and the outcome
    // "closed"; the connection is handed over even then.
    x.answer.push_back("{\"held\":" + std::to_string(got) + "}");
    x.outcome = got == spec.hold_bytes ? "ok" : "closed";
    if (got < spec.hold_bytes) x.error = "the answer ended after " + std::to_string(got) + " bytes";
    if (held) *held = std::move(c);
    return x;
  }
  if (spec.expect.empty()) {
    x.outcome = "ok";
    return x;
  }
  pollfd p = {c->fd(), POLLIN, 0};
  // Only a zero from poll counts as a timeout. A peer that closed makes the socket readable, so
  // that case goes on to readItems.
  if (poll(&p, 1, spec.timeout * 1000) == 0) {
    x.outcome = "timeout";
    x.error = "no answer within " + std::to_string(spec.timeout) + " s";
    return x;
  }
  s.decode();
  s.setRouteWord(x.answer_word);
  std::string failed;
  if (!readItems(s, spec.expect, spec.verbose, x.answer, &failed)) {
    x.outcome = "closed";
    x.error = failed;
    return x;
  }
  x.outcome = "ok";
  return x;
}

}  // namespace vd_test

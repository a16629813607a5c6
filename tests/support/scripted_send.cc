#include "tests/support/scripted_send.h"

#include <poll.h>

#include "vdapi/config/configuration.h"
#include "vdapi/net/framing.h"
#include "vdapi/net/resolver.h"
#include "vdapi/queue/outbound_connection.h"

namespace vd_test {

namespace {

string noCredential(const VdStream&) { return string(); }

bool closes(const std::vector<WireItem>& items) {
  return !items.empty() && (items.back().kind == ItemKind::kEndOfRecord || items.back().kind == ItemKind::kEnding);
}

}  // namespace

Exchange sendOnce(const SendSpec& spec) {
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
  VdStream& s = c->stream();
  std::vector<WireItem> items = spec.items;
  if (!closes(items)) items.push_back(WireItem{ItemKind::kEndOfRecord, 0, "", {}, {}, nullptr});
  if (!c->beginTransaction(spec.code, spec.word) || !writeItems(s, items)) {
    x.outcome = "closed";
    x.error = "cannot send the request";
    return x;
  }
  if (spec.expect.empty()) {
    x.outcome = "ok";
    return x;
  }
  pollfd p = {c->fd(), POLLIN, 0};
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

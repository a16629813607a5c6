// An API client's requests about a whole job: CompleteJob 89 (end every
// step of an interactive job) and JobCheck 72 (is a job of this submission
// time still held). Each answers one integer (0 or -1) and an end of
// record; a field that cannot be read is answered -1. The requester is the
// proved peer of the connection, never a name in the request.
#ifndef SCHEDD_API_REQUESTS_H
#define SCHEDD_API_REQUESTS_H

#include "schedd/simple_requests.h"

class CompleteJobInboundTransaction : public ScheddInbound<InboundTransAction, 89> {
 public:
  using ScheddInbound::ScheddInbound;
  void do_command() override;
};

class JobCheckInboundTransaction : public ScheddInbound<InboundTransAction, 72> {
 public:
  using ScheddInbound::ScheddInbound;
  void do_command() override;
};

#endif

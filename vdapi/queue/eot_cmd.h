// EOTCmd: the end-of-transmission command of a stream queue. The queue
// sends its header (command 0, which the server reads as the end of the
// connection) and runs it before it closes an idle connection.
#ifndef VDAPI_QUEUE_EOT_CMD_H
#define VDAPI_QUEUE_EOT_CMD_H

#include "vdapi/framework/trans_action.h"

class EOTCmd : public OutboundTransAction {
 public:
  explicit EOTCmd(SocketType type) : OutboundTransAction(0, type) {}
  // Ends the record of the queue's stream and sends it at once. An SSL
  // stream's session is shut down when the queue deletes the stream, right
  // after.
  void do_command() override;
  // It runs on the queue's thread without the thread control: it touches
  // no daemon state.
  int set_thread_control() override;
};

#endif

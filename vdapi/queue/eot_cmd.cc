/*
 * Ends the stream's record; a missing stream or failed send clears the status.
 */
#include "vdapi/queue/eot_cmd.h"

#include "vdapi/net/vd_stream.h"
#include "vdapi/sync/thread.h"

void EOTCmd::do_command() {
  if (!stream_ || !stream_->endofrecord(1)) status_ = 0;
}

int EOTCmd::set_thread_control() { return Thread::loseControl(); }

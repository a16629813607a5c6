/*
 * Describes the cluster routing record by a field table, duplicates it and makes random tokens.
 * The table and copyRecord list the same eighteen members by hand, so a new member has to be added
 * to both or it is lost in one of them. makeTransferToken works apart from them: it fills the
 * caller's string and leaves transfer_token_ alone.
 */
#include "vdapi/model/cluster_info.h"

#include <errno.h>
#include <sys/random.h>

#include "vdapi/model/field_types.h"

const vd::FieldTable& ClusterInfo::fieldTable() {
  // Only transfer_token_ is given a destination mask here, for queue daemons and the job queue
  // file; the other entries take the builder's default.
  static const vd::Field kFields[] = {
      vd::stringField<&ClusterInfo::scheduling_cluster_>(70701, "VD_ClusterScheduling"),
      vd::stringField<&ClusterInfo::submitting_cluster_>(70702, "VD_ClusterSubmitting"),
      vd::stringField<&ClusterInfo::sending_cluster_>(70703, "VD_ClusterSending"),
      vd::stringField<&ClusterInfo::requested_cluster_>(70704, "VD_ClusterRequested"),
      vd::stringField<&ClusterInfo::cmd_cluster_>(70705, "VD_ClusterCmdCluster"),
      vd::stringField<&ClusterInfo::cmd_host_>(70706, "VD_ClusterCmdHost"),
      vd::stringField<&ClusterInfo::sending_schedd_>(70707, "VD_ClusterSendingSchedd"),
      vd::stringField<&ClusterInfo::jobid_schedd_>(70708, "VD_ClusterJobidSchedd"),
      vd::stringField<&ClusterInfo::submitting_user_>(70709, "VD_ClusterSubmittingUser"),
      vd::intField<&ClusterInfo::metric_request_>(70710, "VD_ClusterMetricRequest"),
      vd::intField<&ClusterInfo::moving_>(70711, "VD_ClusterMoving"),
      vd::stringVectorField<&ClusterInfo::requested_clusters_>(70712, "VD_ClusterRequestedList"),
      vd::stringVectorField<&ClusterInfo::outbound_schedds_>(70713, "VD_ClusterOutboundSchedds"),
      vd::stringVectorField<&ClusterInfo::schedd_history_>(70714, "VD_ClusterScheddHistory"),
      vd::intField<&ClusterInfo::cmd_port_>(70715, "VD_ClusterCmdPort"),
      vd::stringField<&ClusterInfo::cmd_nonce_>(70716, "VD_ClusterCmdNonce"),
      vd::stringField<&ClusterInfo::transfer_token_>(
          70717, "VD_ClusterTransferToken", vd::destBit(vd::kDestQueueDaemon) | vd::destBit(vd::kDestJobQueueFile)),
      vd::stringField<&ClusterInfo::move_home_>(70718, "VD_ClusterMoveHome"),
  };
  static const vd::FieldTable kTable{"ClusterInfo", kFields, vd::countOf(kFields), nullptr};
  return kTable;
}

// The caller owns the new record. It holds the transfer token too, since the destination mask
// belongs to the field table and has no effect here.
ClusterInfo* ClusterInfo::copyRecord() const {
  auto* c = new ClusterInfo();
  c->scheduling_cluster_ = scheduling_cluster_;
  c->submitting_cluster_ = submitting_cluster_;
  c->sending_cluster_ = sending_cluster_;
  c->requested_cluster_ = requested_cluster_;
  c->cmd_cluster_ = cmd_cluster_;
  c->cmd_host_ = cmd_host_;
  c->sending_schedd_ = sending_schedd_;
  c->jobid_schedd_ = jobid_schedd_;
  c->submitting_user_ = submitting_user_;
  c->metric_request_ = metric_request_;
  c->moving_ = moving_;
  c->requested_clusters_ = requested_clusters_;
  c->outbound_schedds_ = outbound_schedds_;
  c->schedd_history_ = schedd_history_;
  c->cmd_port_ = cmd_port_;
  c->cmd_nonce_ = cmd_nonce_;
  c->transfer_token_ = transfer_token_;
  c->move_home_ = move_home_;
  return c;
}

// Answers 0 with 32 lower-case hex digits in out, or -1 with out unchanged, because out is
// assigned only once all 16 bytes are there.
int ClusterInfo::makeTransferToken(string& out) {
  unsigned char bytes[16];
  size_t have = 0;
  while (have < sizeof bytes) {
    // getrandom may return fewer bytes than asked, so have moves on by n and the loop requests the
    // rest; a call interrupted by a signal is simply repeated.
    ssize_t n = getrandom(bytes + have, sizeof bytes - have, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    have += static_cast<size_t>(n);
  }
  static const char kHex[] = "0123456789abcdef";
  char text[2 * sizeof bytes + 1];
  for (size_t i = 0; i < sizeof bytes; i++) {
    // High half first: byte 0xA7 at i = 1 puts 'a' in text[2] and '7' in text[3].
    text[2 * i] = kHex[bytes[i] >> 4];
    text[2 * i + 1] = kHex[bytes[i] & 0xF];
  }
  // text has 33 places; index 32 takes the terminator that the assignment to out relies on.
  text[sizeof text - 1] = '\0';
  out = text;
  return 0;
}

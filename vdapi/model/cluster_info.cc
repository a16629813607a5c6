#include "vdapi/model/cluster_info.h"

#include "vdapi/model/field_types.h"

const vd::FieldTable& ClusterInfo::fieldTable() {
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
  };
  static const vd::FieldTable kTable{"ClusterInfo", kFields, vd::countOf(kFields), nullptr};
  return kTable;
}

/*
 * Maps the route record's members to numbered fields and makes partial copies of a record. The
 * table and routeCopy name the members separately, so a new member has to be added to the table to
 * be a field, and to routeCopy only if it belongs to the route.
 */
#include "vdapi/model/remote_cmd_parms.h"

#include "vdapi/model/field_types.h"

const vd::FieldTable& RemoteCmdParms::fieldTable() {
  static const vd::Field kFields[] = {
      vd::stringField<&RemoteCmdParms::orig_cluster_>(70401, "VD_RemoteOrigClusterName"),
      vd::stringField<&RemoteCmdParms::remote_cluster_>(70402, "VD_RemoteClusterName"),
      vd::stringField<&RemoteCmdParms::route_text_>(70403, "VD_RemoteRouteText"),
      vd::stringField<&RemoteCmdParms::orig_host_>(70404, "VD_RemoteOrigHostName"),
      vd::stringField<&RemoteCmdParms::return_nonce_>(70405, "VD_RemoteReturnNonce"),
      vd::stringField<&RemoteCmdParms::local_outbound_>(70406, "VD_RemoteLocalOutboundSchedd"),
      vd::stringField<&RemoteCmdParms::remote_inbound_>(70407, "VD_RemoteInboundSchedd"),
      vd::stringField<&RemoteCmdParms::unused8_>(70408, "VD_RemoteUnused8"),
      vd::intField<&RemoteCmdParms::socket_port_>(70409, "VD_RemoteSocketPort"),
      vd::intField<&RemoteCmdParms::query_orig_cmd_>(70410, "VD_RemoteQueryOrigCmd"),
      vd::stringField<&RemoteCmdParms::target_host_>(70411, "VD_RemoteTargetHostName"),
  };
  static const vd::FieldTable kTable{"RemoteCmdParms", kFields, vd::countOf(kFields), nullptr};
  return kTable;
}

RemoteCmdParms* RemoteCmdParms::routeCopy() const {
  auto* copy = new RemoteCmdParms();
  copy->orig_cluster_ = orig_cluster_;
  copy->remote_cluster_ = remote_cluster_;
  copy->route_text_ = route_text_;
  copy->orig_host_ = orig_host_;
  copy->local_outbound_ = local_outbound_;
  copy->remote_inbound_ = remote_inbound_;
  copy->socket_port_ = socket_port_;
  // The copy needs the token as well as the port, because the waiting command refuses an answer
  // that lacks it.
  copy->return_nonce_ = return_nonce_;
  // query_orig_cmd_ is still -1 here and target_host_ empty.
  return copy;
}

// The route record of a command addressed to another cluster: where it
// comes from, the queue daemons it passes, and where the answer goes.
#ifndef VDAPI_MODEL_REMOTE_CMD_PARMS_H
#define VDAPI_MODEL_REMOTE_CMD_PARMS_H

#include "vdapi/model/context.h"

class RemoteCmdParms : public Context {
 public:
  int sub_type() const override { return kTypeRemoteCmdParms; }
  const vd::FieldTable* fields() const override { return &fieldTable(); }
  static const vd::FieldTable& fieldTable();

  string& origClusterName() { return orig_cluster_; }
  string& remoteClusterName() { return remote_cluster_; }
  string& routeText() { return route_text_; }
  string& origHostName() { return orig_host_; }
  string& localOutboundSchedd() { return local_outbound_; }
  string& remoteInboundSchedd() { return remote_inbound_; }
  string& targetHostName() { return target_host_; }
  // The waiting command's random token: every answer sent back to it
  // carries the same text (ReturnData::nonce), and the command accepts no
  // answer without it.
  string& returnNonce() { return return_nonce_; }
  // Where the waiting command listens; -1 when nobody waits.
  int socketPort() const { return socket_port_; }
  void setSocketPort(int port) { socket_port_ = port; }
  // The query command that started the relay (31, 32, 18, ...); -1.
  int queryOrigCmd() const { return query_orig_cmd_; }
  void setQueryOrigCmd(int command) { query_orig_cmd_ = command; }

  // A new record with the route of this one: the two cluster names, the
  // route text, the origin host, the two queue daemons, the port and the
  // return token; the
  // other fields as a new record has them. The caller owns it.
  RemoteCmdParms* routeCopy() const;

 private:
  string orig_cluster_;
  string remote_cluster_;
  string route_text_;
  string orig_host_;
  string return_nonce_;
  string local_outbound_;
  string remote_inbound_;
  string unused8_;  // travels empty
  int socket_port_ = -1;
  int query_orig_cmd_ = -1;
  string target_host_;
};

#endif

// The multicluster record of a job: which clusters and queue daemons it
// came from, went through and is meant for. A local job has none.
#ifndef VDAPI_MODEL_CLUSTER_INFO_H
#define VDAPI_MODEL_CLUSTER_INFO_H

#include "common/vector.h"
#include "vdapi/model/context.h"

class ClusterInfo : public Context {
 public:
  int sub_type() const override { return kTypeClusterInfo; }
  const vd::FieldTable* fields() const override { return &fieldTable(); }
  static const vd::FieldTable& fieldTable();

  string& schedulingCluster() { return scheduling_cluster_; }
  string& submittingCluster() { return submitting_cluster_; }
  string& sendingCluster() { return sending_cluster_; }
  string& requestedCluster() { return requested_cluster_; }
  string& cmdCluster() { return cmd_cluster_; }
  string& cmdHost() { return cmd_host_; }
  string& sendingSchedd() { return sending_schedd_; }
  string& jobidSchedd() { return jobid_schedd_; }
  string& submittingUser() { return submitting_user_; }
  // Where the submitting command waits for its answers: the port on the
  // command host and the listener's token (-1 and empty: nobody waits).
  int cmdPort() const { return cmd_port_; }
  void setCmdPort(int port) { cmd_port_ = port; }
  string& cmdNonce() { return cmd_nonce_; }
  // The job's transfer token: 32 hexadecimal digits, the same at every
  // attempt of one hand-over, so a receiver that took the job over already
  // can tell (its receipt). Empty for a job never handed between queue
  // daemons. Travels between queue daemons and into the job queue record.
  string& transferToken() { return transfer_token_; }
  // Puts a new token (32 hexadecimal digits from the kernel's random
  // source) in `out`. 0; -1 with errno when the source fails.
  static int makeTransferToken(string& out);
  // A new record with every field of this one; the caller owns it.
  ClusterInfo* copyRecord() const;
  int metricRequest() const { return metric_request_; }
  void setMetricRequest(int flag) { metric_request_ = flag; }
  // 1 while the job is being moved to another cluster.
  int moving() const { return moving_; }
  void setMoving(int flag) { moving_ = flag; }
  // The queue daemon a move starts from (the job's home), set when the
  // move is marked; empty otherwise. Travels with the record.
  string& moveHome() { return move_home_; }
  // The requested clusters (the first is the destination), the outbound
  // queue daemons, the queue daemons the job passed.
  Vector<string>& requestedClusters() { return requested_clusters_; }
  Vector<string>& outboundSchedds() { return outbound_schedds_; }
  Vector<string>& scheddHistory() { return schedd_history_; }

 private:
  string scheduling_cluster_;
  string submitting_cluster_;
  string sending_cluster_;
  string requested_cluster_;
  string cmd_cluster_;
  string cmd_host_;
  string sending_schedd_;
  string jobid_schedd_;
  string submitting_user_;
  int metric_request_ = 0;
  int moving_ = 0;
  Vector<string> requested_clusters_{0, 5};
  Vector<string> outbound_schedds_{0, 5};
  Vector<string> schedd_history_{0, 5};
  int cmd_port_ = -1;
  string cmd_nonce_;
  string transfer_token_;
  string move_home_;
};

#endif

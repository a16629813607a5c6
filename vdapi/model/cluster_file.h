// ClusterFile: one file of a job that moves between clusters, by its path
// on the submitting cluster and on the cluster where the job runs.
#ifndef VDAPI_MODEL_CLUSTER_FILE_H
#define VDAPI_MODEL_CLUSTER_FILE_H

#include "vdapi/model/context.h"

class ClusterFile : public Context {
 public:
  ClusterFile() {}
  ClusterFile(const string& local, const string& remote) : local_(local), remote_(remote) {}
  int sub_type() const override { return kTypeClusterFile; }
  const char* type_name() const override { return "ClusterFile"; }
  const vd::FieldTable* fields() const override { return &fieldTable(); }
  static const vd::FieldTable& fieldTable();

  // The path on the submitting cluster, and on the running cluster.
  string& localPath() { return local_; }
  string& remotePath() { return remote_; }

 private:
  string local_;
  string remote_;
};

#endif

/*
 * Keeps one machine's outbound queues in a map and hands them out by reference count. A map entry
 * owns one reference and a successful lookup adds one for its caller, so a queue taken out of the
 * map lives on while a caller still uses it. VdMachine's sending methods get a queue, call enQueue
 * on it and give the reference back. lock_ covers the map and the taking of references; cancelling
 * and releasing, which can settle transactions, run after it is dropped.
 */
#include "vdapi/queue/machine_queue_set.h"

#include <cstdlib>
#include <memory>
#include <vector>

#include "vdapi/config/cluster_hosts.h"
#include "vdapi/config/cluster_routing.h"
#include "vdapi/config/configuration.h"
#include "vdapi/config/vd_cluster.h"
#include "vdapi/model/vd_machine.h"
#include "vdapi/queue/machine_queue.h"
#include "vdapi/queue/outbound_connection.h"
#include "vdapi/queue/sigpipe_hold.h"

// A value that does not start with a number reads as 0, not as the fallback; obtain then answers
// with null.
int configuredPort(const char* key, int fallback) {
  string v = param(key);
  return v.length() ? atoi(v.c_str()) : fallback;
}

MachineQueueSet::~MachineQueueSet() {
  std::map<std::string, MachineQueue*> all;
  {
    std::lock_guard<std::mutex> g(lock_);
    all.swap(queues_);
  }
  // Released outside the lock: the last release may delete the queue and run its transactions'
  // dequeued(), which must not find lock_ held.
  for (auto& q : all) q.second->rel_ref();
}

// The host is no part of the key, since a set serves one machine; obtain uses its host only when
// it makes the queue.
std::string MachineQueueSet::key(const char* service, int port, SocketType type) {
  return std::string(service ? service : "") + "|" + std::to_string(port) + "|" + std::to_string(type);
}

MachineQueue* MachineQueueSet::obtain(const char* host, const char* service, int port, SocketType type) {
  if (port <= 0) return nullptr;
  std::lock_guard<std::mutex> g(lock_);
  // A missing key is inserted as null and filled in under the same lock, so two callers asking at
  // once get the same queue. The constructor's reference becomes the map's and get_ref adds the
  // caller's: a new queue is returned with a count of 2.
  MachineQueue*& q = queues_[key(service, port, type)];
  if (!q) q = new MachineQueue(service, host, port, type);
  q->get_ref();
  return q;
}

MachineQueue* MachineQueueSet::find(const char* service, int port, SocketType type) {
  std::lock_guard<std::mutex> g(lock_);
  auto it = queues_.find(key(service, port, type));
  if (it == queues_.end()) return nullptr;
  it->second->get_ref();
  return it->second;
}

void MachineQueueSet::remove(const char* service, int port, SocketType type) {
  MachineQueue* q = nullptr;
  {
    std::lock_guard<std::mutex> g(lock_);
    auto it = queues_.find(key(service, port, type));
    if (it == queues_.end()) return;
    q = it->second;
    // From here a new obtain with the same key makes a fresh queue, even while holders of the old
    // one still use it.
    queues_.erase(it);
  }
  q->rel_ref();
}

void MachineQueueSet::cancelTransactions() {
  std::vector<MachineQueue*> all;
  {
    std::lock_guard<std::mutex> g(lock_);
    for (auto& q : queues_) {
      // The extra reference keeps the queue alive if remove drops the map's before the loop below
      // reaches it.
      q.second->get_ref();
      all.push_back(q.second);
    }
  }
  for (MachineQueue* q : all) {
    q->cancelTransactions();
    q->rel_ref();
  }
}

int MachineQueueSet::size() const {
  std::lock_guard<std::mutex> g(lock_);
  return static_cast<int>(queues_.size());
}

MachineQueue* MachineQueueSet::scheddQueue(const char* host) {
  return obtain(host, kScheddService, configuredPort("SCHEDD_STREAM_PORT", 9605), SOCK_TYPE_STREAM);
}
MachineQueue* MachineQueueSet::startdQueue(const char* host) {
  return obtain(host, kStartdService, configuredPort("STARTD_STREAM_PORT", 9611), SOCK_TYPE_STREAM);
}
// The lane is part of the service name, and so of the key: lane 4 gives "startd_orders.4", a queue
// apart from startdQueue's on the same port.
MachineQueue* MachineQueueSet::startdStepQueue(const char* host, const std::string& stepId) {
  std::string service = std::string(kStartdService) + "_orders." + std::to_string(stepLane(stepId));
  return obtain(host, service.c_str(), configuredPort("STARTD_STREAM_PORT", 9611), SOCK_TYPE_STREAM);
}

unsigned stepLane(const std::string& stepId) {
  unsigned h = 2166136261u;
  // Unsigned arithmetic wraps at 32 bits, as the hash needs. With 8 lanes only the low three bits
  // choose: id "1" ends in lane 4, id "2" in lane 5.
  for (unsigned char c : stepId) h = (h ^ c) * 16777619u;
  return h % kStepLanes;
}

MachineQueue* MachineQueueSet::multiclusterQueue(const char* host) {
  // Another cluster's queue daemons listen on that cluster's inbound port.
  int port = configuredPort("SCHEDD_STREAM_PORT", 9605);
  vd::MClusterRef m;
  if (m.get()) {
    // Security: with SSL between the clusters, everything for another
    // cluster goes by TLS to its secure port, and never plain; a machine of
    // this cluster is still reached by the munge hello.
    if (m.get()->security() == 1 && !vd::isClusterMachine(host)) {
      VdConfig* c = m.get()->gatewayCluster(host);
      // With no cluster found for the host the port is 0, so the caller gets a TLS queue whose
      // attempts all fail, not a plain one.
      return obtainTls(host, c ? c->name().c_str() : "(none)", c ? c->intValue("secure_schedd_port", 0) : 0);
    }
    port = m.get()->inboundScheddPortOf(host);
  }
  return obtain(host, kMulticlusterService, port, SOCK_TYPE_STREAM);
}

// Unlike obtain, this accepts port 0. useTls has to come before the first enQueue, so it is called
// under the lock, before another caller can get the queue.
MachineQueue* MachineQueueSet::obtainTls(const char* host, const char* cluster, int port) {
  std::lock_guard<std::mutex> g(lock_);
  MachineQueue*& q = queues_[key(kMulticlusterTlsService, port, SOCK_TYPE_STREAM)];
  if (!q) {
    q = new MachineQueue(kMulticlusterTlsService, host, port, SOCK_TYPE_STREAM);
    q->useTls(cluster);
  }
  q->get_ref();
  return q;
}
MachineQueue* MachineQueueSet::localQueue(const char* host) {
  return obtain(host, kRemoteOnLocalService, configuredPort("SCHEDD_STREAM_PORT", 9605), SOCK_TYPE_STREAM);
}
MachineQueue* MachineQueueSet::masterQueue(const char* host) {
  return obtain(host, kMasterService, configuredPort("MASTER_STREAM_PORT", 9616), SOCK_TYPE_STREAM);
}
MachineQueue* MachineQueueSet::masterDgramQueue(const char* host) {
  return obtain(host, kMasterService, configuredPort("MASTER_DGRAM_PORT", 9617), SOCK_TYPE_DGRAM);
}

void destroyMachineQueueSet(MachineQueueSet* set) { delete set; }

MachineQueueSet& VdMachine::queueSet() {
  if (!queues_) queues_ = new MachineQueueSet;
  return *queues_;
}

// On 0 the transaction is still the caller's. The reference held across enQueue keeps the queue
// alive if deleteQueue runs meanwhile.
int VdMachine::queueTransaction(const char* service, int port, OutboundTransAction* t, SocketType type, int) {
  MachineQueue* q = queueSet().obtain(name().c_str(), service, port, type);
  if (!q) return 0;
  int rc = q->enQueue(t, this);
  q->rel_ref();
  return rc;
}

int VdMachine::queueStreamMaster(OutboundTransAction* t) {
  MachineQueue* q = queueSet().masterQueue(name().c_str());
  if (!q) return 0;
  int rc = q->enQueue(t, this);
  q->rel_ref();
  return rc;
}

void VdMachine::cancelTransactions() {
  if (queues_) queues_->cancelTransactions();
}

void VdMachine::deleteQueue(const char* service, int port, SocketType type) {
  if (queues_) queues_->remove(service, port, type);
}

int VdMachine::attemptConnection(const char* service, int port, SocketType type, int) {
  if (port <= 0 || type != SOCK_TYPE_STREAM) return 0;
  // Declared before the connection, so it is still in force while the connection is closed.
  vd::SigpipeHold hold;
  string why;
  std::unique_ptr<vd::OutboundConnection> c =
      vd::OutboundConnection::open(name().c_str(), port, vd::connectTimeout(), &why, vd::serverForService(service));
  if (!c) return 0;
  // A clean end: the end-of-connection header in its own record.
  c->beginTransaction(0, 0);
  c->stream().endofrecord(1);
  return 1;
}

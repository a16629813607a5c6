// The outbound queues one machine keeps, one per (service, port, socket
// type), to the machine's programs. The set is made by VdMachine::queueSet
// on first use and destroyed with the machine; destroying it settles every
// queue's pending transactions (MachineQueue's destructor).
#ifndef VDAPI_QUEUE_MACHINE_QUEUE_SET_H
#define VDAPI_QUEUE_MACHINE_QUEUE_SET_H

#include <map>
#include <mutex>
#include <string>

#include "vdapi/net/socket_type.h"

class MachineQueue;
class VdMachine;

// The services of the named queues (the log and deleteQueue use them).
inline constexpr char kScheddService[] = "schedd";
inline constexpr char kStartdService[] = "startd";
inline constexpr char kMulticlusterService[] = "multicluster";
inline constexpr char kMulticlusterTlsService[] = "multicluster-ssl";
inline constexpr char kRemoteOnLocalService[] = "RemoteOnLocal";
inline constexpr char kMasterService[] = "master";
inline constexpr char kNegotiatorService[] = "negotiator";
inline constexpr char kCollectorService[] = "collector";

class MachineQueueSet {
 public:
  MachineQueueSet() = default;
  ~MachineQueueSet();
  MachineQueueSet(const MachineQueueSet&) = delete;
  MachineQueueSet& operator=(const MachineQueueSet&) = delete;

  // The queue of (service, port, type) to `host`, made when missing, with
  // a reference for the caller (MachineQueue::rel_ref when done). Null for
  // a port of 0 or below (none).
  MachineQueue* obtain(const char* host, const char* service, int port, SocketType type);
  // The same without making one; null when there is none.
  MachineQueue* find(const char* service, int port, SocketType type);
  // Takes the queue out of the set and drops the set's reference.
  void remove(const char* service, int port, SocketType type);
  // Every queue's cancelTransactions.
  void cancelTransactions();
  int size() const;

  // The machine's standard queues, by the configured ports, each with a
  // reference for the caller: its queue daemon (SCHEDD_STREAM_PORT), its
  // machine daemon (STARTD_STREAM_PORT), the queue daemon as another
  // cluster reaches it (multicluster: plain to the inbound_schedd_port of
  // the cluster whose gateway lists name the host; by TLS to that
  // cluster's secure_schedd_port when the local stanza says SSL and the
  // host is no machine of this cluster) and as this cluster's own remote
  // work does (RemoteOnLocal), its master's stream (MASTER_STREAM_PORT)
  // and datagram (MASTER_DGRAM_PORT) ports.
  MachineQueue* scheddQueue(const char* host);
  MachineQueue* startdQueue(const char* host);
  MachineQueue* multiclusterQueue(const char* host);
  MachineQueue* localQueue(const char* host);
  MachineQueue* masterQueue(const char* host);
  MachineQueue* masterDgramQueue(const char* host);
  // The machine daemon's queue (STARTD_STREAM_PORT) that carries the
  // orders of step `stepId`: one of kStepLanes, each its own connection,
  // chosen by the id (stepLane), so that one step's orders keep their
  // order while another step's slow order does not hold them up.
  MachineQueue* startdStepQueue(const char* host, const std::string& stepId);

 private:
  // The TLS queue to `host` of `cluster` at `port` (0: the cluster gives
  // none; every attempt fails), made when missing.
  MachineQueue* obtainTls(const char* host, const char* cluster, int port);
  static std::string key(const char* service, int port, SocketType type);
  mutable std::mutex lock_;
  std::map<std::string, MachineQueue*> queues_;  // under lock_; one reference each
};

// Step messages between two daemons travel on several queues ("lanes"),
// each its own connection; a step's messages always take the lane its id
// hashes to, so they keep their order. The far end answers some of them
// only after a commit or a removal of files: on one queue for every step
// each would wait for all the others'.
inline constexpr unsigned kStepLanes = 8;
// The lane of `stepId`, 0 to kStepLanes - 1 (FNV-1a: neighbouring ids
// fall on different lanes).
unsigned stepLane(const std::string& stepId);

// Settles and frees a machine's queues; null does nothing.
void destroyMachineQueueSet(MachineQueueSet* set);

// A configured port (SCHEDD_STREAM_PORT ...), its default when unset.
int configuredPort(const char* key, int fallback);

#endif

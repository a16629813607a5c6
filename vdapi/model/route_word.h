// Route words: the 32-bit word a stream carries while an object is written
// or read, telling the encoders for whom the bytes are. Bits 28-31 hold the
// writer's kind, bits 24-27 the destination's kind, bits 0-23 the command
// code (0 where only the kinds matter). 0 means "nothing set": dumps and
// tests, everything but the store-only and private fields.
#ifndef VDAPI_MODEL_ROUTE_WORD_H
#define VDAPI_MODEL_ROUTE_WORD_H

namespace vd {

// Kinds as writers (high nibble).
enum WriterKind : int {
  kWriterLibraryClient = 1,
  kWriterQueueDaemon = 2,
  kWriterCentralManager = 3,
  kWriterMachineDaemon = 4,
  kWriterStarter = 5,
  kWriterUserProxy = 8,  // only in 0x8200008C, the job the proxy re-parsed
  kWriterMaster = 9,
};

// Kinds as destinations (second nibble). A transaction to a master carries
// destination 0, which selects no model fields.
enum DestKind : int {
  kDestNone = 0,
  kDestQueryClient = 1,
  kDestQueueDaemon = 2,
  kDestCentralManager = 3,
  kDestMachineDaemon = 4,
  kDestStarter = 5,
  kDestJobQueueFile = 6,
  kDestHistoryFile = 7,
  kDestApiListener = 8,
};

// (writer << 28) | ((dest << 24) & 0x0F000000) | (code & 0xFFFFFF): a
// destination above 15 keeps its low four bits, a code its low 24 bits.
constexpr int routeWord(int writer, int dest, int code) {
  return static_cast<int>((static_cast<unsigned>(writer) << 28) | ((static_cast<unsigned>(dest) << 24) & 0x0F000000u) |
                          (static_cast<unsigned>(code) & 0xFFFFFFu));
}
constexpr int writerKind(int word) { return static_cast<int>(static_cast<unsigned>(word) >> 28); }
constexpr int destKind(int word) { return static_cast<int>((static_cast<unsigned>(word) >> 24) & 0xFu); }
constexpr int routeCode(int word) { return static_cast<int>(static_cast<unsigned>(word) & 0xFFFFFFu); }

// Words the library itself tests.
constexpr int kRouteJobQueue = routeWord(kWriterQueueDaemon, kDestJobQueueFile, 0);    // 0x26000000
constexpr int kRouteHistory = routeWord(kWriterQueueDaemon, kDestHistoryFile, 0);      // 0x27000000
constexpr int kRouteQueryAnswer = routeWord(kWriterQueueDaemon, kDestQueryClient, 31);  // 0x2100001F
constexpr int kRouteStarterJobStep = routeWord(kWriterStarter, kDestMachineDaemon, 88);  // 0x54000058
constexpr int kRouteProxyJob = routeWord(kWriterUserProxy, kDestQueueDaemon, 140);     // 0x8200008C

}  // namespace vd

#endif

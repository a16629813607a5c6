// The share of the decoding allowance (kDecodeMemoryAllowance) that the
// records of ordinary peers hold at once. A record may take that much
// memory beyond what its bytes earn, so that small requests building
// large objects decode; without a bound across records, one user's
// parallel requests could each hold it (256 working slots: 4 GB). The
// records of cluster daemons and the answers read under
// VdStream::allowDaemonAnswer are not counted: their peers are trusted,
// and a whole queue's answer must decode however many run.
// Thread-safe.
#ifndef VDAPI_NET_DECODE_ALLOWANCE_H
#define VDAPI_NET_DECODE_ALLOWANCE_H

#include <sys/types.h>

namespace vd {

// Takes `bytes` of allowance for a record of `uid`. True when the uid's
// records stay within kDecodeAllowancePerUser and all ordinary peers'
// within kDecodeAllowanceAllUsers (wire_limits.h); false takes nothing.
bool takeDecodeAllowance(uid_t uid, long long bytes);
// Gives back `bytes` that a record of `uid` took.
void giveDecodeAllowance(uid_t uid, long long bytes);
// What all records hold now (tests, the log).
long long decodeAllowanceHeld();

}  // namespace vd

#endif

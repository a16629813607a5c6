// Transaction statistics of one peer machine: six counts by count type.
// The daemon framework counts (incrData); the performance answer adds the
// machines' counters together through Machine::get_transaction_data.
#ifndef VDAPI_MODEL_TRANSACTION_COUNTER_H
#define VDAPI_MODEL_TRANSACTION_COUNTER_H

#include <atomic>

class TransActionCounter {
 public:
  // The count types. 2 and 3 are counted by the command driver for every
  // transaction a peer starts here; the outbound ones by the outbound
  // transaction layer.
  enum CountType {
    kOutboundStarted = 0,    // transactions this daemon started with the peer
    kOutboundSucceeded = 1,  // ... that ended well
    kInboundRun = 2,         // transactions the peer started here
    kInboundSucceeded = 3,   // ... that ended with status 0
    kOutboundRetried = 4,    // outbound attempts run again
    kOutboundFailed = 5,     // outbound transactions given up
    kCountTypes = 6
  };

  TransActionCounter() = default;
  TransActionCounter(const TransActionCounter&) = delete;
  TransActionCounter& operator=(const TransActionCounter&) = delete;

  // Counts one of `type`; a type outside 0-5 is ignored. Any thread.
  void incrData(int type) {
    if (type >= 0 && type < kCountTypes) counts_[type].fetch_add(1, std::memory_order_relaxed);
  }
  // The count of `type`, 0 for an unknown type. Any thread.
  int getData(int type) const {
    return type >= 0 && type < kCountTypes ? counts_[type].load(std::memory_order_relaxed) : 0;
  }
  // Adds every count of `other` into this one.
  void accumData(const TransActionCounter& other) {
    for (int t = 0; t < kCountTypes; ++t) counts_[t].fetch_add(other.getData(t), std::memory_order_relaxed);
  }

 private:
  std::atomic<int> counts_[kCountTypes] = {};
};

#endif

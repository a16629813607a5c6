// Which connection waiting for a hello slot starts next: the waiting
// connections are kept per peer address, and a slot that ends goes round
// the addresses from the one that just ended, so that no address waits
// behind a busy one. A template over the containers, so that a test can
// run it on the checked containers of the standard library.
#ifndef VDAPI_FRAMEWORK_HELLO_QUEUE_H
#define VDAPI_FRAMEWORK_HELLO_QUEUE_H

#include <cstddef>

namespace vd {

// Takes the first waiting entry of the first address after `after` (in
// key order, round to the start) that runs fewer than `limit` hellos in
// `running`; counts it there and erases the address from `waiting` when
// its list is empty. Returns the entry, or `none` when no address may
// start one. `Waiting` maps an address to a deque of entries, `Running`
// an address to an int.
template <class Waiting, class Running>
typename Waiting::mapped_type::value_type takeWaitingHello(Waiting& waiting, Running& running,
                                                            const typename Waiting::key_type& after, int limit,
                                                            typename Waiting::mapped_type::value_type none) {
  auto from = waiting.upper_bound(after);
  for (size_t seen = 0; seen < waiting.size(); ++seen, ++from) {
    if (from == waiting.end()) from = waiting.begin();
    int& count = running[from->first];
    if (count >= limit) continue;
    auto taken = from->second.front();
    from->second.pop_front();
    // The walk ends here: an erased position is never stepped past.
    if (from->second.empty()) waiting.erase(from);
    count++;
    return taken;
  }
  return none;
}

}  // namespace vd

#endif

// Elements as bytes: the step store keeps each reported Status, and the
// outbox each unanswered message, as the element encoded under the route
// word it travels with, so that a message sent after a restart carries the
// same bytes that were committed before the answer to its starter.
#ifndef STARTD_ELEMENT_BYTES_H
#define STARTD_ELEMENT_BYTES_H

#include <string>
#include <vector>

class Element;
class Status;
class Step;

namespace startd {

// The route words of the messages to a queue daemon.
constexpr int kJobStatusWord = 0x4200003F;   // 63
constexpr int kAcctUpdateWord = 0x4200003C;  // 60
constexpr int kCkptUpdateWord = 0x4200005D;  // 93
// The route word of a starter's StarterStatus.
constexpr int kStarterStatusWord = 0x5400003F;

// `element` encoded under `routeWord`; empty when the encode failed.
std::vector<char> encodeElement(Element* element, int routeWord);
// A new element decoded from `bytes` under `routeWord` (the caller frees
// it with vd::freeElement), or null.
Element* decodeElement(const std::vector<char>& bytes, int routeWord);
// The same for a Status: a new Status, or null for bytes that do not hold
// one.
Status* decodeStatus(const std::vector<char>& bytes, int routeWord);

// Reads the whole file at `path` into `out`; false when it cannot.
bool readFileBytes(const std::string& path, std::vector<char>& out);

}  // namespace startd

#endif

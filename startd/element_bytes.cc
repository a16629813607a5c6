/*
 * Converts elements to and from byte vectors through an in-memory VdBufferStream, and reads whole
 * files into such vectors. Both directions set the route word before the element is routed.
 */
#include "startd/element_bytes.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "vdapi/model/element.h"
#include "vdapi/model/status.h"
#include "vdapi/model/types.h"
#include "vdapi/net/buffer_stream.h"

namespace startd {

std::vector<char> encodeElement(Element* element, int routeWord) {
  datum d = {nullptr, 0};
  VdBufferStream s(&d);
  s.setRouteWord(routeWord);
  s.encode();
  if (!element || !s.route(element)) return {};
  return s.bytes();
}

Element* decodeElement(const std::vector<char>& bytes, int routeWord) {
  if (bytes.empty()) return nullptr;
  VdBufferStream s(bytes.data(), static_cast<unsigned int>(bytes.size()));
  s.setRouteWord(routeWord);
  s.decode();
  Element* e = nullptr;
  // A failed decode may already have set e, so it is released here and the caller sees only null.
  if (!Element::route_decode(s, e)) {
    vd::freeElement(e);
    return nullptr;
  }
  return e;
}

Status* decodeStatus(const std::vector<char>& bytes, int routeWord) {
  Element* e = decodeElement(bytes, routeWord);
  if (!e) return nullptr;
  if (e->sub_type() != kTypeStatus) {
    vd::freeElement(e);
    return nullptr;
  }
  return static_cast<Status*>(e);
}

bool readFileBytes(const std::string& path, std::vector<char>& out) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  // Cleared only once the file is open: a failed open leaves out as it was, while a failed read
  // leaves the bytes read so far.
  out.clear();
  char buf[8192];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return false;
    }
    if (n == 0) break;
    out.insert(out.end(), buf, buf + n);
  }
  ::close(fd);
  return true;
}

}  // namespace startd

// The base of the growable arrays, so that a holder can size, route or hand
// over an array without knowing its element type.
#ifndef COMMON_GENERIC_VECTOR_H
#define COMMON_GENERIC_VECTOR_H

class VdStream;

namespace vd {

inline void noContainerWarning(const char*) {}

// LOGGING HOOK: where container warnings go (a vector asked for a slot it
// cannot give). The logging code points it at the daemon log at start-up;
// until then warnings are dropped. Set it before threads start: it is read
// without a lock.
inline void (*containerWarning)(const char* text) = noContainerWarning;

}  // namespace vd

class GenericVector {
 public:
  virtual ~GenericVector() {}

  // Number of slots in use.
  virtual int size() const = 0;

  // Sends or fills the array over `s`; 1 on success, 0 on failure. A plain
  // array has no wire form: it routes nothing and reports success.
  virtual int route(VdStream& s) {
    (void)s;
    return 1;
  }

  // Hands this array over to `target` without copying (see SimpleVector).
  // Returns 1, or 0 when `target` is null or holds another element type.
  virtual int assign(GenericVector* target) = 0;
};

#endif

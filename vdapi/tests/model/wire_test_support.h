// Test helpers for the wire layer: bytes in and out of memory streams, and
// Probe, a small context class with one field of each kind and mark.
#ifndef VDAPI_TESTS_MODEL_WIRE_TEST_SUPPORT_H
#define VDAPI_TESTS_MODEL_WIRE_TEST_SUPPORT_H

#include <rpc/xdr.h>

#include <string>
#include <vector>

#include "vdapi/model/context.h"
#include "vdapi/model/field_types.h"
#include "vdapi/model/route_scope.h"
#include "vdapi/model/type_registry.h"
#include "vdapi/net/buffer_stream.h"

namespace vd_test {

typedef std::vector<unsigned char> Bytes;

// Big-endian XDR words, for writing expected bytes compactly.
inline void put(Bytes& b, unsigned int word) {
  for (int shift = 24; shift >= 0; shift -= 8) b.push_back(static_cast<unsigned char>(word >> shift));
}
inline Bytes words(std::initializer_list<unsigned int> ws) {
  Bytes b;
  for (unsigned int w : ws) put(b, w);
  return b;
}
// An XDR string: length, bytes, padding.
inline void putText(Bytes& b, const std::string& text) {
  put(b, static_cast<unsigned int>(text.size()));
  b.insert(b.end(), text.begin(), text.end());
  while (b.size() % 4) b.push_back(0);
}
inline Bytes cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A stream that encodes into memory under `word`.
struct Encoder {
  explicit Encoder(int word = 0) : s(&unused) { s.setRouteWord(word); }
  Bytes bytes() const { return Bytes(s.bytes().begin(), s.bytes().end()); }
  datum unused{nullptr, 0};
  VdBufferStream s;
};

// A stream that decodes `b` under `word`.
struct Decoder {
  explicit Decoder(const Bytes& b, int word = 0)
      : s(reinterpret_cast<const char*>(b.data()), static_cast<unsigned int>(b.size())) {
    s.setRouteWord(word);
  }
  // True when every byte was read.
  bool atEnd() { return xdr_getpos(s.xdrs()) == s.bytes().size(); }
  VdBufferStream s;
};

inline Bytes encodeElement(Element* e, int word = 0, int* ok = nullptr) {
  Encoder enc(word);
  int r = enc.s.route(e);
  if (ok) *ok = r;
  return enc.bytes();
}

constexpr int kProbeType = 900;

// A context with a field of each kind: number (key), name, a store-only
// word, a private text, a field for peers of version 100 and above, one for
// the central manager only, an owned child Probe, a double and two vectors.
class Probe : public Context {
 public:
  int sub_type() const override { return kProbeType; }
  const vd::FieldTable* fields() const override { return &table(); }
  ~Probe() override { delete child_; }

  Element* key() { return Element::allocate_int(number_); }
  int matches(Element* k) {
    int n = 0;
    return k && k->to_int(n) && n == number_;
  }
  int enableRoute() { return enabled_; }
  // Number and name as plain XDR.
  int routeFastPath(VdStream& s) override { return xdr_int(s.xdrs(), &number_) && s.route(name_); }

  int number_ = 0;
  string name_;
  long long stage_ = 0;
  string env_;
  int modern_ = 0;
  int cm_only_ = 0;
  Probe* child_ = nullptr;
  double ratio_ = 0;
  Vector<int> ints_{0, 5};
  Vector<string> texts_{0, 5};
  int enabled_ = 1;

  static const vd::FieldTable& table() {
    static const vd::Field kFields[] = {
        vd::intField<&Probe::number_>(91001, "P_Number", vd::kEveryDest, vd::kKey),
        vd::stringField<&Probe::name_>(91002, "P_Name"),
        vd::int64Field<&Probe::stage_>(91003, "P_Stage", vd::kEveryDest, vd::kStoreOnly),
        vd::stringField<&Probe::env_>(91004, "P_Env", vd::kEveryDest, vd::kPrivate),
        vd::intField<&Probe::modern_>(91005, "P_Modern", vd::kEveryDest, 0, 100),
        vd::intField<&Probe::cm_only_>(91006, "P_CmOnly", vd::destBit(vd::kDestCentralManager)),
        vd::ownedContextField<&Probe::child_>(91007, "P_Child"),
        vd::doubleField<&Probe::ratio_>(91008, "P_Ratio"),
        vd::intVectorField<&Probe::ints_>(91009, "P_Ints"),
        vd::stringVectorField<&Probe::texts_>(91010, "P_Texts"),
    };
    static const vd::FieldTable kTable{"Probe", kFields, vd::countOf(kFields), nullptr};
    return kTable;
  }

  // Installs the Probe factory (once per test program).
  static void install() {
    static bool done = [] {
      vd::setContextFactory(kProbeType, []() -> Context* { return new Probe(); });
      vd::registerFieldNames(&table());
      return true;
    }();
    (void)done;
  }
};

// A route scope with a fixed peer version and optional filters.
struct TestScope : vd::RouteScope {
  explicit TestScope(int version) : version_(version) {}
  int peerVersion() const override { return version_; }
  int enableRoute(Element* child) override { return child != refused_; }
  const Vector<int>* specificationVector() const override { return wanted_; }
  bool requesterPrivileged() const override { return privileged_; }
  int version_;
  Element* refused_ = nullptr;
  const Vector<int>* wanted_ = nullptr;
  bool privileged_ = false;
};

}  // namespace vd_test

#endif

// libFuzzer target of the wire decoders: elements and contexts by type
// code (route_decode), context lists in both forms, and the record reader
// (record marking over a pipe, lists closed by the ending integer). The
// data model's job, machine and task classes are installed, so jobs,
// steps, nodes, tasks, machines, credentials and request records are
// decoded as a daemon decodes them. Every decoded object is freed, so the
// leak checker reports only real leaks; the log goes nowhere.
//
// The first input byte chooses the reader (bits 0-1), the route word
// (bits 2-3) and whether the running transaction's peer is of version 99
// (bit 4); the rest is the wire input.
#include <unistd.h>

#include <cstddef>
#include <cstdint>

#include "common/context_list.h"
#include "tests/fuzz/quiet_log.h"
#include "vdapi/model/acknowledgement.h"
#include "vdapi/model/job.h"
#include "vdapi/model/machine_types.h"
#include "vdapi/model/task_types.h"
#include "vdapi/model/field_types.h"
#include "vdapi/model/route_scope.h"
#include "vdapi/model/rusage.h"
#include "vdapi/model/type_registry.h"
#include "vdapi/net/buffer_stream.h"
#include "vdapi/net/file_desc.h"

namespace {

constexpr int kItemType = 990;

// A list item with a field of each kind and mark.
class FuzzItem : public Context {
 public:
  ~FuzzItem() override { delete child_; }
  int sub_type() const override { return kItemType; }
  const vd::FieldTable* fields() const override { return &table(); }
  Element* key() { return Element::allocate_int(number_); }
  int matches(Element* k) {
    int n = 0;
    return k && k->to_int(n) && n == number_;
  }
  int enableRoute() { return 1; }
  int routeFastPath(VdStream& s) override { return xdr_int(s.xdrs(), &number_) && s.route(name_); }

  int number_ = 0;
  string name_;
  long long stored_ = 0;
  string secret_;
  int modern_ = 0;
  double ratio_ = 0;
  Vector<int> ints_{0, 5};
  Vector<string> texts_{0, 5};
  Rusage usage_;
  FuzzItem* child_ = nullptr;

  static const vd::FieldTable& table() {
    static const vd::Field kFields[] = {
        vd::intField<&FuzzItem::number_>(99001, "F_Number", vd::kEveryDest, vd::kKey),
        vd::stringField<&FuzzItem::name_>(99002, "F_Name"),
        vd::int64Field<&FuzzItem::stored_>(99003, "F_Stored", vd::kEveryDest, vd::kStoreOnly),
        vd::stringField<&FuzzItem::secret_>(99004, "F_Secret", vd::kEveryDest, vd::kPrivate),
        vd::intField<&FuzzItem::modern_>(99005, "F_Modern", vd::destBit(vd::kDestCentralManager), 0, 100),
        vd::doubleField<&FuzzItem::ratio_>(99006, "F_Ratio"),
        vd::intVectorField<&FuzzItem::ints_>(99007, "F_Ints"),
        vd::stringVectorField<&FuzzItem::texts_>(99008, "F_Texts"),
        vd::contextField<&FuzzItem::usage_>(99009, "F_Usage"),
        vd::ownedContextField<&FuzzItem::child_>(99010, "F_Child"),
    };
    static const vd::FieldTable kTable{"FuzzItem", kFields, vd::countOf(kFields), nullptr};
    return kTable;
  }
};

struct OldPeer : vd::RouteScope {
  int peerVersion() const override { return 99; }
};

const int kWords[] = {0, vd::kRouteJobQueue, 0x23000007, vd::kRouteQueryAnswer};

void fillList(ContextList<FuzzItem>& list) {
  for (int n : {1, 2}) {
    FuzzItem* item = new FuzzItem();
    item->number_ = n;
    list.append(item);
  }
}

void decodeByType(VdStream& s) {
  Element* e = nullptr;
  if (Element::route_decode(s, e)) vd::freeElement(e);
}

// Records of elements up to the ending integer, as an answer is read.
void readRecords(const uint8_t* data, size_t size, int word) {
  FileDesc* ends[2];
  if (FileDesc::pipe(ends) != 0) return;
  // The input fits the pipe's buffer (-max_len), so one write does.
  if (size > 0 && ::write(ends[1]->fd(), data, size) < 0) size = 0;
  delete ends[1];
  {
    VdStream reader(ends[0]);
    reader.setTimeout(1);
    reader.decode();
    reader.setRouteWord(word);
    for (int record = 0; record < 16 && reader.skiprecord(); record++) {
      for (;;) {
        Element* e = nullptr;
        int got = vd::receiveListElement(reader, e);
        if (got <= 0) break;
        vd::freeElement(e);
      }
    }
  }
  delete ends[0];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool installed = [] {
    vd::installJobTypes();
    vd::installMachineTypes();
    vd::installTaskTypes();
    vd::setContextFactory(kItemType, []() -> Context* { return new FuzzItem(); });
    return true;
  }();
  (void)installed;
  if (size < 1) return 0;
  const int mode = data[0];
  const int word = kWords[(mode >> 2) & 3];
  data++;
  size--;
  OldPeer old_peer;
  vd::RouteScope::Enter scope((mode & 0x10) ? &old_peer : nullptr);
  if ((mode & 3) == 3) {
    readRecords(data, size, word);
    return 0;
  }
  VdBufferStream s(reinterpret_cast<const char*>(data), static_cast<unsigned int>(size));
  s.setRouteWord(word);
  switch (mode & 3) {
    case 0:
      decodeByType(s);
      break;
    case 1: {
      ContextList<FuzzItem> list;
      fillList(list);
      Element* into = &list;
      Element::route_decode(s, into);
      break;
    }
    case 2: {
      ContextList<FuzzItem> list;
      fillList(list);
      list.routeFastPath(s);
      break;
    }
  }
  return 0;
}

/*
 * Joins the row arrays of the three families into one list and answers a request by finding the
 * row for a kind and code, then running its accessor. The accessor comes back here through a
 * deliver helper, which writes the value into the caller's slot and supplies the status that
 * getData returns.
 */
#include "vdapi/api/data_table.h"

#include <cstdlib>
#include <cstring>

namespace {

SimpleVector<const vd::DataCodeRow*>* buildAll() {
  auto* all = new SimpleVector<const vd::DataCodeRow*>(0, 64);
  const vd::DataCodeRows kFamilies[] = {vd::jobDataCodes(), vd::taskDataCodes(), vd::machineDataCodes()};
  for (const vd::DataCodeRows& family : kFamilies) {
    for (int i = 0; i < family.count; ++i) all->insert(&family.rows[i]);
  }
  return all;
}

}  // namespace

// The static local is initialised by exactly one thread even if several make the first call
// together; after that the list is only read.
const SimpleVector<const vd::DataCodeRow*>& vd::allDataCodes() {
  // Built once and never freed: lookups may run until the program ends.
  static const SimpleVector<const DataCodeRow*>* all = buildAll();
  return *all;
}

const vd::DataCodeRow* vd::findDataCode(DataObject kind, int code) {
  auto& all = const_cast<SimpleVector<const DataCodeRow*>&>(allDataCodes());
  for (int i = 0; i < all.size(); ++i) {
    // Both parts must match, so a code asked of the wrong kind of object finds no row.
    if (all[i]->code == code && all[i]->object == kind) return all[i];
  }
  return nullptr;
}

int vd::getData(DataObject kind, void* object, int code, void* out) {
  if (object == nullptr || out == nullptr) return kDataBadCode;
  const DataCodeRow* row = findDataCode(kind, code);
  if (row == nullptr) return kDataBadCode;
  return row->get(object, out);
}

int vd::deliverInt(int value, void* out) {
  *static_cast<int*>(out) = value;
  return 0;
}

int vd::deliverInt64(long long value, void* out) {
  *static_cast<long long*>(out) = value;
  return 0;
}

int vd::deliverDouble(double value, void* out) {
  *static_cast<double*>(out) = value;
  return 0;
}

int vd::deliverTime(time_t value, void* out) {
  *static_cast<time_t*>(out) = value;
  return 0;
}

int vd::deliverString(const string& value, void* out) {
  char* copy = strdup(value.c_str());
  *static_cast<char**>(out) = copy;
  return copy ? 0 : kDataEmpty;
}

int vd::deliverStringList(SimpleVector<string>& values, void* out) {
  char*** slot = static_cast<char***>(out);
  int n = values.size();
  // The extra slot is the terminating null. Zeroed memory keeps the list terminated while it is
  // being filled, so freeStringList can release a partly copied one: if the third strdup fails, it
  // frees two texts and stops.
  char** list = static_cast<char**>(calloc(static_cast<size_t>(n) + 1, sizeof(char*)));
  *slot = list;
  if (list == nullptr) return kDataEmpty;
  for (int i = 0; i < n; ++i) {
    list[i] = strdup(values[i].c_str());
    if (list[i] == nullptr) {
      freeStringList(list);
      *slot = nullptr;
      return kDataEmpty;
    }
  }
  return 0;
}

int vd::deliverObject(const void* object, void* out) {
  *static_cast<void**>(out) = const_cast<void*>(object);
  return object ? 0 : kDataEmpty;
}

void vd::freeStringList(char** list) {
  if (list == nullptr) return;
  for (char** p = list; *p; ++p) free(*p);
  free(list);
}

// The table behind vd_get_data: one row per (object kind, data code) with
// the accessor that reads the value. Each family of the data model keeps
// its rows in a file of its own and hands them out through one function
// below; data_table.cc joins them and answers lookups.
//
// How a value is delivered (through the caller's `out`, typed by the row):
//   kInt       int*          kInt64   long long*     kDouble  double*
//   kTime      time_t*       kString  char** (malloc'd copy, caller frees)
//   kStringList char*** (malloc'd, null-terminated array of malloc'd copies;
//              an empty list is an array holding only the null)
//   kObject    void** (borrowed: it belongs to the answer it came from)
// An accessor returns 0 when it delivered the value and kDataEmpty when
// the object has nothing for the code (an object code past the last one,
// or with none at all); *out is then null (kObject) and untouched
// otherwise. Texts and lists are always delivered, empty ones included.
#ifndef VDAPI_API_DATA_TABLE_H
#define VDAPI_API_DATA_TABLE_H

#include <ctime>

#include "common/simple_vector.h"
#include "vdapi/api/data_codes.h"
#include "vdapi/base/vd_string.h"

namespace vd {

// Nothing to answer (the C interface's "nothing matched").
constexpr int kDataEmpty = -6;
// The code is not one of the object's kind, or an argument is null.
constexpr int kDataBadCode = -1;

// Kinds of objects a query answers with.
enum class DataObject {
  kJob,            // Job
  kStep,           // Step
  kCredential,     // Credential
  kMachine,        // VdMachine
  kCluster,        // VdCluster (cluster query)
  kResource,       // FloatingResource
  kClass,          // VdClass
  kClassResource,  // VdClass::Requirement, a class's resource requirement
  kReservation,    // Reservation
  kMCluster,       // VdMCluster (multicluster query)
};

enum class DataType { kInt, kInt64, kDouble, kTime, kString, kStringList, kObject };

struct DataCodeRow {
  int code;
  DataObject object;
  DataType type;
  // Reads the value of `code` from `object` (of the row's kind) into
  // `out`; 0 or kDataEmpty as above. Never called with null arguments.
  int (*get)(void* object, void* out);
};

struct DataCodeRows {
  const DataCodeRow* rows;
  int count;
};

// The rows of each family, each defined in its family's file:
DataCodeRows jobDataCodes();      // data_codes_job.cc: job, step
DataCodeRows taskDataCodes();     // data_codes_task.cc: credential, node, task
DataCodeRows machineDataCodes();  // data_codes_machine.cc: machine, cluster, class, reservation

// The row of `code` for objects of `kind`, or null. Any thread.
const DataCodeRow* findDataCode(DataObject kind, int code);
// Every row of every family, in family order (tests, listings).
const SimpleVector<const DataCodeRow*>& allDataCodes();

// vd_get_data's core: reads `code` of `object` (of `kind`) into `out`.
// 0 delivered, kDataEmpty nothing to answer, kDataBadCode when the code is
// not the kind's or `object`/`out` is null. Any thread; the object must not
// change meanwhile.
int getData(DataObject kind, void* object, int code, void* out);

// Delivery helpers for the accessors; each returns 0 (or kDataEmpty for a
// null object). A failed allocation delivers null and returns kDataEmpty.
int deliverInt(int value, void* out);
int deliverInt64(long long value, void* out);
int deliverDouble(double value, void* out);
int deliverTime(time_t value, void* out);
int deliverString(const string& value, void* out);
int deliverStringList(SimpleVector<string>& values, void* out);
int deliverObject(const void* object, void* out);
// Frees a list delivered as kStringList (null is fine).
void freeStringList(char** list);

}  // namespace vd

#endif

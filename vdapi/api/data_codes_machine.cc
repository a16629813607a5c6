// The vd_get_data rows of machines, clusters, floating resources, classes,
// reservations and the multicluster description.
#include <climits>

#include "vdapi/api/data_table.h"
#include "vdapi/config/vd_cluster.h"
#include "vdapi/model/cluster_resource.h"
#include "vdapi/model/reservation.h"
#include "vdapi/model/vd_class.h"
#include "vdapi/model/vd_machine.h"

namespace {

using vd::DataObject;
using vd::DataType;

// Accessor bodies: `o` is the object of the row's kind, `out` the caller's
// value slot.
#define ROW(code, kind, Class, type, body)                                        \
  vd::DataCodeRow {                                                               \
    code, kind, type, [](void* object, void* out) -> int {                        \
      Class& o = *static_cast<Class*>(object);                                    \
      (void)o;                                                                    \
      body;                                                                       \
    }                                                                             \
  }

// Rows whose accessors read a VdMachine. The body is pasted into a captureless lambda, which is
// what lets it convert to the plain function pointer in DataCodeRow, and it must return on each
// path. Nothing ties `type` to the deliver helper in the body, so the two must be kept in step by
// hand: a kInt64 row calling deliverInt would fill only four of the eight bytes in the caller's
// slot.
#define MACHINE(code, type, body) ROW(code, DataObject::kMachine, VdMachine, type, body)
// Rows on a VdCluster, some with a braced body. The preprocessor splits macro arguments at commas
// outside parentheses, and braces do not shield them: `names(0, 5)` passes intact, but `int a, b;`
// in a body would be cut in two and fail to expand. The scheduling resources are gathered in a
// local vector, which works because deliverStringList copies each text before the vector goes
// away.
#define CLUSTER(code, type, body) ROW(code, DataObject::kCluster, VdCluster, type, body)
// Rows on a FloatingResource, the object that VD_GetClusterFirstResource and
// VD_GetClusterNextResource deliver. The caller passes that pointer back with kind kResource; the
// cast from void* in ROW is unchecked, so the kind given to getData must be the object's real one.
// Both amounts are converted to long long to fit the kInt64 slot.
#define RESOURCE(code, type, body) ROW(code, DataObject::kResource, FloatingResource, type, body)
// Rows on a VdClass. The user, group and administrator lists come from one accessor, userList,
// told apart by its selector. deliverStringList takes a non-const reference, so an accessor passed
// straight to it has to hand out an lvalue list; one returning a list by value would not compile
// and would need a named local first.
#define CLASS(code, type, body) ROW(code, DataObject::kClass, VdClass, type, body)
// Rows on one VdClass::Requirement, reached through VD_GetClassFirstResourceRequirement and its
// Next counterpart. The fields are read directly, without accessors. The pointer to the
// requirement is borrowed, so the query answer must outlive its use, whereas the name delivered
// here is the caller's own copy.
#define CLASSRES(code, type, body) ROW(code, DataObject::kClassResource, VdClass::Requirement, type, body)
// Rows on a Reservation. Start, creation and modification times need a time_t slot but the
// duration an int slot, so a caller cannot use one variable for both: where time_t has eight
// bytes, delivering a start time into an int would write past its end. The mode flags and the
// status arrive as ints, not as texts.
#define RSV(code, type, body) ROW(code, DataObject::kReservation, Reservation, type, body)
// Rows on a VdMCluster. Its host, user, group and class lists are delivered as kString, unlike the
// lists in CLASS and RSV rows, so the caller releases the result with free and not with
// freeStringList, which would take the characters for pointers.
#define MCLUSTER(code, type, body) ROW(code, DataObject::kMCluster, VdMCluster, type, body)

// One half of a class limit pair. `which` is pasted after `VdClass::`, so rows name the enumerator
// unqualified, and `second` picks the half: LIMIT(VD_GetClassCkptTimeSecond, kCkpt, 1) becomes
// o.limit(VdClass::kCkpt, 1), delivered as 64 bits. A new limit needs two rows, one with 0 and one
// with 1.
#define LIMIT(code, which, second) \
  CLASS(code, DataType::kInt64, return vd::deliverInt64(o.limit(VdClass::which, second), out))

// The texts of a multicluster list as one text.
#define MCLIST(code, key) MCLUSTER(code, DataType::kString, return vd::deliverString(o.listText(key), out))

// The First and Next rows share a cursor kept in the object itself. First resets it to 0; Next
// moves it on but stops at the count. With two resources, First delivers index 0, Next index 1,
// and the following Next sets the cursor to 2, one past the last, where there is nothing to
// deliver; further calls stay at 2 instead of running on. Since reading moves the cursor, only one
// walk at a time can run over the same cluster or class.
const vd::DataCodeRow kRows[] = {
    // Machine.
    MACHINE(VD_GetMachineArchitecture, DataType::kString, return vd::deliverString(o.architecture(), out)),
    MACHINE(VD_GetMachineDisk, DataType::kInt64, return vd::deliverInt64(o.disk(), out)),
    MACHINE(VD_GetMachineCPUs, DataType::kInt, return vd::deliverInt(o.cpus(), out)),
    MACHINE(VD_GetMachineRealMemory, DataType::kInt64, return vd::deliverInt64(o.realMemory(), out)),
    MACHINE(VD_GetMachineVirtualMemory, DataType::kInt64, return vd::deliverInt64(o.swapSpace(), out)),
    MACHINE(VD_GetMachineCustomMetric, DataType::kInt, return vd::deliverInt(o.customMetric(), out)),
    MACHINE(VD_GetMachineKbddIdle, DataType::kInt, return vd::deliverInt(o.keyboardIdle(), out)),
    MACHINE(VD_GetMachineLoadAverage, DataType::kDouble, return vd::deliverDouble(o.loadAverage(), out)),
    MACHINE(VD_GetMachineMaxStarters, DataType::kInt, return vd::deliverInt(o.maxStarters(), out)),
    MACHINE(VD_GetMachineName, DataType::kString, return vd::deliverString(o.name(), out)),
    MACHINE(VD_GetMachineOperatingSystem, DataType::kString, return vd::deliverString(o.opsys(), out)),
    MACHINE(VD_GetMachineScheddRunning, DataType::kInt,
            return vd::deliverInt(o.scheddFigure(VdMachine::kRunning), out)),
    MACHINE(VD_GetMachineScheddState, DataType::kInt, return vd::deliverInt(o.scheddState(), out)),
    MACHINE(VD_GetMachineScheddTotalJobs, DataType::kInt,
            return vd::deliverInt(o.scheddFigure(VdMachine::kTotalSteps), out)),
    MACHINE(VD_GetMachineStartdState, DataType::kString, return vd::deliverString(o.startdState(), out)),
    MACHINE(VD_GetMachineStartdRunningJobs, DataType::kInt, return vd::deliverInt(o.startdRunning(), out)),

    // Cluster and its floating resources.
    CLUSTER(VD_GetClusterFirstResource, DataType::kObject, {
      o.resourceCursor() = 0;
      return vd::deliverObject(o.floatingResource(o.resourceCursor()), out);
    }),
    CLUSTER(VD_GetClusterNextResource, DataType::kObject, {
      int& at = o.resourceCursor();
      if (at < o.floatingResourceCount()) ++at;
      return vd::deliverObject(o.floatingResource(at), out);
    }),
    CLUSTER(VD_GetClusterSchedulingResources, DataType::kStringList, {
      SimpleVector<string> names(0, 5);
      o.scheduleByResources(&names);
      return vd::deliverStringList(names, out);
    }),
    CLUSTER(VD_GetClusterSchedulerType, DataType::kString,
            return vd::deliverString(string(VdCluster::schedulerTypeName(o.schedulerType())), out)),
    CLUSTER(VD_GetClusterSysPrioThreshold, DataType::kInt, return vd::deliverInt(o.sysprioThreshold(), out)),
    RESOURCE(VD_GetResourceName, DataType::kString, return vd::deliverString(o.name(), out)),
    RESOURCE(VD_GetResourceInitialValue, DataType::kInt64,
             return vd::deliverInt64(static_cast<long long>(o.total()), out)),
    RESOURCE(VD_GetResourceAvailableValue, DataType::kInt64,
             return vd::deliverInt64(static_cast<long long>(o.available()), out)),

    // Class and its resource requirements.
    CLASSRES(VD_GetResourceRequirementName, DataType::kString, return vd::deliverString(o.name, out)),
    CLASSRES(VD_GetResourceRequirementValue, DataType::kInt64, return vd::deliverInt64(o.amount, out)),
    CLASS(VD_GetClassName, DataType::kString, return vd::deliverString(o.name(), out)),
    CLASS(VD_GetClassPriority, DataType::kInt, return vd::deliverInt(o.priority(), out)),
    CLASS(VD_GetClassExcludeUsers, DataType::kStringList,
          return vd::deliverStringList(o.userList(VdClass::kExcludeUsers), out)),
    CLASS(VD_GetClassIncludeUsers, DataType::kStringList,
          return vd::deliverStringList(o.userList(VdClass::kIncludeUsers), out)),
    CLASS(VD_GetClassExcludeGroups, DataType::kStringList,
          return vd::deliverStringList(o.userList(VdClass::kExcludeGroups), out)),
    CLASS(VD_GetClassIncludeGroups, DataType::kStringList,
          return vd::deliverStringList(o.userList(VdClass::kIncludeGroups), out)),
    CLASS(VD_GetClassAdmin, DataType::kStringList, return vd::deliverStringList(o.userList(VdClass::kAdmins), out)),
    CLASS(VD_GetClassNqsClass, DataType::kInt, return vd::deliverInt(o.nqs(), out)),
    CLASS(VD_GetClassNqsSubmit, DataType::kString, return vd::deliverString(o.nqsSubmit(), out)),
    CLASS(VD_GetClassNqsQuery, DataType::kStringList, return vd::deliverStringList(o.nqsQuery(), out)),
    CLASS(VD_GetClassMaxProcessors, DataType::kInt, return vd::deliverInt(o.maxProcessors(), out)),
    CLASS(VD_GetClassMaxJobs, DataType::kInt, return vd::deliverInt(o.maxJobs(), out)),
    CLASS(VD_GetClassFirstResourceRequirement, DataType::kObject, {
      o.requirementCursor() = 0;
      return vd::deliverObject(o.requirementObject(0), out);
    }),
    CLASS(VD_GetClassNextResourceRequirement, DataType::kObject, {
      int& at = o.requirementCursor();
      if (at < o.requirementCount()) ++at;
      return vd::deliverObject(o.requirementObject(at), out);
    }),
    CLASS(VD_GetClassComment, DataType::kString, return vd::deliverString(o.comment(), out)),
    CLASS(VD_GetClassCkptDir, DataType::kString, return vd::deliverString(o.ckptDir(), out)),
    LIMIT(VD_GetClassCkptTimeFirst, kCkpt, 0),
    LIMIT(VD_GetClassCkptTimeSecond, kCkpt, 1),
    LIMIT(VD_GetClassWallClockLimitFirst, kWallClock, 0),
    LIMIT(VD_GetClassWallClockLimitSecond, kWallClock, 1),
    LIMIT(VD_GetClassJobCpuLimitFirst, kJobCpu, 0),
    LIMIT(VD_GetClassJobCpuLimitSecond, kJobCpu, 1),
    LIMIT(VD_GetClassCpuLimitFirst, kCpu, 0),
    LIMIT(VD_GetClassCpuLimitSecond, kCpu, 1),
    LIMIT(VD_GetClassDataLimitFirst, kData, 0),
    LIMIT(VD_GetClassDataLimitSecond, kData, 1),
    LIMIT(VD_GetClassCoreLimitFirst, kCore, 0),
    LIMIT(VD_GetClassCoreLimitSecond, kCore, 1),
    LIMIT(VD_GetClassFileLimitFirst, kFile, 0),
    LIMIT(VD_GetClassFileLimitSecond, kFile, 1),
    LIMIT(VD_GetClassStackLimitFirst, kStack, 0),
    LIMIT(VD_GetClassStackLimitSecond, kStack, 1),
    LIMIT(VD_GetClassRssLimitFirst, kRss, 0),
    LIMIT(VD_GetClassRssLimitSecond, kRss, 1),
    CLASS(VD_GetClassNice, DataType::kInt, return vd::deliverInt(o.nice(), out)),
    CLASS(VD_GetClassFreeSlots, DataType::kInt, return vd::deliverInt(o.freeSlots(), out)),
    CLASS(VD_GetClassMaximumSlots, DataType::kInt, return vd::deliverInt(o.maxSlots(), out)),
    CLASS(VD_GetClassConstraints, DataType::kInt, return vd::deliverInt(o.constraints(), out)),
    CLASS(VD_GetClassExecutionFactor, DataType::kInt, return vd::deliverInt(o.executionFactor(), out)),
    CLASS(VD_GetClassMaxTotalTasks, DataType::kInt, return vd::deliverInt(o.maxTotalTasks(), out)),
    CLASS(VD_GetClassPreemptClass, DataType::kString, return vd::deliverString(o.preemptClass(), out)),
    CLASS(VD_GetClassStartClass, DataType::kString, return vd::deliverString(o.startClass(), out)),
    CLASS(VD_GetClassMaxProtocolInstances, DataType::kInt, return vd::deliverInt(o.maxProtoInstances(), out)),

    // Reservation.
    RSV(VD_GetReservationID, DataType::kString, return vd::deliverString(o.id(), out)),
    RSV(VD_GetReservationStartTime, DataType::kTime, return vd::deliverTime(o.startTime(), out)),
    RSV(VD_GetReservationDuration, DataType::kInt, return vd::deliverInt(o.duration(), out)),
    RSV(VD_GetReservationMachines, DataType::kStringList, return vd::deliverStringList(o.nodes(), out)),
    RSV(VD_GetReservationJobs, DataType::kStringList, return vd::deliverStringList(o.boundSteps(), out)),
    RSV(VD_GetReservationModeShared, DataType::kInt, return vd::deliverInt(o.shared(), out)),
    RSV(VD_GetReservationModeRemoveOnIdle, DataType::kInt, return vd::deliverInt(o.removeOnIdle(), out)),
    RSV(VD_GetReservationStatus, DataType::kInt, return vd::deliverInt(o.state(), out)),
    RSV(VD_GetReservationOwner, DataType::kString, return vd::deliverString(o.owner(), out)),
    RSV(VD_GetReservationGroup, DataType::kString, return vd::deliverString(o.owningGroup(), out)),
    RSV(VD_GetReservationCreateTime, DataType::kTime, return vd::deliverTime(o.created(), out)),
    RSV(VD_GetReservationModifiedBy, DataType::kString, return vd::deliverString(o.modifiedBy(), out)),
    RSV(VD_GetReservationModifyTime, DataType::kTime, return vd::deliverTime(o.modified(), out)),
    RSV(VD_GetReservationUsers, DataType::kStringList, return vd::deliverStringList(o.users(), out)),
    RSV(VD_GetReservationGroups, DataType::kStringList, return vd::deliverStringList(o.groups(), out)),

    // Multicluster.
    MCLUSTER(VD_GetMClusterName, DataType::kString, return vd::deliverString(o.name(), out)),
    MCLUSTER(VD_GetMClusterInboundScheddPort, DataType::kInt, return vd::deliverInt(o.inboundScheddPort(), out)),
    MCLUSTER(VD_GetMClusterLocal, DataType::kInt, return vd::deliverInt(o.local(), out)),
    MCLIST(VD_GetMClusterInboundHosts, "inbound_hosts"),
    MCLIST(VD_GetMClusterOutboundHosts, "outbound_hosts"),
    MCLIST(VD_GetMClusterIncludeUsers, "include_users"),
    MCLIST(VD_GetMClusterExcludeUsers, "exclude_users"),
    MCLIST(VD_GetMClusterIncludeGroups, "include_groups"),
    MCLIST(VD_GetMClusterExcludeGroups, "exclude_groups"),
    MCLIST(VD_GetMClusterIncludeClasses, "include_classes"),
    MCLIST(VD_GetMClusterExcludeClasses, "exclude_classes"),
    MCLUSTER(VD_GetMClusterSecureScheddPort, DataType::kInt, return vd::deliverInt(o.secureScheddPort(), out)),
    MCLUSTER(VD_GetMClusterSecurity, DataType::kString, return vd::deliverString(o.securityText(), out)),
    MCLUSTER(VD_GetMClusterSslCipherList, DataType::kString, return vd::deliverString(o.sslCipherList(), out)),
};

}  // namespace

// The count comes from the array's size, so a new row is picked up without further edits.
// allDataCodes keeps the addresses of these rows for the life of the program, which is why the
// array has static storage. Row order matters only for listings, unless a kind and code pair is
// repeated: the lookup stops at the first match, so the later row would never be used.
vd::DataCodeRows vd::machineDataCodes() { return {kRows, static_cast<int>(sizeof kRows / sizeof kRows[0])}; }

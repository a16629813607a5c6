/*
 * Holds the field tables of the request records, the ownership of the route record and the check
 * that decides whether a received record is accepted. QueryParms and CkptParms name the CmdParms
 * table as their parent, so the common head is described once and each adds its own fields.
 * verify_content() asks the installable hook first and then compares the record with the peer
 * being served; a 0 from it refuses the record. VdLimit derives its two labels from its kind, and
 * CkptParms carries such a limit by value.
 */
#include "vdapi/model/cmd_parms.h"

#include "vdapi/auth/request_owner.h"
#include "vdapi/framework/peer.h"
#include "vdapi/log/dprintf.h"
#include "vdapi/model/field_types.h"
#include "vdapi/model/step_limits.h"

namespace {

int acceptEveryRecord(CmdParms&) { return 1; }

}  // namespace

int (*vd::verifyCmdParms)(CmdParms& parms) = acceptEveryRecord;

CmdParms::~CmdParms() {
  delete remote_;
  remote_ = nullptr;
  verifier_.clear();
}

int CmdParms::verify_content() {
  // The hook comes before the owner rule, so a record it turns down is neither compared with the
  // peer nor changed.
  if (!vd::verifyCmdParms(*this)) return 0;
  // Security: the owner rule holds for every request record read while a
  // request is served, so that no transaction can forget it: from an
  // ordinary user the record names that user, and one naming another uid
  // is refused here; only a daemon's record is taken as it came.
  const vd::PeerIdentity* peer = vd::currentPeer();
  // With no peer no request is being served, so there is nobody to compare the uid with and the
  // record keeps its uid and user name.
  if (peer == nullptr) return 1;
  string why;
  // The record is passed itself, not a copy, because the rule may replace its user name. Only
  // kOwnerRefused fails the decode; every other result lets the record through.
  if (vd::applyRequestOwner(*peer, *this, &why) == vd::kOwnerRefused) {
    dprintfx(D_ALWAYS, "%s: request record of type %d refused: %s\n", dprintf_command(), sub_type(), why.c_str());
    return 0;
  }
  return 1;
}

void CmdParms::setRemoteCmdParms(RemoteCmdParms* parms) {
  // Setting the pointer already held must not delete it, or remote_ would be left pointing at
  // freed memory. Deleting null is harmless, so the first call needs no special case.
  if (remote_ != parms) delete remote_;
  remote_ = parms;
}

const vd::FieldTable& CmdParms::fieldTable() {
  // type_ is not among the fields: the constructor fixes it, and the decoder has used that code
  // already to create the record.
  static const vd::Field kFields[] = {
      vd::intField<&CmdParms::command_>(70001, "VD_CmdCommand"),
      vd::intField<&CmdParms::uid_>(70002, "VD_CmdUid"),
      vd::intField<&CmdParms::request_time_>(70003, "VD_CmdRequestTime"),
      vd::intVectorField<&CmdParms::verifier_>(70004, "VD_CmdVerifier"),
      vd::stringField<&CmdParms::user_name_>(70005, "VD_CmdUserName"),
      vd::ownedContextField<&CmdParms::remote_>(70006, "VD_CmdRemoteCmdParms"),
  };
  static const vd::FieldTable kTable{"CmdParms", kFields, vd::countOf(kFields), nullptr};
  return kTable;
}

Vector<string>& QueryParms::list(int which) {
  // Index 1 has no case of its own and reaches the return at the end, as 0 or 10 would. A caller
  // with a wrong index therefore reads or fills the user list.
  switch (which) {
    case 2:
      return hosts_;
    case 3:
      return groups_;
    case 4:
      return classes_;
    case 5:
      return steps_;
    case 6:
      return jobs_;
    case 7:
      return sk_names_;
    case 8:
      return reservations_;
    case 9:
      return clusters_;
  }
  return users_;
}

const vd::FieldTable& QueryParms::fieldTable() {
  static const vd::Field kFields[] = {
      vd::intField<&QueryParms::query_flags_>(70101, "VD_QueryFlags"),
      vd::intField<&QueryParms::word_>(70102, "VD_QueryWord"),
      vd::stringVectorField<&QueryParms::users_>(70103, "VD_QueryUsers"),
      vd::stringVectorField<&QueryParms::hosts_>(70104, "VD_QueryHosts"),
      vd::stringVectorField<&QueryParms::groups_>(70105, "VD_QueryGroups"),
      vd::stringVectorField<&QueryParms::classes_>(70106, "VD_QueryClasses"),
      vd::stringVectorField<&QueryParms::steps_>(70107, "VD_QuerySteps"),
      vd::stringVectorField<&QueryParms::jobs_>(70108, "VD_QueryJobs"),
      vd::stringVectorField<&QueryParms::sk_names_>(70109, "VD_QuerySkNames"),
      vd::stringVectorField<&QueryParms::reservations_>(70110, "VD_QueryReservations"),
      vd::stringVectorField<&QueryParms::clusters_>(70111, "VD_QueryClusters"),
      vd::intField<&QueryParms::data_selection_>(70112, "VD_QueryDataSelection"),
      vd::intField<&QueryParms::machine_filter_>(70113, "VD_QueryMachineFilter"),
      vd::intField<&QueryParms::object_kind_>(70114, "VD_QueryObjectKind"),
      vd::intField<&QueryParms::reserved_>(70115, "VD_QueryReserved"),
      vd::intField<&QueryParms::last_word_>(70116, "VD_QueryLastWord"),
      vd::intVectorField<&QueryParms::requested_>(70117, "VD_QueryRequestedFields"),
  };
  static const vd::FieldTable kTable{"QueryParms", kFields, vd::countOf(kFields),
                                     &CmdParms::fieldTable()};
  return kTable;
}

// Reads kind_ alone and overwrites both labels. setKind() does not call it, so after a change of
// kind the old labels stay until this is called again.
void VdLimit::setLabels() {
  switch (kind_) {
    case LIMIT_KIND_JOB_CPU:
      name_ = "job cpu";
      label_ = "job_cpu_limit";
      return;
    case LIMIT_KIND_WALL_CLOCK:
      name_ = "wall clock";
      label_ = "wall_clock_limit";
      return;
    case LIMIT_KIND_CKPT_TIME:
      name_ = "checkpoint time";
      label_ = "ckpt_time_limit";
      return;
    default:
      break;
  }
  // The range is tested before the kind is used to look up a process limit name. The keyword is
  // that name with a suffix: "cpu" gives "cpu_limit".
  if (kind_ >= 0 && kind_ < LIMIT_COUNT) {
    name_ = vd::processLimitName(kind_);
    label_ = string(vd::processLimitName(kind_)) + "_limit";
    return;
  }
  name_ = "unknown";
  label_ = "unknown";
}

const vd::FieldTable& VdLimit::fieldTable() {
  static const vd::Field kFields[] = {
      vd::intField<&VdLimit::kind_>(70301, "VD_LimitKind"),
      vd::int64Field<&VdLimit::soft_>(70302, "VD_LimitSoft"),
      vd::int64Field<&VdLimit::hard_>(70303, "VD_LimitHard"),
      vd::stringField<&VdLimit::name_>(70304, "VD_LimitName"),
      vd::stringField<&VdLimit::label_>(70305, "VD_LimitLabel"),
  };
  static const vd::FieldTable kTable{"VdLimit", kFields, vd::countOf(kFields), nullptr};
  return kTable;
}

const char* CkptParms::typeName() const {
  // The type is a plain int that can arrive in a received record, so values outside the enum are
  // possible: 0 or 7 leaves the switch and gives "UNKNOWN".
  switch (ckpt_type_) {
    case CKPT_AND_CONTINUE:
      return "CKPT_AND_CONTINUE";
    case CKPT_AND_TERMINATE:
      return "CKPT_AND_TERMINATE";
    case CKPT_AND_HOLD:
      return "CKPT_AND_HOLD";
    case CKPT_AND_VACATE:
      return "CKPT_AND_VACATE";
    case CKPT_AND_FLUSH:
      return "CKPT_AND_FLUSH";
    case ABORT_CKPT:
      return "ABORT_CKPT";
  }
  return "UNKNOWN";
}

const vd::FieldTable& CkptParms::fieldTable() {
  static const vd::Field kFields[] = {
      vd::stringField<&CkptParms::step_id_>(70201, "VD_CkptStepId"),
      vd::stringField<&CkptParms::requester_host_>(70202, "VD_CkptRequesterHost"),
      vd::contextField<&CkptParms::limit_>(70203, "VD_CkptLimit"),
      vd::intField<&CkptParms::requester_port_>(70204, "VD_CkptRequesterPort"),
      vd::intField<&CkptParms::override_>(70205, "VD_CkptOverride"),
      vd::intField<&CkptParms::ckpt_type_>(70206, "VD_CkptType"),
      vd::intField<&CkptParms::wait_>(70207, "VD_CkptWait"),
  };
  static const vd::FieldTable kTable{"CkptParms", kFields, vd::countOf(kFields),
                                     &CmdParms::fieldTable()};
  return kTable;
}

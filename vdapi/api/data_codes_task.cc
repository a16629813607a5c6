// The vd_get_data rows of the task family (data_table.h): the credential's
// ids and names. Nodes, tasks and statuses have no code of their own.
#include "vdapi/api/data_table.h"
#include "vdapi/model/credential.h"

namespace {

Credential& cred(void* object) { return *static_cast<Credential*>(object); }

const vd::DataCodeRow kRows[] = {
    {VD_GetCredentialUid, vd::DataObject::kCredential, vd::DataType::kInt,
     [](void* o, void* out) { return vd::deliverInt(static_cast<int>(cred(o).uid()), out); }},
    {VD_GetCredentialUnixGroup, vd::DataObject::kCredential, vd::DataType::kString,
     [](void* o, void* out) { return vd::deliverString(cred(o).groupName(), out); }},
    {VD_GetCredentialGid, vd::DataObject::kCredential, vd::DataType::kInt,
     [](void* o, void* out) { return vd::deliverInt(static_cast<int>(cred(o).gid()), out); }},
    {VD_GetCredentialUserName, vd::DataObject::kCredential, vd::DataType::kString,
     [](void* o, void* out) { return vd::deliverString(cred(o).userName(), out); }},
};

}  // namespace

vd::DataCodeRows vd::taskDataCodes() { return {kRows, static_cast<int>(sizeof kRows / sizeof kRows[0])}; }

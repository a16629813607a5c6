// Sending a job command file kept in the spool to another queue daemon.
#ifndef VDAPI_TRANSFER_USERS_JCF_H
#define VDAPI_TRANSFER_USERS_JCF_H

#include "vdapi/base/vd_string.h"

class VdStream;

// Sends the file at `path` as one file body on `stream` (the caller has
// written the flag that announces it). A file that cannot be opened still
// sends a body, holding the failure marker, so the receiver is not left
// waiting. 0 when the file was sent; -1 with errno set otherwise.
int sendUsersJCF(const string& path, VdStream* stream);

#endif

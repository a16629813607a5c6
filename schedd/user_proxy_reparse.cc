// UserProxyProcess: the re-parse of a received job's command file by the
// child, as the job's owner under this cluster's configuration.
#include "schedd/user_proxy_process.h"

int UserProxyProcess::mergeJobObjects(char*, int) {
  *error_text_ += "Job command files are not re-parsed by this queue daemon.\n";
  return -1;
}

int UserProxyProcess::sendUsersJCF(string&) { return -1; }

int UserProxyProcess::getJobObject() { return -1; }

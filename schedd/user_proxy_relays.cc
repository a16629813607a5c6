// UserProxyProcess: the relays of a job's cluster files between clusters,
// the child on one side and the transaction stream on the other.
#include "schedd/user_proxy_process.h"

namespace {

int notRelayed(string& error) {
  error += "Files are not relayed between clusters by this queue daemon.\n";
  return -2;
}

}  // namespace

int UserProxyProcess::sendInputFiles() { return notRelayed(*error_text_); }
int UserProxyProcess::sendOutputFiles() { return notRelayed(*error_text_); }
int UserProxyProcess::receiveInputFiles() { return notRelayed(*error_text_); }
int UserProxyProcess::receiveOutputFiles() { return notRelayed(*error_text_); }
int UserProxyProcess::sendFiles(Vector<string>&) { return notRelayed(*error_text_); }
int UserProxyProcess::receiveFiles(Vector<string>&, int) { return notRelayed(*error_text_); }
int UserProxyProcess::transmitFilesFromChild(Vector<string>&) { return notRelayed(*error_text_); }
int UserProxyProcess::transmitFilesToChild(Vector<string>&, int) { return notRelayed(*error_text_); }

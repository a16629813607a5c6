// vduserproxy: acts as a job's owner for the queue daemon (docs/user-proxy.md).
#include "schedd/userproxy/vd_user_proxy.h"

int main(int argc, char** argv) {
  VdUserProxy* proxy = new VdUserProxy();
  proxy->main(argc, argv);
  delete proxy;
  return 0;
}

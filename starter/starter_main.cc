// Vandl_starter: runs one job step for the machine daemon.
#include "starter/starter.h"
#include "vdapi/config/program_names.h"
#include "vdapi/log/dprintf.h"

int main(int argc, char** argv) {
  MyName = starterName;
  Starter* starter = new Starter(2);
  starter->main(argc, argv);
  delete starter;
  return 0;
}

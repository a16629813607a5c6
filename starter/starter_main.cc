// Vandl_starter: runs one job step for the machine daemon.
#include "starter/starter.h"

int main(int argc, char** argv) {
  Starter* starter = new Starter(2);
  starter->main(argc, argv);
  delete starter;
  return 0;
}

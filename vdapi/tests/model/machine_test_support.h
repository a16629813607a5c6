// A configuration whose administration file makes node1 a machine (with the
// machine defaults), read before each test; the machine index is emptied
// and the configuration removed after it.
#ifndef VDAPI_TESTS_MODEL_MACHINE_TEST_SUPPORT_H
#define VDAPI_TESTS_MODEL_MACHINE_TEST_SUPPORT_H

#include <gtest/gtest.h>

#include <string>

#include "vdapi/config/configuration.h"
#include "vdapi/model/machine.h"
#include "vdapi/tests/config/config_test_support.h"

namespace vd_test {

class MachineConfigDir : public ConfigDir {
 protected:
  void SetUp() override {
    ConfigDir::SetUp();
    std::string path = configFor("default: type = machine\nnode1: type = machine\n", "");
    ASSERT_EQ(config(path.c_str(), 0), 0);
  }
  void TearDown() override {
    Machine::clearMachines();
    ConfigDir::TearDown();
  }
};

}  // namespace vd_test

#endif

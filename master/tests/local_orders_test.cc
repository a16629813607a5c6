// The order in which the master queues its orders to the daemons of its
// machine, and which daemons get them, seen in process: each order goes
// on its own queue (one per daemon and port), so the order of arrival at
// two ports says nothing; the queueing order does.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "master/daemon_process.h"
#include "master/local_orders.h"
#include "master/master.h"
#include "vdapi/model/command_parms.h"
#include "vdapi/net/command_codes.h"
#include "vdapi/proc/process_manager.h"
#include "vdapi/queue/protocol_reset.h"

namespace {

// Notes every order instead of queueing it: "<daemon> <code>[ <value>]".
class RecordingMaster : public Master {
 public:
  void queueLocal(int slot, OutboundTransAction* t) override {
    t->get_ref(nullptr);
    note(slot == kStartd ? "startd" : slot == kSchedd ? "schedd" : "slot" + std::to_string(slot), t);
    t->rel_ref(nullptr);
  }
  int queueNegotiator(OutboundTransAction* t) override {
    note("cm", t);
    return 0;  // not queued: the caller keeps its hold and releases it
  }
  std::vector<std::string> take() {
    std::vector<std::string> out;
    out.swap(seen_);
    return out;
  }
  // Fills or empties slot `slot` of the daemon table.
  void fill(int slot, bool filled) {
    DaemonProcess*& d = daemonList[slot];
    if (d && !filled) {
      d->rel_ref(nullptr);
      d = nullptr;
    } else if (!d && filled) {
      d = DaemonProcess::allocateDaemonProcess(slot);
      ASSERT_NE(d, nullptr);
      d->get_ref(nullptr);
    }
  }

 private:
  void note(const std::string& daemon, OutboundTransAction* t) {
    std::string text = daemon + " " + std::to_string(t->command());
    if (auto* b = dynamic_cast<BinaryControlCommand*>(t)) text += " " + std::to_string(b->value());
    if (auto* r = dynamic_cast<OutProtocolResetCommand*>(t)) text += " " + std::to_string(r->version());
    seen_.push_back(text);
  }
  std::vector<std::string> seen_;
};

using Seen = std::vector<std::string>;

class LocalOrdersTest : public ::testing::Test {
 protected:
  // The daemon table's objects are processes: they need the manager.
  static void SetUpTestSuite() { ProcessQueuedInterrupt::initStatics(); }
  void fillAll(bool centralManager) {
    m_.fill(Master::kStartd, true);
    m_.fill(Master::kSchedd, true);
    m_.fill(Master::kCentralManager, centralManager);
  }
  RecordingMaster m_;
};

const std::string d45 = std::to_string(vd::kCmdDrainSchedd);
const std::string r46 = std::to_string(vd::kCmdResumeSchedd);

// Drain and resume of both daemons: the machine daemon's queue first.
TEST_F(LocalOrdersTest, BothDaemonsAreOrderedMachineDaemonFirst) {
  fillAll(true);
  m_.sendDrainCommand(3);
  EXPECT_EQ(m_.take(), (Seen{"startd " + d45, "schedd " + d45}));
  m_.sendResumeCommand(3);
  EXPECT_EQ(m_.take(), (Seen{"startd " + r46, "schedd " + r46}));
  m_.sendDrainCommand(2);
  EXPECT_EQ(m_.take(), (Seen{"startd " + d45}));
  m_.sendDrainCommand(1);
  EXPECT_EQ(m_.take(), (Seen{"schedd " + d45}));
  // A daemon that does not run here gets nothing.
  m_.fill(Master::kStartd, false);
  m_.sendDrainCommand(3);
  EXPECT_EQ(m_.take(), (Seen{"schedd " + d45}));
}

// The switches of logging and log saving, and the protocol reset, go to
// the central manager only while its slot is filled on this machine:
// elsewhere queueNegotiator would reach another machine's central manager.
TEST_F(LocalOrdersTest, SwitchesAndResetsReachTheCentralManagerOnlyWhileItRunsHere) {
  const std::string logs = std::to_string(vd::kCmdLogsControl);
  const std::string save = std::to_string(vd::kCmdSavelogControl);
  const std::string reset = std::to_string(vd::kCmdProtocolReset);
  struct Case {
    const char* what;
    void (*send)(RecordingMaster&);
    Seen here;       // central manager slot filled
    Seen elsewhere;  // slot empty
  };
  const Case kCases[] = {
      {"logs off", [](RecordingMaster& m) { m.enableLogs(0); },
       {"startd " + logs + " 0", "schedd " + logs + " 0", "cm " + logs + " 0"},
       {"startd " + logs + " 0", "schedd " + logs + " 0"}},
      {"logs on", [](RecordingMaster& m) { m.enableLogs(1); },
       {"startd " + logs + " 1", "schedd " + logs + " 1", "cm " + logs + " 1"},
       {"startd " + logs + " 1", "schedd " + logs + " 1"}},
      {"save logs off", [](RecordingMaster& m) { m.enableSavelogs(0); },
       {"startd " + save + " 0", "schedd " + save + " 0", "cm " + save + " 0"},
       {"startd " + save + " 0", "schedd " + save + " 0"}},
      {"save logs on", [](RecordingMaster& m) { m.enableSavelogs(1); },
       {"startd " + save + " 1", "schedd " + save + " 1", "cm " + save + " 1"},
       {"startd " + save + " 1", "schedd " + save + " 1"}},
      {"protocol reset", [](RecordingMaster& m) { m.reset_protocol("node2", 7); },
       {"cm " + reset + " 7", "startd " + reset + " 7", "schedd " + reset + " 7"},
       {"startd " + reset + " 7", "schedd " + reset + " 7"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    fillAll(true);
    c.send(m_);
    EXPECT_EQ(m_.take(), c.here);
    fillAll(false);
    c.send(m_);
    EXPECT_EQ(m_.take(), c.elsewhere);
  }
}

}  // namespace

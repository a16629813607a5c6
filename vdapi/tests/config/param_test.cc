// param's lookup order, the snapshot that reconfig swaps, and booleans.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "vdapi/config/configuration.h"
#include "vdapi/config/defaults.h"
#include "vdapi/config/program_names.h"
#include "vdapi/config/vd_config.h"
#include "vdapi/log/log_config.h"
#include "vdapi/mail/mail_config.h"
#include "vdapi/net/resolver.h"
#include "vdapi/sync/clock.h"
#include "vdapi/tests/config/config_test_support.h"

namespace {

// Checks where a key's value is found, and how a configuration is installed, replaced or refused.
// config reads the files, makes the result the current snapshot and sets the log, mail and timer
// hooks; param and find_stanza then answer from that snapshot. reconfig reads the same path again,
// so the tests rewrite the files in place before calling it. A snapshot or stanza that a reader
// still holds stays usable after the swap. The two machines have different MASTER_LOG values, so
// the value found shows which stanza gave it.
const char kAdmin[] =
    "default: type = machine\n"
    "  SCHEDD_LOG = /default/schedd.log\n"
    "node1: type = machine\n"
    "  MASTER_LOG = /node1/master.log\n"
    "  schedd_host = true\n"
    "node2: type = machine\n"
    "  MASTER_LOG = /node2/master.log\n";

class ParamTest : public vd_test::ConfigDir {};

TEST_F(ParamTest, LocalStanzaThenFileThenDefaults) {
  // The two VANDL_ADMIN lines join with one blank into "alice bob carol". In the continued MASTER
  // line the blanks that open the second line shrink to one, which gives "/bin/ master".
  std::string path = configFor(kAdmin,
                               "MASTER_LOG = /file/master.log\n"
                               "SPOOL = /file/spool\n"
                               "polling_frequency = 7\n"
                               "LOG = $(SPOOL)/log\n"
                               "EXECUTE = /x/$(HOST)/$(FULL_HOST)\n"
                               "MY_OWN_KEY = Mixed Case\n"
                               "VANDL_ADMIN = alice\n"
                               "VANDL_ADMIN += bob carol\n"
                               "MASTER = /bin/\\\n"
                               "   master\n");
  ASSERT_EQ(config(path.c_str(), 0), 0);
  struct Case {
    const char* key;
    const char* value;
  };
  // The rows step down the lookup order: MASTER_LOG is in node1's stanza and in the file, and the
  // stanza wins; polls_per_update is in neither and comes from the table. A key found nowhere
  // gives an empty string, not an error.
  const Case kCases[] = {
      {"MASTER_LOG", "/node1/master.log"},     // node1's own stanza
      {"schedd_log", "/default/schedd.log"},   // the default machine stanza
      {"SPOOL", "/file/spool"},                // Vandl_config
      {"POLLING_FREQUENCY", "7"},              // one key, any case
      {"polls_per_update", "24"},              // the defaults table
      {"SCHEDD_INTERVAL", "0"},
      {"SCHEDD_STREAM_PORT", "9605"},
      {"LOG", "/file/spool/log"},              // $(KEY)
      {"EXECUTE", "/x/node1/node1"},           // $(HOST), $(FULL_HOST)
      {"my_own_key", "Mixed Case"},            // unknown keys are kept, values keep case
      {"VANDL_ADMIN", "alice bob carol"},      // +=
      {"MASTER", "/bin/ master"},              // continuation
      {"NO_SUCH_KEY", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.key);
    EXPECT_STREQ(param(c.key).c_str(), c.value);
  }
  EXPECT_STREQ(OfficialHostname.c_str(), "node1");
  // Sockets bind to the address of the configured host name.
  string address;
  ASSERT_TRUE(vd::localBindAddress(&address, nullptr, nullptr));
  EXPECT_STREQ(address.c_str(), "127.0.0.11");
}

TEST_F(ParamTest, WithoutConfigurationOnlyDefaultsAnswer) {
  EXPECT_STREQ(param("MAIL").c_str(), "/usr/sbin/sendmail");
  EXPECT_STREQ(param("SPOOL").c_str(), "");
  EXPECT_EQ(vd::currentConfig(), nullptr);
  // A file that cannot be opened gives -1, while malformed content is thrown as a VdError. Neither
  // installs anything.
  EXPECT_EQ(config((dir_ + "/missing").c_str(), 0), -1);
  EXPECT_EQ(vd::currentConfig(), nullptr);
}

TEST_F(ParamTest, ReconfigSwapsWhileAReaderKeepsTheOldSnapshot) {
  std::string path = configFor(kAdmin, "SPOOL = /old\n");
  ASSERT_EQ(config(path.c_str(), 0), 0);
  // This shared_ptr keeps the old configuration alive through the reconfig below, as a slow reader
  // would. The stanza from find_stanza carries a counted reference of its own.
  std::shared_ptr<vd::Configuration> reader = vd::currentConfig();
  VdConfig* held = VdConfig::find_stanza(string("node1"), vd::kMachineStanza);
  ASSERT_NE(held, nullptr);
  EXPECT_EQ(held->isCurrent(), 1);
  EXPECT_EQ(held->inUse(), 1);
  int before = VdConfig::global_config_count.load();

  // Written to the same path as before, which is where reconfig looks, so the returned path is not
  // needed.
  configFor(kAdmin, "SPOOL = /new\n");
  ASSERT_EQ(reconfig(0), 0);

  EXPECT_NE(VdConfig::global_config_count.load(), before);
  EXPECT_EQ(held->isCurrent(), 0);
  EXPECT_STREQ(param("SPOOL").c_str(), "/new");
  string old;
  // Asks the old snapshot directly; param already answers from the new one.
  ASSERT_TRUE(reader->lookup("SPOOL", &old));
  EXPECT_STREQ(old.c_str(), "/old");
  EXPECT_STREQ(held->stringValue("MASTER_LOG").c_str(), "/node1/master.log");
  VdConfig* fresh = VdConfig::find_stanza(string("node1"), vd::kMachineStanza);
  ASSERT_NE(fresh, nullptr);
  EXPECT_NE(fresh, held);
  EXPECT_EQ(fresh->isCurrent(), 1);
  // Each stanza that find_stanza returns has to be given back, this one as well as `held`.
  fresh->rel_ref(nullptr);
  reader.reset();
  // The old tree is gone; this reference is the last one.
  EXPECT_EQ(held->rel_ref(nullptr), 0);
}

TEST_F(ParamTest, ReadersDuringReconfigSeeOneWholeConfiguration) {
  // Two keys that always change together: a reader must never see them mixed.
  std::string path = configFor(kAdmin, "SPOOL = /a\nEXECUTE = /a\n");
  ASSERT_EQ(config(path.c_str(), 0), 0);
  std::atomic<bool> done{false};
  std::atomic<int> mixed{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] {
      while (!done.load()) {
        // Both lookups use one snapshot, taken once a pass. Two separate param calls could fall on
        // either side of a swap and rightly return /a and then /b.
        std::shared_ptr<vd::Configuration> c = vd::currentConfig();
        string spool;
        string execute;
        c->lookup("SPOOL", &spool);
        c->lookup("EXECUTE", &execute);
        if (spool != execute) ++mixed;
        VdConfig* s = VdConfig::find_stanza(string("node1"), vd::kMachineStanza);
        // Both the old and the new files have a node1 stanza, so a null here would mean a tree
        // seen half built.
        if (!s) ++mixed;
        if (s) s->rel_ref(nullptr);
      }
    });
  }
  for (int round = 0; round < 40; ++round) {
    // Round 0 takes /b because /a is already installed, and round 1 goes back to /a, so each of
    // the 40 rounds changes both values.
    const char* v = round % 2 ? "/a" : "/b";
    configFor(kAdmin, std::string("SPOOL = ") + v + "\nEXECUTE = " + v + "\n");
    ASSERT_EQ(reconfig(0), 0);
  }
  // The readers must end before the test does: they use its local variables, and they follow
  // currentConfig's pointer without a null check, while TearDown clears the configuration.
  done.store(true);
  for (std::thread& t : readers) t.join();
  EXPECT_EQ(mixed.load(), 0);
}

TEST_F(ParamTest, AFailedReconfigKeepsTheConfigurationInUse) {
  std::string path = configFor(kAdmin, "SPOOL = /good\n");
  ASSERT_EQ(config(path.c_str(), 0), 0);
  int count = VdConfig::global_config_count.load();
  configFor(kAdmin, "SPOOL = $(NOT_THERE)\n");
  // The thrown pointer is kept, so that the test can require that there was one and then delete
  // it.
  VdError* err = nullptr;
  try {
    reconfig(0);
  } catch (VdError* e) {
    err = e;
  }
  ASSERT_NE(err, nullptr);
  delete err;
  // The count changes with a successful swap, as the test above this one's readers shows, so an
  // equal count means nothing was installed.
  EXPECT_EQ(VdConfig::global_config_count.load(), count);
  EXPECT_STREQ(param("SPOOL").c_str(), "/good");
}

TEST_F(ParamTest, BooleansAndExactValueTests) {
  struct Case {
    const char* text;
    int value;
  };
  // There are three answers: 1, 0, and -1 for text that is neither, so that a caller can tell "on"
  // or an empty value from false. Case and blanks around the word do not matter.
  const Case kCases[] = {{"true", 1}, {"YES", 1}, {"1", 1},  {" True ", 1}, {"false", 0}, {"No", 0},
                         {"0", 0},    {"t", -1},  {"on", -1}, {"", -1},      {"2", -1}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(vd::parseBool(c.text), c.value);
  }
  std::string path = configFor("", "print_btree_info_schedd = TRUE\nprint_btree_info_master = yes\n");
  ASSERT_EQ(config(path.c_str(), 0), 0);
  // These two keys are "true" in any case and nothing else.
  EXPECT_EQ(param_has_value_ic("PRINT_BTREE_INFO_SCHEDD", "true"), 1);
  EXPECT_EQ(param_has_value_ic("print_btree_info_master", "true"), 0);
  // The file does not set START_DAEMONS and the fallback passed here is false, so the true comes
  // from the defaults table.
  EXPECT_TRUE(VdConfig::this_cluster.load()->boolValue("START_DAEMONS", false));
}

TEST_F(ParamTest, InstallingSetsTheLogMailAndTimerHooks) {
  std::string path = configFor("", "SCHEDD_LOG = /var/x.log\nMAIL = /opt/capture-mail\nVANDL_USERID = vdops\n"
                                   "TIMER_SCALE = 1000\n");
  ASSERT_EQ(config(path.c_str(), 0), 0);
  EXPECT_STREQ(vd::mailProgram().c_str(), "/opt/capture-mail");
  EXPECT_STREQ(vd::mailFrom().c_str(), "vdops");
  EXPECT_EQ(vd::timerScale(), 1000);
  // Put back to 1, so that no later test in this process runs with the scale of 1000.
  vd::setTimerScale(1);
  // Fatal when null, because the lines below call through this pointer.
  ASSERT_NE(vd::logParamLookup, nullptr);
  string v;
  EXPECT_TRUE(vd::logParamLookup("schedd_log", &v));
  EXPECT_STREQ(v.c_str(), "/var/x.log");
  EXPECT_FALSE(vd::logParamLookup("STREAM_TIMEOUT", &v));  // a default, not configured
}

}  // namespace

namespace {

TEST_F(ParamTest, FilesChangedSinceRead) {
  std::string path = configFor(kAdmin, "SPOOL = /file/spool\n");
  ASSERT_EQ(config(path.c_str(), 0), 0);
  std::shared_ptr<vd::Configuration> c = vd::currentConfig();
  ASSERT_TRUE(c);
  EXPECT_FALSE(c->filesChanged());
  // A longer administration file is a change, so is a longer Vandl_config.
  write("Vandl_admin", std::string(kAdmin) + "node3: type = machine\n");
  EXPECT_TRUE(c->filesChanged());
  ASSERT_EQ(config(path.c_str(), 0), 0);
  // The snapshot has to be fetched again: the old one compares the files with what it read itself
  // and would still report a change.
  c = vd::currentConfig();
  EXPECT_FALSE(c->filesChanged());
  { std::ofstream(path, std::ios::app) << "MY_KEY = 1\n"; }
  // The block above closes the stream at its end, so the added line has reached the file before
  // this check.
  EXPECT_TRUE(c->filesChanged());
}

}  // namespace

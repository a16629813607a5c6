// vdextMPD as a real process against the test stand-in of the cluster-
// technology libraries, put at their installed paths by an overlay on
// /usr in a mount namespace of this test program. The hosts file of a
// one-machine test cluster names the interfaces. Every output is read
// back as an administration file.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "commands/tests/command_run.h"
#include "tests/support/fixture_required.h"
#include "tests/support/mount_namespace.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_cluster.h"
#include "vdapi/config/admin_file.h"

namespace {

namespace fs = std::filesystem;
using vd_test::CommandResult;

const char* const kLibraryDir = "/usr/sbin/merrow/lib";

const std::string kUsage = "vdextMPD: Usage: vdextMPD [ -H | -? | -v | [ -m ] [ -a adapter_name ] ]\n";

// Interfaces and their names; 192.0.2.77 has none.
const char* const kHosts =
    "10.50.1.1 n1-en0\n10.50.1.2 n1-eth1\n10.50.1.3 n1-tr0\n10.50.1.4 n1-css0\n10.50.1.5 n1-sn0\n"
    "10.50.1.6 n1-fddi0\n10.50.1.7 n1-ml0\n10.50.1.8 n1-xx0\n10.50.2.1 n2-en0\n10.50.2.5 n2-sn0\n"
    "10.50.3.1 n3-eth0\n10.50.3.5 n3-sn1\n";

// A peer domain of three nodes (and one with an empty name).
const std::string kDomain =
    "cluster\tA1B2C3\tsouthwing\n"
    "node\tn1\nnode\tn2\nnode\t-\nnode\tn3\n"
    "interface\tn1\t10.50.1.1\ten0\tent0\t0\t-1\t0\n"
    "interface\tn1\t10.50.1.2\teth1\tent1\t0\t-1\t0\n"
    "interface\tn1\t10.50.1.3\ttr0\ttok0\t0\t-1\t0\n"
    "interface\tn1\t10.50.1.4\tcss0\tcss0\t0\t-1\t0\n"
    "interface\tn1\t10.50.1.5\tsn0\tsni0\t9698\t3\t17\n"
    "interface\tn1\t10.50.1.6\tfddi0\tfddi0\t0\t-1\t0\n"
    "interface\tn1\t10.50.1.7\tml0\tml0\t0\t-1\t0\n"
    "interface\tn1\t10.50.1.8\txx0\txx0\t0\t-1\t0\n"
    "interface\tn2\t10.50.2.1\ten0\tent0\t0\t-1\t0\n"
    "interface\tn2\t10.50.2.5\tsn0\tsni0\t9700\t4\t17\n"
    "interface\tn2\t192.0.2.77\teth3\tent3\t0\t-1\t0\n"
    "interface\tn3\t10.50.3.1\teth0\tent0\t0\t-1\t0\n"
    "interface\tn3\t10.50.3.5\tsn1\t-\t9699\t5\t18\n"
    "interface\tn3\t10.50.1.1\ten9\tent9\t0\t-1\t0\n";

// Holds the one-machine cluster, a temporary directory and the run counter for a test. The
// installed libraries are not part of the object: they live in the overlay shared by the tests,
// and what one test installs stays until the next install().
class ExtractorTest : public ::testing::Test {
 protected:
  static vd_test::ClusterOptions options() {
    vd_test::ClusterOptions o = vd_test::ClusterOptions::of(1);
    o.hosts_extra = kHosts;
    return o;
  }

  void SetUp() override {
    // The overlay has to be in place before install() runs, because install() removes and copies
    // files below /usr.
    VD_REQUIRE_FIXTURE(overlayOnUsr());
    ASSERT_TRUE(cluster_.ok()) << cluster_.why();
    install("full");
  }

  // Once per test program: the overlay stays for all its tests.
  static std::string overlayOnUsr() {
    // The static result makes the lambda run once. An empty text means success; a failure text is
    // kept and given to every later test as well.
    static std::string why = [] {
      if (std::string w = vd_test::overlayOnUsr(); !w.empty()) return w;
      std::error_code e;
      fs::create_directories(kLibraryDir, e);
      return e ? "cannot make " + std::string(kLibraryDir) : std::string();
    }();
    return why;
  }

  // The stand-in variant ("full" or "nomsg") at the installed paths, or
  // none ("").
  static void install(const std::string& variant) {
    // copy_file refuses a target that exists, so the old pair goes first. Removing a file that is
    // not there is no error, which lets the very first call pass.
    for (const char* name : {"libtq_mc.so", "libtq_cu.so"}) fs::remove(std::string(kLibraryDir) + "/" + name);
    if (variant.empty()) return;
    const std::string dir = std::string(STANDIN_DIR) + "/standin_";
    // The variants differ only in libtq_cu.so, so libtq_mc.so comes from the full build whichever
    // variant is asked for.
    fs::copy_file(dir + "full/libtq_mc.so", std::string(kLibraryDir) + "/libtq_mc.so");
    fs::copy_file(dir + variant + "/libtq_cu.so", std::string(kLibraryDir) + "/libtq_cu.so");
  }

  CommandResult run(const std::vector<std::string>& args, const std::string& fixture) {
    // The counter gives each run its own file, so a test can run the command several times without
    // one fixture overwriting another. The admin files of expectReadsBack draw on the same
    // counter.
    std::string path = dir_.file("fixture" + std::to_string(runs_++));
    // The temporary stream is closed at the end of this statement, so the whole fixture is on disk
    // before the command starts.
    std::ofstream(path) << fixture;
    vd_test::CommandSpec s;
    s.args = args;
    s.env = {"VD_MERROW_FIXTURE=" + path};
    return vd_test::runCommand(cluster_, 1, std::string(VD_TEST_BIN_DIR) + "/vdextMPD", s);
  }

  // The output with its header's time text masked.
  static std::string masked(const std::string& out) {
    // Replaces what follows the last " on " of the header line, up to its newline. The pattern
    // begins with a newline, so the header must not be the first line of the output; without a
    // match the text stays as it is and the golden comparison shows the real time.
    return std::regex_replace(out, std::regex("(\n#vdextMPD: Cluster = [^\n]* on )[^\n]*\n"), "$1<time>\n");
  }

  // Pasted into an administration file, the output reads back; each
  // stanza printed is there with the keys it printed.
  void expectReadsBack(const std::string& out) {
    std::string path = dir_.file("admin" + std::to_string(runs_++));
    // The line put in front is a default stanza, which the reader returns as one more entry; the
    // count at the end allows for it.
    std::ofstream(path) << "default: type = machine\n" << out;
    std::vector<vd::RawStanza> stanzas;
    VdError* e = vd::readAdminFile(path.c_str(), &stanzas);
    if (e != nullptr) {
      ADD_FAILURE() << e->text() << "\n" << out;
      delete e;
      return;
    }
    // A match takes in the newline that ends its last key, and the next match needs a newline of
    // its own before the label. Stanzas must therefore be separated by a blank or other line; one
    // that is passed over here makes the final count differ.
    std::regex label("\n([^ \n:]+): type = (machine|adapter)\n((\t[a-z_]+ = [^\n]*\n)*)");
    size_t printed = 0;
    for (auto it = std::sregex_iterator(out.begin(), out.end(), label); it != std::sregex_iterator(); ++it) {
      printed++;
      const std::smatch& m = *it;
      int type = m[2] == "machine" ? vd::kMachineStanza : vd::kAdapterStanza;
      const vd::RawStanza* found = nullptr;
      for (const vd::RawStanza& s : stanzas) {
        // The type is compared along with the label because a machine and an adapter may share
        // one: with "-a en0" the machine n1 is labelled n1-en0, as is its adapter en0.
        if (s.type == type && m[1] == s.label.c_str()) found = &s;
      }
      // A fatal assertion leaves only this helper; the test that called it goes on.
      ASSERT_NE(found, nullptr) << m[1] << "\n" << out;
      std::string keys = m[3];
      std::regex pair("\t([a-z_]+) = ([^\n]*)\n");
      for (auto k = std::sregex_iterator(keys.begin(), keys.end(), pair); k != std::sregex_iterator(); ++k) {
        const string* value = found->values.find((*k)[1].str().c_str());
        ASSERT_NE(value, nullptr) << m[1] << " " << (*k)[1] << "\n" << out;
        EXPECT_EQ(std::string(value->c_str()), (*k)[2].str()) << m[1];
      }
    }
    // This catches stanzas that the reader found but the pattern did not, and the reverse: five
    // printed stanzas must give six entries, the default stanza being the sixth.
    EXPECT_EQ(stanzas.size(), printed + 1) << out;
  }

  void expectGolden(const std::string& out, const std::string& name) {
    std::string golden = vd_test::TempDir::read(std::string(GOLDEN_DIR) + "/" + name);
    // Only the golden comparison sees the masked text. The reader gets the output as printed, so
    // the real header line must be acceptable to it too.
    EXPECT_EQ(masked(out), golden) << name;
    expectReadsBack(out);
  }

  vd_test::TestCluster cluster_{options()};
  vd_test::TempDir dir_;
  int runs_ = 0;
};

TEST_F(ExtractorTest, CommandLines) {
  const std::string version = std::string("vdextMPD         ") + VD_EXPECT_RELEASE + "  " + VD_EXPECT_TAG + "  " +
                              VD_EXPECT_DATE + "  " + VD_EXPECT_PLATFORM + "  121\n";
  struct Row {
    std::vector<std::string> args;
    std::string out, err;
    int status;
  };
  // "-?" wins even after another option and goes to standard output with status 0. An unknown
  // option, "-a" without its value and a stray word are mistakes: the same text on standard error,
  // status 1.
  const Row rows[] = {
      {{"-?"}, kUsage, "", 0},
      {{"-m", "-?"}, kUsage, "", 0},
      {{"-v"}, version, "", 0},
      {{"-x"}, "", kUsage, 1},
      {{"-a"}, "", kUsage, 1},
      {{"word"}, "", kUsage, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.args.back());
    CommandResult r = run(row.args, kDomain);
    EXPECT_EQ(r.out, row.out);
    EXPECT_EQ(r.err, row.err);
    EXPECT_EQ(r.status, row.status);
  }
  CommandResult help = run({"-H"}, kDomain);
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out, vd_test::TempDir::read(std::string(GOLDEN_DIR) + "/help.txt"));
}

TEST_F(ExtractorTest, APeerDomainGivesAStanzaPerNodeAndInterface) {
  // None of the troubles in this domain counts as a failure: each costs a message and at most one
  // stanza, and the status stays 0.
  CommandResult r = run({}, kDomain);
  EXPECT_EQ(r.status, 0) << r.err;
  expectGolden(r.out, "domain.txt");
  for (const char* line : {
           "vdextMPD: 3861-685 Unable to convert interface address \"192.0.2.77\" to name in OSI \"n2\". Using "
           "unconverted interface address as the name.\n",
           "vdextMPD: 3861-686 Unknown DeviceSubType \"9700\" encountered for adapter \"sn0\" in OSI \"n2\". The "
           "adapter stanza will be generated with adapter_type=unknown_adapter_type.\n",
           "vdextMPD: 3861-687 Unable to process adapters of type \"CSS\". The adapter stanza for adapter \"css0\" in "
           "OSI \"n1\" will be generated with css_type=unknown_css_type.\n",
           "vdextMPD: 3861-689 The DeviceName is missing from the returned RVK data from the "
           "Kormax.NetworkInterface for adapter \"n3-sn1\" with address \"10.50.3.5\" for the OSI (machine) \"n3\".",
           "vdextMPD: The machine \"\" is left out: \"\" cannot be a machine stanza label or is one already.\n",
           "vdextMPD: The adapter \"en9\" of the machine \"n3\" is left out: its label \"n1-en0\" is that of the "
           "adapter \"en0\" of the machine \"n1\".\n",
       }) {
    EXPECT_NE(r.err.find(line), std::string::npos) << line << "\n" << r.err;
  }
}

TEST_F(ExtractorTest, MachineNamesFromAnAdapterAndMachinesOnly) {
  // n1 and n2 have an en0 and take its interface name. n3 has only eth0, sn1 and en9, so it keeps
  // its node name and message 688 says so.
  CommandResult named = run({"-a", "en0"}, kDomain);
  EXPECT_EQ(named.status, 0) << named.err;
  expectGolden(named.out, "domain_a.txt");
  EXPECT_NE(named.err.find("vdextMPD: 3861-688 The \"-a\" parameter was specified but no adapters of type \"en0\" "
                           "could be found for the OSI (machine) \"n3\". The Kormax.PeerNode name is used for this "
                           "machine stanza name.\n"),
            std::string::npos)
      << named.err;
  CommandResult machines = run({"-m"}, kDomain);
  EXPECT_EQ(machines.status, 0) << machines.err;
  expectGolden(machines.out, "domain_m.txt");
}

TEST_F(ExtractorTest, AnIndependentWorkstationGetsItsOwnStanzas) {
  // The "-" gives an empty cluster id. No node line is needed, since for "IW" the command takes
  // the local host, node1, as its single machine without asking for peer nodes.
  const std::string fixture = "cluster\t-\tIW\ninterface\tnode1\t10.50.1.1\ten0\tent0\t0\t-1\t0\n";
  CommandResult r = run({}, fixture);
  EXPECT_EQ(r.status, 10);
  EXPECT_NE(r.err.find("cu_get_cluster_info utility returned a cluster name of IW indicating that this is an "
                       "Independent Workstation and that no cluster has been started.\nExtracted data will contain "
                       "information only for the local machine \"node1\".\n"),
            std::string::npos)
      << r.err;
  expectGolden(r.out, "workstation.txt");
  // Its interface query failing ends with 5, the later status.
  CommandResult failed = run({}, fixture + "fail\tinterfaces\tnode1\t12\tno interfaces\n");
  // Status 10 was set when the workstation was recognised; the failing query then overwrites it
  // with 5.
  EXPECT_EQ(failed.status, 5);
}

TEST_F(ExtractorTest, FailuresEndWithTheirStatus) {
  struct Row {
    std::string extra;  // fixture lines added to the domain
    int status;
    std::string err;  // a line of standard error
    bool printed;     // stanzas were printed
  };
  // Up to the node query a failure ends the run with nothing on standard output. From the
  // interface queries on, what was read is still printed. In the last row both kinds of late
  // failure meet: the interface failure sets 5 first, and the failing session end reports 3861-684
  // but leaves the 5.
  const Row rows[] = {
      {"fail\tcluster\t7\n", 16,
       "vdextMPD: 3861-677 Unable to obtain machine and adapter information for the current Merrow Peer Domain.\n"
       "cu_get_cluster_info utility returned an error code of 7 when trying to determine the active cluster.\n",
       false},
      {"fail\tsession\t8\tno session\n", 17,
       "vdextMPD: 3861-679 Unable to start rvk session. mc_start_session returned error code = 8 and error "
       "message:\nno session\n",
       false},
      {"fail\tnodes\t9\tno nodes\n", 18,
       "vdextMPD: 3861-680 Unable to query the active cluster for Kormax.PeerNode data. mc_query_p_select_bp "
       "returned error code = 9 and error message:\nno nodes\n",
       false},
      {"error\tnodes\t11\tnode data bad\n", 19,
       "returned successfully but retrieved data contains error code = 11 and error message:\nnode data bad\n", false},
      {"fail\tinterfaces\tn1\t12\tn1 is down\n", 5,
       "vdextMPD: 3861-682 Unable to query OSI \"n1\" for Kormax.NetworkInterface data. mc_query_p_select_bp "
       "returned error code = 12 and error message:\nn1 is down\n",
       true},
      {"error\tinterfaces\tn2\t13\tn2 data bad\n", 6,
       "vdextMPD: 3861-683 Unable to query OSI \"n2\" for Kormax.NetworkInterface data. mc_query_p_select_bp "
       "returned successfully but retrieved data contains error code = 13 and error message:\nn2 data bad\n",
       true},
      {"fail\tend\t14\tend refused\n", 1,
       "vdextMPD: 3861-684 Unable to end rvk session. mc_end_session returned error code = 14 and error "
       "message:\nend refused\n",
       true},
      {"fail\tend\t14\tend refused\nfail\tinterfaces\tn1\t12\tn1 is down\n", 5, "3861-684", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.extra);
    CommandResult r = run({}, row.extra + kDomain);
    EXPECT_EQ(r.status, row.status) << r.err;
    EXPECT_NE(r.err.find(row.err), std::string::npos) << r.err;
    EXPECT_EQ(!r.out.empty(), row.printed) << r.out;
    if (row.printed) expectReadsBack(r.out);
  }
  // The node after a failed one is still asked.
  CommandResult r = run({}, "fail\tinterfaces\tn1\t12\tn1 is down\n" + kDomain);
  EXPECT_NE(r.out.find("\nn2-en0: type = adapter\n"), std::string::npos) << r.out;
  // n1-eth1 is checked rather than n1-en0 because en9 of n3 resolves to n1-en0 too and can take
  // that label once n1 has no adapters.
  EXPECT_EQ(r.out.find("\nn1-eth1: type = adapter\n"), std::string::npos) << r.out;
}

TEST_F(ExtractorTest, MissingLibrariesAndFunctions) {
  // With both files gone the load fails before any query, so standard output must stay empty and
  // the status is 20.
  install("");
  CommandResult none = run({}, kDomain);
  EXPECT_EQ(none.status, 20);
  EXPECT_EQ(none.out, "");
  EXPECT_NE(none.err.find("vdextMPD: 3861-690 Unable to open the file /usr/sbin/merrow/lib/libtq_mc.so for "
                          "processing: /usr/sbin/merrow/lib/libtq_mc.so: cannot open shared object file: No such "
                          "file or directory. Verify that Merrow is installed.\n"),
            std::string::npos)
      << none.err;
  // Here both libraries open but one function is absent, which has its own status, 21. This
  // variant stays in the overlay until the next SetUp installs the full one.
  install("nomsg");
  CommandResult partial = run({}, kDomain);
  EXPECT_EQ(partial.status, 21);
  EXPECT_EQ(partial.out, "");
  EXPECT_NE(partial.err.find("vdextMPD: 3861-691 Unable to obtain address of \"cu_get_errmsg_1\" symbol in Merrow "
                             "library /usr/sbin/merrow/lib/libtq_cu.so: "),
            std::string::npos)
      << partial.err;
}

}  // namespace

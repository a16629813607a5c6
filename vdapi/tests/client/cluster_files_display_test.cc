// The cluster-file lines of the long listing, printed by the library.
#include <gtest/gtest.h>

#include <string>

#include "vdapi/client/cluster_files_display.h"
#include "vdapi/log/printer.h"
#include "vdapi/model/job.h"
#include "vdapi/tests/log/log_test_support.h"

namespace vd_test {
namespace {

// What DisplayClusterFiles prints for `job` through a captured default
// printer.
std::string display(Job* job) {
  CaptureFile out;
  Printer* printer = new Printer(new PrinterToFile(out.fp(), "capture", 1), D_ALWAYS);
  // The test's own reference, given back only after the default printer is unset, so that the
  // printer is not released while still installed.
  printer->get_ref();
  Printer::setDefPrinter(printer);
  DisplayClusterFiles(job);
  Printer::setDefPrinter(nullptr);
  printer->rel_ref();
  return out.text();
}

TEST(ClusterFilesDisplay, InputsThenOutputsOneLineEach) {
  Job job;
  // Added before the inputs on purpose: the listing goes by kind, inputs first, and only within a
  // kind by order of insertion.
  Job::addClusterFile(job.clusterOutputFiles(), "/home/u/out.dat", "/scratch/out.dat");
  Job::addClusterFile(job.clusterInputFiles(), "/home/u/in.dat", "/scratch/in.dat");
  Job::addClusterFile(job.clusterInputFiles(), "/home/u/b c", "/scratch/b c");
  // The blank before "Cluster Input File" lines its colon up with the output label's. Paths are
  // printed as they are, so "b c" gets no quotes.
  EXPECT_EQ(display(&job),
            " Cluster Input File: /home/u/in.dat /scratch/in.dat\n"
            " Cluster Input File: /home/u/b c /scratch/b c\n"
            "Cluster Output File: /home/u/out.dat /scratch/out.dat\n");
}

TEST(ClusterFilesDisplay, NothingWithoutFiles) {
  Job job;
  EXPECT_EQ(display(&job), "");
  EXPECT_EQ(display(nullptr), "");
}

}  // namespace
}  // namespace vd_test

// The rows of a job queue file read with SQLite itself, past the library:
// for tests that compare two queues record by record.
#ifndef TESTS_SUPPORT_QUEUE_ROWS_H
#define TESTS_SUPPORT_QUEUE_ROWS_H

#include <string>
#include <vector>

namespace vd_test {

// Every job row ("jobs": key, job id, record bytes) or step row ("steps":
// key, step number, record bytes) of the closed queue database `pag`, in
// key order, each as "<key>|<id or number>|<bytes>"; a failure to read is
// a test failure. The file is opened read-write so that the close removes
// the log that a reader of the file makes.
std::vector<std::string> queueRows(const std::string& pag, const std::string& table);

}  // namespace vd_test

#endif

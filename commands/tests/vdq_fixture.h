// The fixed queue every vdq test lists, made with the library's model
// classes, and the stand-in daemons' choice and encoding of an answer from
// it, as the daemons make theirs: the request's selections, its field
// list and the requester's privilege decide what goes.
#ifndef COMMANDS_TESTS_VDQ_FIXTURE_H
#define COMMANDS_TESTS_VDQ_FIXTURE_H

#include <string>
#include <vector>

class Job;
class QueryParms;
class VdStream;

namespace vd_test {

// When the fixture jobs were queued: 2026-12-20 08:00 UTC plus an hour per
// job number.
constexpr long kFixtureQueued = 1797753600;

// The fixed queue, newly made (the caller frees each job with
// vd::freeElement).
std::vector<Job*> fixtureQueue();

// Writes the jobs of `queue` that `request` selects, closed by the ending
// integer, under `word`. Ids unite (a job named by its id with all its
// steps, one reached through a step id with the listed steps), filters
// intersect. Private fields go to `requester` for the jobs it owns, and
// to root; "" for nobody (a central manager's answer).
void answerJobs(VdStream& s, int word, const QueryParms& request, std::vector<Job*>& queue,
                const std::string& requester);

// One line describing `request`: flags, the lists, the field list and the
// data selection, for the tests' comparison.
std::string describeRequest(QueryParms& request);

}  // namespace vd_test

#endif

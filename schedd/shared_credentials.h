// The owners' credentials shared by the queued jobs. A queue daemon holds
// many jobs of few owners, and each job arrives (or is read back from the
// store) with a credential of its own; entering the job tree, a job takes
// the one credential kept for its identity instead, and its own copy goes.
// A kept credential is marked shared, so decoding into one of its jobs
// gives that job a new credential and never changes the others'
// (docs/data-model-jobs.md).
#ifndef SCHEDD_SHARED_CREDENTIALS_H
#define SCHEDD_SHARED_CREDENTIALS_H

class Job;

namespace schedd {

// Gives `job` the kept credential whose name, ids, flags, home, shell and
// groups all equal its own; the first credential of an identity becomes
// the kept one. A job without a credential is left as it is. Each identity
// is kept for the daemon's life (one record per owner). Any thread.
void shareCredential(Job& job);

}  // namespace schedd

#endif

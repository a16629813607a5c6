// DisplayClusterFiles: the lines a listing shows for a job's cluster files
// (docs/text-formats.md, "A job's cluster files in the long listing").
#ifndef VDAPI_CLIENT_CLUSTER_FILES_DISPLAY_H
#define VDAPI_CLIENT_CLUSTER_FILES_DISPLAY_H

class Job;

// Prints one line per cluster input file, then one per cluster output
// file of `job` (the submitting path, then the path where the job runs)
// through the default printer, aligned with the long listing's labels.
// Nothing for a null job or one without cluster files.
void DisplayClusterFiles(Job* job);

#endif

// The names of a queued job's files in the spool directory, for the whole
// daemon: "job%06d.ickpt.<n>" (executable n), "job%06d.ckpt.<n>" (the
// checkpoint of the step at position n), "job%06d.jcf" (the user's job
// command file), each while it is being received with ".tmp" added, and
// "ckpt_file_list". %06d is the job's queue key.
#ifndef SCHEDD_SPOOL_NAMES_H
#define SCHEDD_SPOOL_NAMES_H

#include "vdapi/base/vd_string.h"

namespace spool {

enum FileKind { kExecutable, kCheckpoint, kCommandFile };

string executableName(const string& spool, int key, int n);
string checkpointName(const string& spool, int key, int position);
string commandFileName(const string& spool, int key);
string ckptFileList(const string& spool);
// The name while the file is received.
string receiving(const string& name);

// A base name parsed: its kind, key, number (0 for a command file) and
// whether it is a name being received.
struct SpoolName {
  FileKind kind;
  int key;
  int n;
  bool receiving;
};
// True when `base` is exactly one of the forms above (digits only where
// numbers stand, nothing after them but ".tmp").
bool parse(const char* base, SpoolName* out);

}  // namespace spool

#endif

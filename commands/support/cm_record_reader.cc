/*
 * Opens and reads the central manager record as a bounded, terminated text that the caller frees.
 */
#include "commands/support/cm_record_reader.h"

#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <string>

FILE* OpenCmFile(const char* dir, const char* mode) {
  if (dir == nullptr) return nullptr;
  std::string path = std::string(dir) + "/Vandl_CM";
  // The umask belongs to the whole process, so it is put back at once; 022 gives a newly created
  // file at most mode 0644.
  mode_t before = umask(022);
  FILE* fp = fopen(path.c_str(), mode);
  umask(before);
  return fp;
}

char* ReadCmRec(const char* dir) {
  FILE* fp = OpenCmFile(dir, "rb");
  if (fp == nullptr) return nullptr;
  // 256 bytes of record and the terminator behind them.
  char buffer[257];
  size_t got = fread(buffer, 1, 256, fp);
  bool failed = ferror(fp) != 0;
  fclose(fp);
  if (failed) return nullptr;
  // A full read gives got = 256, the last index of the 257 bytes.
  buffer[got] = '\0';
  return strdup(buffer);
}

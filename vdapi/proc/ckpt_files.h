// The checkpoint files of a step: <base>.0 and <base>.1, used in turn.
#ifndef VDAPI_PROC_CKPT_FILES_H
#define VDAPI_PROC_CKPT_FILES_H

namespace vd {

// -1 when neither <base>.0 nor <base>.1 exists, else the number of the
// more recent by modification time (0 when only .0 exists, 1 when only .1
// does; .0 on a tie).
int getCkptFileTag(const char* base);

}  // namespace vd

#endif

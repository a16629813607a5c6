// The values every program's version line shows. They are fixed when the
// build is configured and compiled once into the library, so every program
// of one build reports the same.
#ifndef VDAPI_LOG_BUILD_INFO_H
#define VDAPI_LOG_BUILD_INFO_H

namespace vd {

extern const char* const kRelease;        // "3.2.0"
// The oldest release whose job queue this build converts.
extern const char* const kPreviousRelease;  // "3.2.0"
extern const char* const kBuildTag;       // "vd-1a2b3c4d"
extern const char* const kBuildDate;      // year/month/day: "2024/05/17"
extern const char* const kBuildPlatform;  // "x86_64_linux"

}  // namespace vd

#endif

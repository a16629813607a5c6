// A mount namespace of the test's own, for tests that mount (a small
// tmpfs, the cgroup v2 hierarchy, a file over another): nothing they mount
// is seen outside the test, and the host's mounts stay as they were.
#ifndef TESTS_SUPPORT_MOUNT_NAMESPACE_H
#define TESTS_SUPPORT_MOUNT_NAMESPACE_H

#include <string>

namespace vd_test {

// Moves the calling thread (and the programs it starts from now on) into
// a new mount namespace in which the mounts at and under `under` (an
// existing folder) propagate nowhere: normally every mount is made
// private; where the process root is no mount point (a chroot), `under`
// is bound onto itself first and that mount made private. "" or why not
// (it needs root).
std::string enterPrivateMountNamespace(const std::string& under);

// Once per test program: the calling thread enters a private mount
// namespace with an overlay on /usr whose upper layer is a folder of the
// test's, so a test can put programs and libraries at fixed system paths
// while the host's /usr stays as it is. The overlay stays for the
// program's life; later calls give the first one's result. "" or why not.
std::string overlayOnUsr();

}  // namespace vd_test

#endif

/*
 * Streams an opened file through a NetFile; if the open fails, builds the failing body by hand.
 */
#include "vdapi/transfer/users_jcf.h"

#include <fcntl.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "vdapi/log/dprintf.h"
#include "vdapi/net/file_desc.h"
#include "vdapi/net/vd_stream.h"
#include "vdapi/transfer/file_body.h"
#include "vdapi/transfer/net_file.h"

int sendUsersJCF(const string& path, VdStream* stream) {
  if (stream == nullptr) {
    errno = EBADF;
    return -1;
  }
  std::unique_ptr<FileDesc> file(FileDesc::open(path.c_str(), O_RDONLY));
  if (!file) {
    // Logging and stream writes may overwrite errno, so it is kept for the marker and the caller.
    int err = errno;
    dprintfx(D_ALWAYS, "sendUsersJCF: cannot open %s: %s.\n", path.c_str(), strerror(err));
    stream->encode();
    vd::BodyWriter writer(*stream);
    if (writer.size(vd::kSizeUnknown)) writer.fail(err);
    errno = err;
    return -1;
  }
  NetFile net(path, file.get(), stream);
  // Any byte count, even 0 for an empty file, becomes 0.
  return net.send() < 0 ? -1 : 0;
}

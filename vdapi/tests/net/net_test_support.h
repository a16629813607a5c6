// A pipe whose two ends are FileDesc objects, with raw access to the bytes
// for tests that check (or forge) what goes over the wire.
#ifndef VDAPI_TESTS_NET_NET_TEST_SUPPORT_H
#define VDAPI_TESTS_NET_NET_TEST_SUPPORT_H

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstddef>
#include <memory>
#include <vector>

#include "vdapi/net/file_desc.h"

namespace vd_test {

typedef std::vector<unsigned char> Bytes;

struct Pipe {
  Pipe() {
    FileDesc* ends[2];
    EXPECT_EQ(FileDesc::pipe(ends), 0);
    in.reset(ends[0]);
    out.reset(ends[1]);
  }
  // Up to `n` bytes read raw from the pipe (fewer when the writer closed).
  Bytes raw(size_t n) {
    Bytes b(n);
    size_t got = 0;
    while (got < n) {
      ssize_t r = ::read(in->fd(), b.data() + got, n - got);
      if (r <= 0) break;
      got += static_cast<size_t>(r);
    }
    b.resize(got);
    return b;
  }
  // Writes `b` raw into the pipe, bypassing any stream.
  void rawWrite(const Bytes& b) { ASSERT_EQ(::write(out->fd(), b.data(), b.size()), static_cast<ssize_t>(b.size())); }
  std::unique_ptr<FileDesc> in, out;
};

}  // namespace vd_test

#endif

// File bodies over a loopback TCP connection: one NetFile send against one
// receive per iteration, into a regular file (synced, as the spool's are)
// or into /dev/null (the wire alone). Bytes per second are the figure.
//   transfer_bench --benchmark_filter=NetFile
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "vdapi/net/file_desc.h"
#include "vdapi/net/vd_stream.h"
#include "vdapi/transfer/net_file.h"

namespace {

// Both ends of one connection on 127.0.0.1; aborts when it cannot be had.
void connectedPair(int* client, int* server) {
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // The port is left 0, so the kernel picks a free one and getsockname writes it back into `addr`
  // for the connect below.
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener, 1) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    abort();
  }
  *client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Completes before accept4 is called, since the kernel queues the connection on the listening
  // socket; one thread can therefore set up both ends.
  if (*client < 0 || ::connect(*client, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) abort();
  *server = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  if (*server < 0) abort();
  ::close(listener);
  // As the system's own connections are made.
  vd::sendWithoutDelay(*client);
  vd::sendWithoutDelay(*server);
}

// Writes `bytes` bytes of 'x' and returns the path. The process id and the size in the name keep
// concurrent runs and different sizes apart; run removes the file.
std::string sourceFile(long long bytes) {
  const char* root = getenv("VD_BENCH_DIR");
  std::string path = std::string(root ? root : "/tmp") + "/transfer_bench." + std::to_string(getpid()) + "." +
                     std::to_string(bytes);
  std::unique_ptr<FileDesc> f(FileDesc::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600));
  if (!f) abort();
  std::vector<char> block(1 << 20, 'x');
  // Whole blocks of 1 MiB, then the rest: 64 KiB takes one write of 65536 bytes, 8 MiB takes eight
  // full ones. `left` may end below zero, which also stops the loop.
  for (long long left = bytes; left > 0; left -= static_cast<long long>(block.size())) {
    size_t n = left < static_cast<long long>(block.size()) ? static_cast<size_t>(left) : block.size();
    if (f->write(block.data(), n) != static_cast<ssize_t>(n)) abort();
  }
  return path;
}

// One connection and one pair of streams carry all iterations, so each transfer must leave both
// streams ready for the next. The files are opened anew each time, inside the measured time.
void run(benchmark::State& state, bool toDevNull) {
  long long bytes = state.range(0);
  std::string source = sourceFile(bytes);
  std::string target = source + ".in";
  int a = -1, b = -1;
  connectedPair(&a, &b);
  FileDesc sendFd(a), receiveFd(b);
  VdStream sender(&sendFd), receiver(&receiveFd);
  for (auto _ : state) {
    std::unique_ptr<FileDesc> in(FileDesc::open(source.c_str(), O_RDONLY));
    std::unique_ptr<FileDesc> out(
        FileDesc::open(toDevNull ? "/dev/null" : target.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600));
    if (!in || !out) abort();
    long long sent = 0;
    // Sending needs its own thread: a large body does not fit in the socket buffers, so a send
    // with nobody receiving would block for good.
    std::thread t([&] {
      sender.encode();
      NetFile f(string(source.c_str()), in.get(), &sender);
      sent = f.send();
    });
    receiver.decode();
    // Moves to the start of the next record, where the body's data begins.
    receiver.skiprecord();
    NetFile r(string(target.c_str()), out.get(), &receiver);
    long long got = r.receive();
    // `sent` is a plain variable written by the thread; the join makes it readable here and must
    // come before `in` goes out of scope.
    t.join();
    // After a short transfer the shared streams may stand in the middle of a body, so the loop
    // ends instead of trying another.
    if (sent != bytes || got != bytes) {
      state.SkipWithError("the transfer failed");
      break;
    }
  }
  state.SetBytesProcessed(state.iterations() * bytes);
  ::unlink(source.c_str());
  ::unlink(target.c_str());
}

void BM_NetFileToDisk(benchmark::State& state) { run(state, false); }
void BM_NetFileToDevNull(benchmark::State& state) { run(state, true); }

// 64 KiB, 8 MiB and 128 MiB. Real time is used because the sender works on another thread, whose
// processor time the benchmark thread's own clock would miss.
BENCHMARK(BM_NetFileToDisk)->Arg(64 << 10)->Arg(8 << 20)->Arg(128 << 20)->UseRealTime();
BENCHMARK(BM_NetFileToDevNull)->Arg(64 << 10)->Arg(8 << 20)->Arg(128 << 20)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

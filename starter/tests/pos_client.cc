// A stand-in for the parallel environment's side of the descriptor
// socket, run by a test's master task as the step's owner:
//   pos_client <socket> <76|130> <task id> <command>
// It passes one end of a socket pair to the starter with the command word,
// then speaks the task request on the other end: the task id (not for
// 130) and the command, the starter's one-int answer. It prints
// "answer=<n>" (-99 when the starter closed the descriptor without an
// answer), and after an answer of 0 everything the task writes to its
// standard files until they close, as "output=<text>". Exit 0 once the
// exchange ran, 2 when it could not.
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "starter/tests/pass_descriptor.h"
#include "vdapi/net/file_desc.h"
#include "vdapi/net/vd_stream.h"

int main(int argc, char** argv) {
  if (argc != 5) {
    fprintf(stderr, "usage: pos_client <socket> <76|130> <task id> <command>\n");
    return 2;
  }
  // A starter that answers nothing may close its end before the request
  // is written: that shows as no answer, not as a death by SIGPIPE.
  signal(SIGPIPE, SIG_IGN);
  int word = atoi(argv[2]);
  int task = atoi(argv[3]);
  int pair[2];
  int conn = -1;
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0 || (conn = vd_test::connectTo(argv[1])) < 0 ||
      !vd_test::passDescriptor(conn, word, pair[1])) {
    perror("pos_client");
    return 2;
  }
  close(conn);
  close(pair[1]);
  int answer = -99;
  {
    FileDesc file(pair[0]);
    VdStream stream(&file, 4096, 4096);
    string command(argv[4]);
    bool ok = true;
    if (word == 130) {
      stream.decode();
      ok = xdr_int(stream.xdrs(), &answer) && stream.skiprecord();
      stream.encode();
      ok = ok && stream.route(command) && stream.endofrecord(1);
      answer = -99;
    } else {
      stream.encode();
      ok = xdr_int(stream.xdrs(), &task) && stream.route(command) && stream.endofrecord(1);
    }
    stream.decode();
    if (ok && xdr_int(stream.xdrs(), &answer)) stream.skiprecord();
    printf("answer=%d\n", answer);
    fflush(stdout);
    if (answer == 0) {
      std::string out;
      char buf[512];
      ssize_t n;
      while ((n = read(pair[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
      printf("output=%s", out.c_str());
    }
    file.release();
  }
  close(pair[0]);
  return 0;
}

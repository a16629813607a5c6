// An X server for the keyboard daemon's tests: an Xvfb of the test's own,
// on a display this helper reserves (an flock'ed file under /tmp, so test
// programs that ctest runs in parallel never share one), listening on its
// local socket only. It can be stopped, killed with signal 9 and started
// again on the display it had, and it takes keys and pointer moves through
// xdotool.
//
// Facts the tests build on: the server's idle time (the screen-saver
// extension's) counts from the server's own start, so a fresh server looks
// active for a moment; `xdotool key` and `mousemove` reset it.
#ifndef TESTS_SUPPORT_X_SERVER_H
#define TESTS_SUPPORT_X_SERVER_H

#include <sys/types.h>

#include <string>
#include <vector>

namespace vd_test {

struct XServerOptions {
  // -auth with a fresh cookie in a file of root's alone (mode 0600):
  // clients without it are refused.
  bool auth = false;
  // false: -extension MIT-SCREEN-SAVER, a server without the extension.
  bool screenSaver = true;
};

class XServer {
 public:
  XServer() = default;
  // Stops the server and gives the display back.
  ~XServer();
  XServer(const XServer&) = delete;
  XServer& operator=(const XServer&) = delete;

  // "" when Xvfb and xdotool are installed, else what is missing (for
  // VD_REQUIRE_FIXTURE).
  static std::string missingPrograms();

  // Reserves a display and starts the server there; returns once it
  // accepts clients (within a minute). "" or why not.
  std::string start(const XServerOptions& options = {});
  // Starts the server again on the display it had, with the same options
  // and cookie. "" or why not.
  std::string restart();
  // SIGTERM, then SIGKILL after a bound; waits for it.
  void stop();
  // Signal 9; waits for it.
  void kill9();
  bool running() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  // ":N"; "" before start.
  const std::string& display() const { return display_; }
  // The cookie file of an -auth server, else "".
  const std::string& authFile() const { return auth_file_; }

  // xdotool key `keys` / mousemove x y on the display (with the cookie).
  // "" or why it failed.
  std::string key(const std::vector<std::string>& keys);
  std::string mouseMove(int x, int y);

 private:
  // Starts Xvfb on display `n`; "" once it is ready, else why not (it has
  // ended then).
  std::string launch(int n);
  std::string xdotool(const std::vector<std::string>& args);

  XServerOptions options_;
  int number_ = -1;
  int lock_fd_ = -1;
  pid_t pid_ = -1;
  std::string display_;
  std::string dir_;
  std::string auth_file_;
};

}  // namespace vd_test

#endif

// KbddLinux: the keyboard checker on an X server's screen-saver extension.
// The X headers stay in this file: their macros (Status, None, Bool) would
// clash with the data model's names.
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "kbdd/kbdd.h"
#include "kbdd/kbdd_generic.h"
#include "kbdd/poll_settings.h"
#include "kbdd/x_environment.h"
#include "vdapi/config/configuration.h"
#include "vdapi/config/program_names.h"
#include "vdapi/framework/config_lock.h"
#include "vdapi/log/dprintf.h"
#include "vdapi/proc/euid_switch.h"

#include <X11/Xlib.h>
#include <X11/extensions/scrnsaver.h>

namespace kbdd {

std::mutex& xEnvironmentLock() {
  static std::mutex lock;
  return lock;
}

void setXAuthority(const char* file) {
  std::lock_guard<std::mutex> g(xEnvironmentLock());
  setenv("XAUTHORITY", file ? file : "", 1);
}

}  // namespace kbdd

namespace {

// The checker's trace name in the configuration lock's lines.
const char kCheckFn[] = "void KbddLinux::checkKeyboard()";

unsigned int low32(const void* p) { return static_cast<unsigned int>(reinterpret_cast<uintptr_t>(p)); }

// Runs an X call as the administrative account, so that whatever serves the
// display is never read with root's rights once it is connected. False,
// after a D_ALWAYS line, when the switch fails: then nothing runs.
template <class Call>
bool asAdministrator(const char* what, Call call) {
  vd::EuidSwitch who(SorvaneUid);
  if (!who.ok()) {
    int err = errno;
    dprintfx(D_ALWAYS, "Cannot act as %s for %s (errno = %d).\n", SorvaneUidName.c_str(), what, err);
    return false;
  }
  call();
  return true;
}

int x_io_error_handler(Display*) {
  // Root only for the connection itself: give it back while logging.
  bool root = geteuid() == 0 && vd::threadEuidDepth() > 0;
  if (root) vd::unsetThreadEuid();
  dprintfx(D_ALWAYS, "Got X I/O Error, errno = %d, XScreenSaverInfo will exit this process.\n", errno);
  dprintfx(D_ALWAYS, "The X connection is lost; the keyboard daemon goes on and sets the display up again.\n");
  if (root) vd::setThreadEuid(0);
  return 0;
}

// Instead of ending the process after a lost connection: the failed call
// returns, the set-up flag is cleared, and the next set-up closes the dead
// connection.
void x_io_error_return(Display*, void*) {}

class KbddLinux : public KbddGeneric {
 public:
  KbddLinux() = default;
  ~KbddLinux() override;

  void init_x_kbdd() override;
  void checkKeyboard() override;

 private:
  // 1 once the display and the information record exist, else 0.
  int init_x_screen_saver_ext();
  // Closes any earlier connection, then opens the display as root.
  bool open_display();
  void close_display();
  // Whether input came since the previous successful query (within the
  // period for the first query after a set-up).
  bool active();

  Display* display_ = nullptr;
  int screen_ = 0;
  Window root_ = 0;
  int setup_ = 0;
  int idle_ms_ = INT_MAX;
  int ticks_ = 0;
  std::atomic<int> polls_per_update_{24};  // set under the control, read by the tick
  XScreenSaverInfo* saver_info_ = nullptr;
  std::string display_name_ = ":0";        // under xEnvironmentLock
  bool queried_ = false;                   // a query succeeded since the set-up
  std::chrono::steady_clock::time_point last_query_;
};

KbddLinux::~KbddLinux() {
  if (saver_info_) XFree(saver_info_);
  close_display();
}

void KbddLinux::init_x_kbdd() {
  int polls = 24;
  string v = param("polls_per_update");
  if (v.length() > 0 && !kbdd::parsePollsPerUpdate(v.c_str(), &polls)) {
    dprintfx(D_ALWAYS, "Invalid \"POLLS_PER_UPDATE\": %s. Using default.\n", v.c_str());
    polls = 24;
  }
  polls_per_update_ = polls;
  dprintfx(D_ALWAYS, "Set %s to %d\n", "POLLS_PER_UPDATE", polls);
  string display = param("KBDD_DISPLAY");
  std::lock_guard<std::mutex> g(kbdd::xEnvironmentLock());
  display_name_ = display.length() > 0 ? display.c_str() : ":0";
}

void KbddLinux::checkKeyboard() {
  if (!setup_) {
    if (ticks_ == 0) {
      vd::ConfigReadYield yield(kCheckFn);
      init_x_screen_saver_ext();
    }
    if (++ticks_ >= polls_per_update_.load()) ticks_ = 0;
    if (!setup_) return;
  }
  bool input;
  {
    vd::ConfigReadYield yield(kCheckFn);
    input = active();
  }
  if (input) {
    dprintfx(D_FULLDEBUG, "Not idle\n");
    Kbdd::update_startd();
  }
}

bool KbddLinux::open_display() {
  close_display();
  std::lock_guard<std::mutex> g(kbdd::xEnvironmentLock());
  const char* name = display_name_.c_str();
  dprintfx(D_ALWAYS, "Attempting to connect to X server on '%s'\n", name);
  {
    // The display's authority file and socket may be root's alone.
    vd::EuidSwitch root(0);
    display_ = XOpenDisplay(name);
  }
  dprintfx(D_ALWAYS, display_ ? "Connection completed on '%s'\n" : "Connection failed on '%s'\n", name);
  if (!display_) {
    dprintfx(D_ALWAYS, "Could not open display\n");
    return false;
  }
  XSetIOErrorExitHandler(display_, x_io_error_return, nullptr);
  return true;
}

void KbddLinux::close_display() {
  if (!display_) return;
  Display* d = display_;
  display_ = nullptr;
  // A failed switch still closes: a connection must never be left open.
  if (!asAdministrator("XCloseDisplay", [d] { XCloseDisplay(d); })) XCloseDisplay(d);
}

int KbddLinux::init_x_screen_saver_ext() {
  XSetIOErrorHandler(x_io_error_handler);
  if (!open_display()) return 0;
  dprintfx(D_FULLDEBUG, "Display = %08x\n", low32(display_));
  int event_base = 0, error_base = 0;
  Bool has = False;
  if (!asAdministrator("XScreenSaverQueryExtension",
                       [&] { has = XScreenSaverQueryExtension(display_, &event_base, &error_base); }))
    return 0;
  if (has) {
    dprintfx(D_FULLDEBUG, "Display supports ScreenSaverExtension\n");
  } else {
    dprintfx(D_ALWAYS, "Display DOES NOT supports ScreenSaverExtension\n");
  }
  if (saver_info_) XFree(saver_info_);
  saver_info_ = nullptr;
  asAdministrator("XScreenSaverAllocInfo", [&] { saver_info_ = XScreenSaverAllocInfo(); });
  if (!saver_info_) {
    dprintfx(D_ALWAYS, "Unable to allocate XScreenSaverInfo storage for XScreenSaverQueryInfo call\n");
    return 0;
  }
  dprintfx(D_FULLDEBUG, "saver_info = %08x\n", low32(saver_info_));
  screen_ = XDefaultScreen(display_);
  root_ = XRootWindow(display_, screen_);
  setup_ = 1;
  queried_ = false;
  return 1;
}

bool KbddLinux::active() {
  idle_ms_ = INT_MAX;
  auto now = std::chrono::steady_clock::now();
  Status ok = 0;
  asAdministrator("XScreenSaverQueryInfo", [&] { ok = XScreenSaverQueryInfo(display_, root_, saver_info_); });
  if (!ok) {
    printf("Display DOES NOT supports ScreenSaverExtension\n");
    fflush(stdout);
    dprintfx(D_ALWAYS, "Display DOES NOT supports ScreenSaverExtension\n");
    setup_ = 0;
    // The next tick tries the set-up again.
    ticks_ = 0;
    return false;
  }
  idle_ms_ = saver_info_->idle > static_cast<unsigned long>(INT_MAX) ? INT_MAX : static_cast<int>(saver_info_->idle);
  dprintfx(D_FULLDEBUG, "screen saver idle time = %d seconds\n", idle_ms_ / 1000);
  // Ticks come late (the next period starts after the action), so a fixed
  // window of one period would miss input that fell into the delay: the
  // window is the time since the previous query, which every input falls
  // into exactly once.
  long long window = Kbdd::theKbdd ? Kbdd::theKbdd->pollMilliseconds() : 5000;
  if (queried_) window = std::chrono::duration_cast<std::chrono::milliseconds>(now - last_query_).count();
  queried_ = true;
  last_query_ = now;
  return idle_ms_ < window;
}

}  // namespace

KbddGeneric* KbddGeneric::allocKbddLinux() { return new KbddLinux(); }

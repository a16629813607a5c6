// KbddGeneric: the platform's keyboard checker, driven by the keyboard
// daemon's timer. The base does nothing; allocKbddLinux makes the one of
// this build, which watches the X server's screen-saver idle time.
#ifndef KBDD_KBDD_GENERIC_H
#define KBDD_KBDD_GENERIC_H

class KbddGeneric {
 public:
  KbddGeneric() = default;
  virtual ~KbddGeneric() = default;
  KbddGeneric(const KbddGeneric&) = delete;
  KbddGeneric& operator=(const KbddGeneric&) = delete;

  // Reads the checker's settings from the configuration in use; at start-up
  // and at every SIGHUP, on the thread that holds the thread control.
  virtual void init_x_kbdd() {}
  // One tick: sets up the display when due and reports input of the last
  // period to the machine daemon. On the timer's thread, without the thread
  // control; ticks never overlap.
  virtual void checkKeyboard() {}

  // A new KbddLinux; the caller owns it.
  static KbddGeneric* allocKbddLinux();
};

#endif

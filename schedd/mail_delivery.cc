#include "schedd/mail_delivery.h"

#include <chrono>

#include "vdapi/log/debug_flags.h"
#include "vdapi/log/dprintf.h"
#include "vdapi/mail/mailer.h"
#include "vdapi/sync/blocking_region.h"
#include "vdapi/sync/thread.h"

// Every wait on mu_ and its conditions happens with the thread control
// given up, and the control is taken back only after mu_ is let go: a
// thread holding the control never waits for mu_ while its holder waits
// for the control.

MailDelivery::~MailDelivery() {
  // The thread may still wait for mail: it is told to stop and this waits
  // for its end, so that it never wakes on a destroyed object. The mail
  // being sent is finished; those still queued go unsent.
  std::deque<Mailer*> left;
  {
    vd::BlockingRegion region;
    std::unique_lock<std::mutex> lk(mu_);
    stopping_ = true;
    left.swap(queue_);
    more_.notify_all();
    idle_.wait(lk, [this] { return !started_; });
  }
  for (Mailer* m : left) delete m;
}

void MailDelivery::deliver(Mailer* mail) {
  if (!mail) return;
  bool inPlace = false;
  bool start = false;
  {
    vd::BlockingRegion region;
    std::lock_guard<std::mutex> g(mu_);
    if (stopping_) {
      inPlace = true;
    } else {
      queue_.push_back(mail);
      if (!started_) started_ = start = true;
    }
  }
  more_.notify_one();
  if (start) {
    int rc = Thread::start(Thread::default_attrs, body, this, 1, "mailDeliveryThread");
    if (rc < 0 && rc != Thread::kQueued) {
      dprintfx(D_ALWAYS, "%s: Cannot start the mail delivery thread, rc = %d; mail is sent in place.\n",
               "void MailDelivery::deliver(Mailer*)", rc);
      std::deque<Mailer*> left;
      {
        vd::BlockingRegion region;
        std::lock_guard<std::mutex> g(mu_);
        left.swap(queue_);
        started_ = false;
      }
      idle_.notify_all();
      for (Mailer* m : left) {
        m->send();
        delete m;
      }
    }
  }
  if (inPlace) {
    mail->send();
    delete mail;
  }
}

int MailDelivery::drain(int ms) {
  vd::BlockingRegion region;
  std::unique_lock<std::mutex> lk(mu_);
  stopping_ = true;
  more_.notify_all();
  return idle_.wait_for(lk, std::chrono::milliseconds(ms), [this] { return queue_.empty() && sending_ == 0; }) ? 1
                                                                                                             : 0;
}

int MailDelivery::pending() {
  vd::BlockingRegion region;
  std::lock_guard<std::mutex> g(mu_);
  return static_cast<int>(queue_.size()) + sending_;
}

void MailDelivery::body(void* self) { static_cast<MailDelivery*>(self)->run(); }

void MailDelivery::run() {
  for (;;) {
    Mailer* m = nullptr;
    {
      vd::BlockingRegion region;
      std::unique_lock<std::mutex> lk(mu_);
      more_.wait(lk, [this] { return !queue_.empty() || stopping_; });
      if (queue_.empty()) {
        // Told under the lock: once it is let go, the object may be gone.
        started_ = false;
        idle_.notify_all();
        return;
      }
      m = queue_.front();
      queue_.pop_front();
      sending_ = 1;
    }
    m->send();
    delete m;
    {
      vd::BlockingRegion region;
      std::lock_guard<std::mutex> g(mu_);
      sending_ = 0;
    }
    idle_.notify_all();
  }
}

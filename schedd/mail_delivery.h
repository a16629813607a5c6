// MailDelivery: the queue daemon's one mail-delivery thread. A mail is
// built and initialised on the thread that decides it (which holds the
// step's lock) and handed over here; the delivery thread sends the mails
// in the order they came and deletes each. Sending runs the mail program
// to its end, so sent in place every step's end would hold its step lock
// and the machine daemon's status connection that long.
//
// Mail stays best effort: a failed send is logged by the mailer and not
// retried. At shutdown the queue gets a bounded time to drain.
#ifndef SCHEDD_MAIL_DELIVERY_H
#define SCHEDD_MAIL_DELIVERY_H

#include <condition_variable>
#include <deque>
#include <mutex>

class Mailer;

class MailDelivery {
 public:
  MailDelivery() = default;
  // Stops the thread and waits for its end (the mail being sent is
  // finished); mails still queued are deleted unsent.
  ~MailDelivery();
  MailDelivery(const MailDelivery&) = delete;
  MailDelivery& operator=(const MailDelivery&) = delete;

  // Takes `mail` (initialised, its lines appended) over; the thread is
  // started at the first mail. After drain() has begun, or when no thread
  // can be started, the mail is sent on the calling thread. Any thread.
  void deliver(Mailer* mail);
  // Takes no more mail and waits until the queue is empty and no send runs,
  // at most `ms` milliseconds (real time). 1 when drained, 0 on time-out.
  int drain(int ms);
  // Mails handed over and not yet sent (the one being sent included).
  int pending();

 private:
  static void body(void* self);
  void run();

  std::mutex mu_;
  std::condition_variable more_;  // a mail queued, or stopping
  std::condition_variable idle_;  // the queue emptied
  std::deque<Mailer*> queue_;     // under mu_
  int sending_ = 0;               // under mu_
  bool started_ = false;          // under mu_
  bool stopping_ = false;         // under mu_
};

#endif

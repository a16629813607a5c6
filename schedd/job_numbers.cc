/*
 * Keeps the numbers in a map under one mutex and needs no timer, because each public call first
 * drops the entries whose time is up.
 */
#include "schedd/job_numbers.h"

void JobNumbers::expireLocked(Clock::time_point now) {
  for (auto it = entries_.begin(); it != entries_.end();) {
    // An entry expiring exactly now is already dead. erase returns the next iterator, so only the
    // other branch advances.
    if (it->second.expires <= now) it = entries_.erase(it);
    else ++it;
  }
}

void JobNumbers::handOut(int number, uid_t uid, const std::string& peerHost, const std::string& host,
                         Clock::duration lifetime) {
  Clock::time_point now = Clock::now();
  std::lock_guard<std::mutex> g(mu_);
  expireLocked(now);
  entries_[number] = Entry{uid, peerHost, host, now + lifetime};
}

bool JobNumbers::claim(int number, uid_t uid, const std::string& peerHost, const std::string& host,
                       std::string* why) {
  std::lock_guard<std::mutex> g(mu_);
  expireLocked(Clock::now());
  auto it = entries_.find(number);
  if (it == entries_.end()) {
    *why = "its number was not handed out, was used already or timed out";
    return false;
  }
  if (it->second.uid != uid || it->second.peer_host != peerHost) {
    *why = "its number was handed to another submitter";
    return false;
  }
  if (it->second.host != host) {
    *why = "it names another queue daemon host";
    return false;
  }
  // Lookup and removal share one hold of mu_, so two racing claims cannot both use the number.
  entries_.erase(it);
  return true;
}

int JobNumbers::outstanding() {
  std::lock_guard<std::mutex> g(mu_);
  expireLocked(Clock::now());
  return static_cast<int>(entries_.size());
}

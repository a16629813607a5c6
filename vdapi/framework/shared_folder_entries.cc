/*
 * Puts entries into folders that others can write by building them under a fresh name and then
 * renaming them into place without a gap. makeOwnedFolder builds a folder and hands it to
 * putInPlace, which swaps it with whatever holds the name and passes a displaced entry other than
 * a socket to moveAside. Since another process can change the folder between two calls, results
 * are rechecked and steps are retried up to a limit. Once the shared folder is open, work goes
 * through its descriptor, so renaming its path can't redirect it.
 */
#include "vdapi/framework/shared_folder_entries.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "vdapi/log/dprintf.h"

namespace vd {

namespace {

// Shared by all threads, so that two of them don't draw the same number. It starts at 0 in each
// process, so names from an earlier run may still exist.
std::atomic<unsigned> g_serial{0};

const char* kindOf(mode_t mode) {
  if (S_ISLNK(mode)) return "symbolic link";
  if (S_ISDIR(mode)) return "folder";
  if (S_ISSOCK(mode)) return "socket";
  if (S_ISFIFO(mode)) return "pipe";
  if (S_ISREG(mode)) return "file";
  return "special file";
}

// Renames `from` in `fromDir` to a new name `stem`.<n> in `toDir`, never
// over something already there. The new name, or "" with errno.
std::string renameToNewName(int fromDir, const std::string& from, int toDir, const std::string& stem) {
  for (int tries = 0; tries < 1000; ++tries) {
    std::string to = stem + "." + std::to_string(g_serial.fetch_add(1));
    if (renameat2(fromDir, from.c_str(), toDir, to.c_str(), RENAME_NOREPLACE) == 0) return to;
    // Only a taken name leads to another number; other errors end the loop with errno as renameat2
    // set it.
    if (errno != EEXIST) return "";
  }
  errno = EEXIST;
  return "";
}

bool isOwnAside(int dirfd) {
  struct stat st{};
  // AT_SYMLINK_NOFOLLOW makes a link show as a link, which fails S_ISDIR. The mode must match
  // exactly: 0755 fails, and so does 01700.
  return fstatat(dirfd, kAsideFolder, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode) && st.st_uid == 0 &&
         (st.st_mode & 07777) == 0700;
}

// The aside folder of `dirfd`, opened; -1 with errno.
int openAside(int dirfd, const std::string& folder) {
  for (int tries = 0; tries < kPlantRetries; ++tries) {
    struct stat st{};
    if (fstatat(dirfd, kAsideFolder, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) return -1;
      // Made as root: nobody else may rename it in a sticky folder.
      if (mkdirat(dirfd, kAsideFolder, 0700) != 0 && errno != EEXIST) return -1;
      // The next round examines what now stands at the name, whether this mkdirat or another
      // process made it.
      continue;
    }
    if (!isOwnAside(dirfd)) {
      // A stranger's thing at the aside folder's name is never used.
      std::string stem = std::string(kAsideFolder) + "." + std::to_string(st.st_uid);
      std::string to = renameToNewName(dirfd, kAsideFolder, dirfd, stem);
      if (to.empty()) return -1;
      dprintfx(D_ALWAYS, "%s/%s (a %s of uid %d) was no folder of root's; it was renamed to %s/%s.\n", folder.c_str(),
               kAsideFolder, kindOf(st.st_mode), static_cast<int>(st.st_uid), folder.c_str(), to.c_str());
      continue;
    }
    int fd = openat(dirfd, kAsideFolder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // Checked again after the open, since the name could have changed hands after the first look.
    if (fd >= 0 && isOwnAside(dirfd)) return fd;
    if (fd >= 0) close(fd);
  }
  errno = EAGAIN;
  return -1;
}

}  // namespace

bool moveAside(int dirfd, const std::string& folder, const std::string& name, const char* why,
               const std::string& shownAs) {
  const std::string& shown = shownAs.empty() ? name : shownAs;
  struct stat st{};
  if (fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
  int aside = openAside(dirfd, folder);
  if (aside < 0) return false;
  std::string to = renameToNewName(dirfd, name, aside, shown + "." + std::to_string(st.st_uid));
  // close may change errno, so the value from the rename is saved first.
  int e = errno;
  close(aside);
  if (to.empty()) {
    errno = e;
    return e == ENOENT;  // gone meanwhile
  }
  dprintfx(D_ALWAYS, "%s: %s/%s (a %s of uid %d) was moved aside to %s/%s/%s.\n", why, folder.c_str(), shown.c_str(),
           kindOf(st.st_mode), static_cast<int>(st.st_uid), folder.c_str(), kAsideFolder, to.c_str());
  return true;
}

std::string unforeseenName(const char* prefix) {
  unsigned char bytes[8] = {};
  if (getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
    unsigned v = g_serial.fetch_add(1) ^ static_cast<unsigned>(getpid()) ^ static_cast<unsigned>(time(nullptr));
    memcpy(bytes, &v, sizeof v);
  }
  // Eight bytes give 16 digits plus the final null; each snprintf overwrites the null of the one
  // before.
  char hex[17];
  for (int i = 0; i < 8; ++i) snprintf(hex + 2 * i, 3, "%02x", bytes[i]);
  return std::string(prefix) + hex;
}

std::string putInPlace(int dirfd, const std::string& folder, const std::string& ready, const std::string& name,
                       const char* why, const std::function<bool(const struct stat&)>& keep) {
  const std::string path = folder + "/" + name;
  for (int tries = 0; tries < kPlantRetries; ++tries) {
    if (renameat2(dirfd, ready.c_str(), dirfd, name.c_str(), RENAME_NOREPLACE) == 0) return "";
    if (errno != EEXIST) return "cannot put " + path + " in place: " + strerror(errno);
    struct stat st{};
    if (fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;  // gone meanwhile: try the plain rename again
      return "cannot look at " + path + ": " + strerror(errno);
    }
    if (keep && keep(st)) {
      struct stat mine{};
      // The kind of ready decides the flag: unlinkat removes a directory only with AT_REMOVEDIR,
      // and fails with it on anything else.
      bool folder_made = fstatat(dirfd, ready.c_str(), &mine, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(mine.st_mode);
      unlinkat(dirfd, ready.c_str(), folder_made ? AT_REMOVEDIR : 0);
      return "";
    }
    // The exchange is one act: at no moment is the name free to be taken.
    if (renameat2(dirfd, ready.c_str(), dirfd, name.c_str(), RENAME_EXCHANGE) != 0) {
      // What stood there vanished before the exchange, so the plain rename gets another turn.
      if (errno == ENOENT) continue;
      return "cannot put " + path + " in place: " + strerror(errno);
    }
    // After the exchange the name in ready belongs to the displaced entry, no longer to the new
    // one.
    if (S_ISSOCK(st.st_mode)) {
      unlinkat(dirfd, ready.c_str(), 0);  // a stale socket, anyone's
    } else if (!moveAside(dirfd, folder, ready, why, name)) {
      // The new entry is already in place, so a leftover is only logged and the call still
      // succeeds.
      dprintfx(D_ALWAYS, "%s: %s stays at %s/%s: %s\n", why, path.c_str(), folder.c_str(), ready.c_str(),
               strerror(errno));
    }
    return "";
  }
  return path + " was taken again each time it was freed";
}

std::string makeOwnedFolder(const std::string& folder, const std::string& name, uid_t uid, gid_t gid) {
  std::string path = folder + "/" + name;
  int dirfd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirfd < 0) return "cannot open " + folder + ": " + strerror(errno);
  // Used twice: for the early return below and again in putInPlace, in case a fitting folder
  // appears meanwhile. Modes 0700 and 0755 pass, 0775 doesn't.
  auto ownersOwn = [uid](const struct stat& st) {
    return S_ISDIR(st.st_mode) && st.st_uid == uid && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
  };
  std::string failed;
  struct stat st{};
  if (fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && ownersOwn(st)) {
    close(dirfd);
    return "";
  }
  std::string ready;
  for (int tries = 0; tries < kPlantRetries && ready.empty(); ++tries) {
    std::string candidate = unforeseenName(".vandl_new.");
    if (mkdirat(dirfd, candidate.c_str(), 0700) == 0)
      ready = candidate;
    else if (errno != EEXIST)
      break;
  }
  if (ready.empty()) {
    failed = "cannot make a folder in " + folder + ": " + strerror(errno);
  } else if (fchownat(dirfd, ready.c_str(), uid, gid, AT_SYMLINK_NOFOLLOW) != 0) {
    failed = "cannot give " + path + " to uid " + std::to_string(uid) + ": " + strerror(errno);
    unlinkat(dirfd, ready.c_str(), AT_REMOVEDIR);
  } else {
    failed = putInPlace(dirfd, folder, ready, name, "Not the owner's", ownersOwn);
    // putInPlace reports failure only when no exchange has happened, so ready still names the
    // folder made here.
    if (!failed.empty()) unlinkat(dirfd, ready.c_str(), AT_REMOVEDIR);
  }
  close(dirfd);
  return failed;
}

}  // namespace vd

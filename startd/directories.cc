/*
 * Checks the COMM, EXECUTE and SPOOL directories, answering with an empty string or the first
 * failure found. The three checks share statDirectory, whose lstat sees a symbolic link as a link,
 * so it is refused as not a directory. Each check then applies its own rules to the stat filled
 * there; only prepareSpool changes anything on disk.
 */
#include "startd/directories.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace startd {
namespace {

std::string statDirectory(const std::string& key, const std::string& path, struct stat* st) {
  if (path.empty()) return key + " is not set";
  if (lstat(path.c_str(), st) != 0) return key + " " + path + ": " + strerror(errno);
  if (!S_ISDIR(st->st_mode)) return key + " " + path + " is not a directory";
  return "";
}

}  // namespace

std::string checkCommDirectory(const std::string& path, uid_t account) {
  struct stat st;
  std::string e = statDirectory("COMM", path, &st);
  if (!e.empty()) return e;
  if (st.st_uid != 0 && st.st_uid != account) return "COMM " + path + " is owned by neither root nor the Vandrel account";
  if ((st.st_mode & S_IWOTH) && !(st.st_mode & S_ISVTX))
    return "COMM " + path + " is writable by all users without the sticky bit";
  if ((st.st_mode & S_IXOTH) == 0) return "COMM " + path + " is not searchable by all users";
  return "";
}

std::string checkExecuteDirectory(const std::string& path) {
  struct stat st;
  std::string e = statDirectory("EXECUTE", path, &st);
  if (!e.empty()) return e;
  // Both bits must be set, hence the comparison with the whole mask: mode 1776 lets others write
  // but not search, and is refused.
  if ((st.st_mode & (S_IWOTH | S_IXOTH)) != (S_IWOTH | S_IXOTH) || !(st.st_mode & S_ISVTX))
    return "EXECUTE " + path + " must be writable by all users and sticky (mode 1777)";
  return "";
}

std::string prepareSpool(const std::string& spool, uid_t account, gid_t group) {
  struct stat st;
  std::string e = statDirectory("SPOOL", spool, &st);
  if (!e.empty()) return e;
  std::string dir = spool + "/starter_status";
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return dir + ": " + strerror(errno);
  // EEXIST above may mean a file or a link of that name, so the entry is examined before its owner
  // or mode is changed.
  if (lstat(dir.c_str(), &st) != 0) return dir + ": " + strerror(errno);
  if (!S_ISDIR(st.st_mode)) return dir + " is not a directory";
  if ((st.st_uid != account || st.st_gid != group) && lchown(dir.c_str(), account, group) != 0)
    return dir + ": " + strerror(errno);
  if ((st.st_mode & 07777) != 0700 && chmod(dir.c_str(), 0700) != 0) return dir + ": " + strerror(errno);
  return "";
}

}  // namespace startd

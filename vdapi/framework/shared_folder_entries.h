// Entries a daemon makes at names of its choosing in folders every user
// may write (mode 1777: EXECUTE, COMM). The names follow from step ids,
// which are sequential, so another user can plant something at a name
// before the daemon gets there: a link, a folder or a file of his own.
// Nothing planted is ever followed or used. Running as root, the daemon
// moves it aside (renameat, which never follows the link it moves) into
// "<folder>/.vandl_aside", a folder of root's own with mode 0700, logs
// who owned it and puts its own entry in its place in one act (an
// exchange of names), so a plant made again at any moment cannot keep it
// out. A later step never inherits a stranger's entry, and a plant's
// target is never touched.
#ifndef VDAPI_FRAMEWORK_SHARED_FOLDER_ENTRIES_H
#define VDAPI_FRAMEWORK_SHARED_FOLDER_ENTRIES_H

#include <sys/stat.h>
#include <sys/types.h>

#include <functional>
#include <string>

namespace vd {

// The folder in each shared folder that receives what is moved aside.
constexpr const char* kAsideFolder = ".vandl_aside";
// How often a step that another process can undo meanwhile (a name
// found free, then taken) is tried before the caller gives up.
constexpr int kPlantRetries = 64;

// Moves whatever stands at `name` in the folder open at `dirfd` into that
// folder's aside folder, under a new name (`shownAs`, the owner's uid and
// a number), and logs it as "<why>: <folder>/<shownAs> (a <kind> of uid
// U) was moved aside to <folder>/.vandl_aside/<new name>." (`folder` is
// the folder's path, for the line; `shownAs` "" means `name`). The aside
// folder is used only when it is a real folder owned by root with mode
// 0700; one missing is made; anything else at its name (a stranger's) is
// first renamed beside it to ".vandl_aside.<uid>.<number>", logged. True
// when nothing stands at `name` any more (also when nothing stood there);
// false with errno. REQUIRES: effective uid 0. Any thread.
bool moveAside(int dirfd, const std::string& folder, const std::string& name, const char* why,
               const std::string& shownAs = "");

// Puts the entry `ready` (made by this process in the folder open at
// `dirfd`, under a name nobody else chose) at `name` in one act: renamed
// there when nothing stands at `name`, else exchanged with what stands
// there (renameat2 RENAME_EXCHANGE), which is then removed (a socket) or
// moved aside (anything else, logged with `why`). So no plant made at any
// moment can take the name. `keep` (may be null) tells an entry already
// at `name` that is to stay (an earlier run's own): `ready` is removed
// instead. "" on success, else what failed. REQUIRES: effective uid 0.
std::string putInPlace(int dirfd, const std::string& folder, const std::string& ready, const std::string& name,
                       const char* why, const std::function<bool(const struct stat&)>& keep);

// A name for a new entry in a shared folder that nobody can foresee:
// `prefix` and random hexadecimal digits.
std::string unforeseenName(const char* prefix);

// Makes `name` in the folder `folder` a directory of `uid`:`gid` with
// mode 0700: made as root under an unforeseen name (nobody else can then
// rename or remove it in a sticky folder), given to the owner without
// following a link, and put in place with putInPlace. A directory of
// `uid` already there without group or other write access (an earlier
// run's) is kept. "" on success, else what failed, naming the path.
// REQUIRES: effective uid 0. Any thread.
std::string makeOwnedFolder(const std::string& folder, const std::string& name, uid_t uid, gid_t gid);

}  // namespace vd

#endif

// What a replaced file hands on to the file that replaces it, as `cp -a`
// keeps it: the owner and group, every extended attribute the file system
// lets this process set (POSIX ACLs among them: "system.posix_acl_access"
// is one), and the exact mode, set-id bits included.
//
// What cannot be kept, and what happens instead:
//   owner      only root may give a file to another user: the new file is
//              the caller's, with the old group when the caller belongs to
//              it; set-user-id (and set-group-id without the group) dropped
//   attributes those this process may not set ("trusted.*" without root,
//              "security.*" under most security modules) are left out
//   links      other hard links keep the old contents (a rename gives the
//              name a new file)
#pragma once

#include <sys/stat.h>

namespace klorfx {

// Gives the open file `to` the owner, extended attributes and mode of the
// open file `from`, whose status is `old`. `from` may be an O_PATH
// descriptor. False, with errno set, only when the mode cannot be set;
// attributes and an owner that cannot be kept are skipped.
bool inheritAttributes(int from, const struct stat& old, int to);

}  // namespace klorfx

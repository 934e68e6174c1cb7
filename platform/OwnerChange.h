// Changing the owner and group of a file without touching its mode.
//
// Rules callers rely on:
//  - ChangeOwnerKeepingMode does what lchown does (a symbolic link itself is changed, an id of -1
//    is left as it is) and returns 0, or -1 with errno set.
//  - Linux takes the set-user-id and set-group-id bits off a regular file at every owner change,
//    even one by the super-user and even to the ids the file already has. When the caller is the
//    super-user the bits are put back, on the very file that was changed (it is held open, never
//    reached through a link), so an owner change leaves the mode as it was. Another caller loses
//    them, as it always did. -1 when they could not be put back; the owner is changed then.
#pragma once

#include <sys/types.h>

int ChangeOwnerKeepingMode(const char *szPath, uid_t nUid, gid_t nGid);

// The ids the kernel shows for an owner or group it cannot name in this process's user namespace:
// the overflow ids (65534 unless the system sets others).
//
// Rules callers rely on:
//  - In the system's first user namespace every id is named, so no id is shown as overflow there:
//    65534 is an account like any other (nobody, nogroup) and ShownAsOverflow is false.
//  - In any other user namespace ShownAsOverflow is true when the user id or the group id is the
//    overflow id. Such a file's real owner or group may be one that this process can neither name
//    nor give to another file; an id the namespace maps to the overflow id is taken the same way, as
//    the two cannot be told apart from inside.
//  - The overflow ids are read from /proc/sys/kernel; without them the usual 65534 is taken.
#pragma once

#include <sys/types.h>

bool ShownAsOverflow(uid_t nUid, gid_t nGid);

// The user namespace this process runs in.
//
// Rules callers rely on:
//  - InFirstUserNamespace is true only in the system's first user namespace, the one every id of the
//    host is named in. It is told by the namespace's own inode, which the kernel gives that namespace
//    alone: a child namespace is told apart even when its map gives every id. False when it cannot be
//    told (no /proc).
#pragma once

bool InFirstUserNamespace();

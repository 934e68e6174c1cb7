// The access-control list of a file as one text, in the form the consoles read:
//
//   user::rw-,user:alice:r--,group::r--,mask:r--,other:r--
//
// and, for a directory with a default list, its entries after them with the word "default" in front
// (defaultuser::rwx,defaultgroup::r-x,defaultmask:r-x,defaultother:r-x).
//
// Rules callers rely on:
//  - The file is the entry szName of the directory open as dirFd (AT_FDCWD with a path works too). A
//    symbolic link is followed: a list belongs to the file the link leads to. The path is never
//    joined or cut, whatever its length.
//  - Entries come in the order user, named users, group, named groups, mask, other. A list of only
//    the three entries that the mode bits give (a file without a list of its own) gets the mask entry
//    from the group bits, so every text has at least four entries; a default list the same.
//  - A named entry shows the account's or group's name, or its number when it has none.
//  - False with an empty text when the file cannot be reached or its file system keeps no lists.
#pragma once

#include <string>

bool AclText(int dirFd, const char *szName, std::string &strText);

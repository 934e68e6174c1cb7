// Extended attributes of files (user.*, trusted.*, security.*, and the access list as
// system.posix_acl_access).
//
// Rules callers rely on:
//  - CopyExtendedAttributes gives the file open as toFd exactly the extended attributes of the file
//    open as fromFd that this process can see, but its file capabilities (security.capability): each
//    is set to the same value, and any toFd had of its own (an access list a directory's default
//    list gave it) is removed. The copy is for a file that takes fromFd's place with new content,
//    and the kernel takes a file's capabilities away when its content is written or cut, whoever
//    writes it. Both descriptors are open for reading or writing; nothing goes through /proc.
//  - True when done, also when the file system keeps no extended attributes; false with errno when
//    one could not be read, set or removed.
//  - A value that carries user or group ids (an access list) is read and set in this process's
//    user namespace: an id it cannot name there cannot be set, and the copy fails.
//  - SeesEveryExtendedAttribute is true only when this process is shown every attribute a file has:
//    trusted.* ones are listed only to a process with CAP_SYS_ADMIN in the system's first user
//    namespace, and are left out without a word for any other. False when that cannot be told
//    (no /proc).
#pragma once

bool CopyExtendedAttributes(int fromFd, int toFd);
bool SeesEveryExtendedAttribute();

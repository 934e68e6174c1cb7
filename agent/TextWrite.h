// WriteTextFile: a console's text written over a file (BROWSE_WRITE_TEXT), so that a write that fails
// leaves the file byte for byte as it was, a write that succeeds leaves the new text whole, and the
// file stays the one that whoever holds it sees.
//
// Rules callers rely on:
//  - Open. The path is opened as the agent always opened it for a text write: for writing, created
//    when free (0666 less the umask), links followed, without waiting on a FIFO. The kernel makes
//    every check (protected links and sticky directories, /proc names, mounts ...) and a refusal is
//    the answer. A file this open made (at the path, or where a link leading nowhere points) gets the
//    text and is removed again when the text does not all fit.
//  - Replace. A file that was there is replaced whole: a new file made beside it gets the text and
//    all the old one had (project id and the other per-file settings, owner and group, extended
//    attributes with the access list, file flags, mode) and is renamed over it only when complete,
//    so an agent killed during the write leaves the old content whole. Only where the new file keeps
//    everything and nobody else holds the old one: a regular file with one name, whose owner and
//    group this process can name, whose every extended attribute it is shown, in a directory found
//    by device and inode that lets names change; no other process has it open or mapped (the kernel
//    grants a write lease) and no mount namespace on the host has it mounted. File capabilities stay
//    with the old content, as writing over it takes them away.
//  - Nobody's line is lost to the replacement. The lease is kept until the write is done: a process
//    that opens the file meanwhile waits in its open (one that opens it without waiting is refused
//    with EAGAIN). Where one has begun to open it before the new file takes the name, or by the time
//    the directory is synced after, the old file stays (its name given back to it) and is written in
//    place, so the waiting process then has the file with the text. Where the file system cannot
//    exchange two names, the new file is renamed over the old one just after the last look.
//  - Write in place. Every other file, and one whose replacement could not be made, is written
//    through the descriptor already open (a regular file's opened anew for reading too, where this
//    process may read it), over its old content, and then cut to the new length.
//    What is not a regular file (a FIFO, a device) is simply written. A regular file gets its room
//    first, so that a full disk leaves it as it was:
//     - where reserved room stays the file's (no copy-on-write, no blocks shared with another
//       file), room for the whole text is reserved; a reservation that fails is the answer;
//     - on a copy-on-write file system or over shared blocks, writing over needs new room however
//       the file was reserved. Where the replacement already failed for room, that is the answer.
//       Otherwise the text goes into a scratch file beside the file, whose blocks the file then
//       takes over: the room is taken before the old content is touched;
//     - where room can be neither reserved nor taken ahead (ext2, vfat, NFS before 4.2, many FUSE
//       file systems, no scratch file), the text is written only when the free room the file
//       system gives this process covers what the text needs beyond the file's own blocks (all of
//       it on copy-on-write), else the answer is the room error. The old bytes it covers are kept
//       (where the file is open for reading) and written back should the write fail after all (a
//       quota ...). A file system that counts
//       no blocks (/proc, /sys) is written as it always was.
//  - Left-overs. Making a new or scratch file removes, in its directory, those that killed writes
//    left there named (older than a minute by the file system's clock).
//  - The result: the error number (0 when done) and whether the path opened (else nothing was made).
#pragma once

class CTransStringArray;

// How writing a text file went: the error number (0 when done) and whether the file opened.
struct LinesWrite {
    int nErrno = 0;
    bool bOpened = false;
    const char *Title() const { return bOpened ? "Error writing file" : "Error creating file"; }
};

LinesWrite WriteTextFile(const char *szPath, const CTransStringArray &lines);

// Room for open descriptors: the agent holds a socket for each of 64 consoles and, for each, up to 50
// directory streams of a file search that goes on in the next request.
//
// Rules callers rely on:
//  - RaiseOpenFileLimit lifts the process's soft limit on open descriptors to at least nAtLeast when
//    it is lower, up to the hard limit, and lifts the hard limit too when the process has the right.
//    A limit already higher stays as it is. It returns the soft limit in force afterwards (0 when the
//    system would not tell).
#pragma once

unsigned long RaiseOpenFileLimit(unsigned long nAtLeast);

// Reading all that an open descriptor gives.
//
// Rules callers rely on:
//  - ReadToEnd appends to strData what the descriptor gives from where it stands to its end, in
//    pieces, a read interrupted by a signal being resumed. False with errno when a read failed:
//    strData then holds what came before (a file of /proc whose process ended meanwhile ...).
#pragma once

#include <string>

bool ReadToEnd(int fd, std::string &strData);

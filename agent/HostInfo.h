// What the agent tells about itself and its host: the eight host lines, the build number, the
// network names it listens under, and the host's Ethernet address that binds the key files.
//
// Rules callers rely on:
//  - HostInfo leaves exactly eight lines in the list ("Product ............: " ... "Current
//    directory ..: "), each at most 255 characters, whatever the list held before. Consoles show
//    them as they are.
//  - The build number counts the days from 1 February 1998 to the build date, plus 4; it does not
//    depend on the time zone or daylight saving time of the host that runs or builds the agent.
//  - MACAddress gives the lowest Ethernet address of the host's real network cards (those with a
//    device behind them), or of its other Ethernet interfaces when it has no real card, as
//    "%2.2x:%2.2x:%2.2x:%2.2x:%2.2x:%2.2x"; 0, with szAddress untouched, when there is none. The
//    address binds every key file, so it prefers what stays put when containers and bridges come
//    and go.
//  - NetworkInfo prints nothing when the host name cannot be found or resolved.
#pragma once

#include <cstdint>

#include "common/TransString.h"
#include "platform/NetworkCards.h"

extern const char kProductText[];   // "Talvik JOM Agent v3.0"
extern const char kProducerText[];  // the maker, in capitals
extern const char kRevisionNote[];  // the -B revision line
extern const char kBuildMachine[];  // name of the machine the agent was built on
extern const char kBuildSystem[];   // its operating system

// The build date, "Dec 21 2018", and time, "hh:mm:ss".
const char *BuildDate();
const char *BuildTime();

void HostInfo(CTransStringArray &array);

// Host name (the local one when szHostName is null), its aliases and IPv4 addresses, and the
// listening port, as log lines.
void NetworkInfo(uint16_t wPort, unsigned bLocalBind, const char *szHostName = nullptr);

int BastelBuildNumber();
// The build number of a build date "Mmm d yyyy"; -1 when the text is not such a date.
int BuildNumberFromDate(const char *szDate);

// szAddress holds at least 18 characters.
int MACAddress(char *szAddress, const char *szSysClassNet = kSysClassNet);

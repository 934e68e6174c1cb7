// The host's Ethernet addresses, read from the kernel's network interface directory
// (/sys/class/net on Linux; tests hand a fake tree of the same shape).
//
// Rules callers rely on:
//  - An interface counts when its "type" is 1 (Ethernet), its "addr_len" is 6 and its "address"
//    is six hexadecimal pairs separated by ':' that are not all zero and not a group address (the
//    lowest bit of the first byte clear). Everything else (loopback, tunnels, unreadable entries)
//    is skipped silently.
//  - bHardware is set when the interface has a "device" entry: a real card, whose address stays
//    when containers and bridges come and go.
//  - The list is in no particular order; an unreadable directory gives an empty list.
#pragma once

#include <array>
#include <string>
#include <vector>

// Where the running system lists its interfaces.
constexpr const char *kSysClassNet = "/sys/class/net";

struct NetworkCard {
    std::string strName;
    std::array<unsigned char, 6> address{};
    bool bHardware = false;
};

std::vector<NetworkCard> ListEthernetCards(const char *szSysClassNet = kSysClassNet);

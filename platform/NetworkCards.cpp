/*
 * Lists Ethernet interfaces by walking the interface directory and reading three attribute files
 * for each entry. ReadAttribute gives each file's first line, ParseAddress turns the address text
 * into six bytes, and ListEthernetCards keeps only unicast, non-zero addresses. Each entry is
 * judged on its own, so an unreadable interface drops only itself.
 */
#include "platform/NetworkCards.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "platform/Descriptor.h"

namespace {

struct DirCloser {
    void operator()(DIR *pDir) const { closedir(pDir); }
};

// The first line of a small attribute file, without its line end; empty when unreadable.
std::string ReadAttribute(const std::string &strPath)
{
    // An invalid descriptor makes nRead -1, so an open failure falls through to the empty result;
    // reads interrupted by a signal are retried.
    const CDescriptor fd(open(strPath.c_str(), O_RDONLY | O_CLOEXEC));
    char szText[64];
    ssize_t nRead;
    do
        nRead = fd.Valid() ? read(fd.Get(), szText, sizeof szText - 1) : -1;
    while (nRead == -1 && errno == EINTR);
    if (nRead <= 0)
        return "";
    // Without a newline, find gives npos and substr keeps the whole text.
    std::string strText(szText, static_cast<size_t>(nRead));
    return strText.substr(0, strText.find('\n'));
}

bool ParseAddress(const std::string &strText, std::array<unsigned char, 6> &address)
{
    // Six two-digit pairs and five colons make 6*2+5 = 17 characters.
    if (strText.size() != 17)
        return false;
    for (size_t i = 0; i < 6; i++) {
        const char *p = strText.c_str() + i * 3;
        if (i < 5 && p[2] != ':')
            return false;
        unsigned nByte = 0;
        for (int k = 0; k < 2; k++) {
            const char c = p[k];
            const int nDigit = c >= '0' && c <= '9'   ? c - '0'
                               : c >= 'a' && c <= 'f' ? c - 'a' + 10
                               : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                      : -1;
            if (nDigit < 0)
                return false;
            // For the pair "a3" this gives 10*16+3 = 163.
            nByte = nByte * 16 + static_cast<unsigned>(nDigit);
        }
        address[i] = static_cast<unsigned char>(nByte);
    }
    return true;
}

}  // namespace

std::vector<NetworkCard> ListEthernetCards(const char *szSysClassNet)
{
    std::vector<NetworkCard> aCards;
    const std::unique_ptr<DIR, DirCloser> pDir(opendir(szSysClassNet));
    if (!pDir)
        return aCards;
    while (const struct dirent *pEntry = readdir(pDir.get())) {
        const std::string strName = pEntry->d_name;
        if (strName == "." || strName == "..")
            continue;
        // Attribute paths are built from the given root, so a test tree of the same shape is read
        // the same way.
        const std::string strBase = std::string(szSysClassNet) + "/" + strName + "/";
        NetworkCard card;
        card.strName = strName;
        // The checks run in order and stop at the first failure, so the address file is read only
        // for type 1 entries with a six-byte address.
        if (ReadAttribute(strBase + "type") != "1" || ReadAttribute(strBase + "addr_len") != "6" ||
            !ParseAddress(ReadAttribute(strBase + "address"), card.address))
            continue;
        bool bZero = true;
        for (const unsigned char b : card.address)
            bZero = bZero && b == 0;
        // A zero address, or one whose first byte is odd (0x33 has its lowest bit set), is unset
        // or a group address, and is skipped.
        if (bZero || (card.address[0] & 1) != 0)
            continue;
        struct stat st;
        // lstat looks at the "device" entry itself, so a link there counts even when its target
        // cannot be reached.
        card.bHardware = lstat((strBase + "device").c_str(), &st) == 0;
        aCards.push_back(card);
    }
    return aCards;
}

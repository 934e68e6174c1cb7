#include "agent/KeyStore.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>

#include "agent/ProgramDirectory.h"
#include "common/Config.h"
#include "common/Log.h"
#include "crypto/Blowfish.h"
#include "crypto/Secret.h"
#include "platform/Descriptor.h"
#include "platform/TemporaryFile.h"

// The two fixed pieces of the key-file cipher key. Every agent builds the same key from them, so
// an agent reads the files it (or an earlier version) wrote; never change them. The files'
// secrecy comes from their mode 0600, not from these.
static const char kKeyFilePrefix[] = "TK";
static const char kDomainKeyMarker[] = "D";

// The mask shown wherever a key would appear.
static const char kKeyMask[] = "########";

// Every file of the store begins with this; a key file's name goes on with the second.
static const char kFilePrefix[] = "Sun_";
static const char kKeyFileWord[] = "security_key_";

static const char kDashes[] = "----------------------------";  // 28

// A key record: "%08X %s", its NUL and random filler, a multiple of 8 and at least 64 bytes.
constexpr size_t RECORD_HEADER = 9;       // eight hexadecimal digits and a blank
constexpr size_t RECORD_MIN = 64;
constexpr size_t RECORD_READ_MAX = 255;   // a reader takes at most this much of a file

// At most this many domain IDs are read (16 MiB of list); a longer list is never rewritten.
constexpr size_t MAX_DOMAINS = 1 << 22;

// A file of the store is written as "<its name>.<12 lower-case hexadecimal digits>" first. One
// that has not been written to for this long is left from a write that was killed.
constexpr size_t TEMP_DIGITS = 12;
constexpr time_t TEMP_STALE_SECONDS = 60;

// Why a file of the store that is there was not read: something other than a regular file.
static const char kNotRegular[] = "Not a regular file";

namespace {

// A buffer that held key material, wiped when it goes.
template <size_t N>
struct SecretBuffer {
    unsigned char data[N] = {};
    ~SecretBuffer() { WipeSecret(data, sizeof data); }
    char *Text() { return reinterpret_cast<char *>(data); }
};

}  // namespace

// The names of the store's files within the program's directory.
static std::string KeyFileName(unsigned bDomain, uint32_t nDomain, unsigned nKey)
{
    char szName[64];
    if (bDomain)
        snprintf(szName, sizeof szName, "%s%s%x_%u.arc", kFilePrefix, kKeyFileWord, nDomain, nKey);
    else
        snprintf(szName, sizeof szName, "%s%s%u.arc", kFilePrefix, kKeyFileWord, nKey);
    return szName;
}

static std::string DomainsFileName()
{
    return std::string(kFilePrefix) + "domains.arc";
}

int BuildKeyFilename(unsigned bDomain, uint32_t nDomain, int nKey, char *pszFilename)
{
    if (!ProgramFile(KeyFileName(bDomain, nDomain, static_cast<unsigned>(nKey)).c_str(), pszFilename,
                     PROGRAM_PATH_SIZE)) {
        pszFilename[0] = '\0';
        return 0;
    }
    return 1;
}

int BuildDomainsFilename(char *pszFilename)
{
    if (!ProgramFile(DomainsFileName().c_str(), pszFilename, PROGRAM_PATH_SIZE)) {
        pszFilename[0] = '\0';
        return 0;
    }
    return 1;
}

uint32_t CalculateCRC32(const void *pData, size_t dwCount, uint32_t dwSeed)
{
    // The table's shifts copy the sign bit (an arithmetic shift of a signed value in the first
    // agents); spelled out on unsigned numbers so that every compiler gives the same table.
    static const struct Table {
        uint32_t t[256];
        Table()
        {
            for (uint32_t i = 0; i < 256; i++) {
                uint32_t c = i;
                for (int k = 0; k < 8; k++) {
                    const uint32_t nShifted = (c >> 1) | (c & 0x80000000u);
                    c = (c & 1) ? nShifted ^ 0xEDB88320u : nShifted;
                }
                t[i] = c;
            }
        }
    } table;

    const unsigned char *pByte = static_cast<const unsigned char *>(pData);
    uint32_t crc = dwSeed;
    for (size_t i = 0; i < dwCount; i++)
        crc = ((crc >> 8) & 0x00FFFFFFu) ^ table.t[(pByte[i] ^ crc) & 0xFF];
    return crc;
}

void FirstAddress(char *szAddress)
{
    struct utsname name;
    const char *szNode = uname(&name) == 0 ? name.nodename : "";
    snprintf(szAddress, HOST_IDENTITY_SIZE, "%s-%s-%lu", szNode, m_szMACAddress,
             ProgramDirectoryInode());
}

// The key-file cipher key: prefix, host identity and, for a domain key, the marker and the
// domain ID. Returns its length.
static size_t FileCipherKey(unsigned bDomain, uint32_t nDomain, char *szKey, size_t nSize)
{
    char szAddress[HOST_IDENTITY_SIZE];
    FirstAddress(szAddress);
    int nLength;
    if (bDomain)
        nLength = snprintf(szKey, nSize, "%s%s%s%08X", kKeyFilePrefix, szAddress, kDomainKeyMarker,
                           nDomain);
    else
        nLength = snprintf(szKey, nSize, "%s%s", kKeyFilePrefix, szAddress);
    WipeSecret(szAddress, sizeof szAddress);
    // A cut changes nothing the cipher uses: it reads at most the first 72 bytes.
    return nLength < 0 ? 0 : static_cast<size_t>(nLength) < nSize ? nLength : nSize - 1;
}

static unsigned RandomBytes(unsigned char *pBuffer, size_t nSize)
{
    size_t nDone = 0;
    while (nDone < nSize) {
        const ssize_t nGot = getrandom(pBuffer + nDone, nSize - nDone, 0);
        if (nGot == -1) {
            if (errno == EINTR)
                continue;
            WipeSecret(pBuffer, nSize);
            return 0;
        }
        nDone += static_cast<size_t>(nGot);
    }
    return 1;
}

unsigned CreateChallenge(unsigned char *pBuffer, size_t nSize)
{
    return RandomBytes(pBuffer, nSize);
}

unsigned CreateBlowfishKey(unsigned char *pBuffer, size_t nSize)
{
    return RandomBytes(pBuffer, nSize);
}

// Opens a file of the store for reading. The open never waits (a FIFO at the name would hold the
// process until some writer came), and only a regular file is taken: anything else is closed at
// once. When the result is not valid, nError is the system's error number, or 0 when something
// other than a regular file stands at the name.
static CDescriptor OpenStoreFile(const char *szFilename, int &nError)
{
    nError = 0;
    CDescriptor fd(open(szFilename, O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    struct stat info;
    if (!fd.Valid() || fstat(fd.Get(), &info) != 0) {
        nError = errno;
        fd.Reset();
    } else if (!S_ISREG(info.st_mode)) {
        nError = S_ISDIR(info.st_mode) ? EISDIR : 0;
        fd.Reset();
    }
    return fd;
}

static bool WriteAll(int fd, const unsigned char *pData, size_t nSize)
{
    while (nSize > 0) {
        const ssize_t nWritten = write(fd, pData, nSize);
        if (nWritten == -1 && errno == EINTR)
            continue;
        if (nWritten == 0)
            errno = EIO;
        if (nWritten <= 0)
            return false;
        pData += nWritten;
        nSize -= static_cast<size_t>(nWritten);
    }
    return true;
}

// Replaces the file at szPath by the given bytes, or leaves it as it was: a new file (mode 0600,
// named "<its name>.<12 hex digits>") in the same directory, written, synced and renamed over the
// old one, the directory synced after it. A symbolic link at szPath is replaced, not followed. 0 on
// success, otherwise the system's error number.
static int ReplaceFile(const char *szPath, const unsigned char *pData, size_t nSize)
{
    std::string strDir(szPath);
    const size_t nSlash = strDir.rfind('/');
    const std::string strName = nSlash == std::string::npos ? strDir : strDir.substr(nSlash + 1);
    strDir = nSlash == std::string::npos ? "." : nSlash == 0 ? "/" : strDir.substr(0, nSlash);
    const CDescriptor fdDir(open(strDir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!fdDir.Valid())
        return errno;
    static_assert(TEMP_DIGITS == 12, "the temporary file's digits");
    CTemporaryFile temp(fdDir.Get(), strName + ".", 0600, TEMP_NAMED);
    if (!temp.Valid() || !WriteAll(temp.Get(), pData, nSize) || !temp.Commit(strName.c_str()))
        return errno;
    return 0;
}

// Whether szName is what ReplaceFile writes first for one of the store's files.
static bool IsStoreTemporaryName(const char *szName)
{
    const size_t nLength = strlen(szName);
    if (nLength <= TEMP_DIGITS + 1 || szName[nLength - TEMP_DIGITS - 1] != '.')
        return false;
    for (size_t i = nLength - TEMP_DIGITS; i < nLength; i++)
        if (!((szName[i] >= '0' && szName[i] <= '9') || (szName[i] >= 'a' && szName[i] <= 'f')))
            return false;
    const std::string strFile(szName, nLength - TEMP_DIGITS - 1);
    if (strFile == DomainsFileName())
        return true;
    // A key file's name: read its numbers, then build the name from them again, so that only the
    // exact text the store writes matches (no sign, blank, leading zero or upper case).
    const std::string strStart = std::string(kFilePrefix) + kKeyFileWord;
    if (strFile.compare(0, strStart.size(), strStart) != 0)
        return false;
    const char *pNumbers = strFile.c_str() + strStart.size();
    char *pEnd = nullptr;
    const unsigned long nFirst = strtoul(pNumbers, &pEnd, 16);
    const unsigned bDomain = *pEnd == '_';
    const unsigned long nKey = strtoul(bDomain ? pEnd + 1 : pNumbers, nullptr, 10);
    if (nKey >= KEY_SLOTS || (bDomain && nFirst > UINT32_MAX))
        return false;
    return strFile == KeyFileName(bDomain, bDomain ? static_cast<uint32_t>(nFirst) : 0,
                                  static_cast<unsigned>(nKey));
}

// Removes what writes that were killed before their rename left beside the program. Only the
// store's own files go: a regular file of this user that nobody else may read, named as one of
// the store's temporary files, and not written to in the last minute (a write of another run may
// still be going on).
static void RemoveStaleTemporaryFiles()
{
    const char *szDir = ProgramDirectory()[0] != '\0' ? ProgramDirectory() : ".";
    const std::unique_ptr<DIR, int (*)(DIR *)> pDir(opendir(szDir), closedir);
    if (!pDir)
        return;
    const time_t now = time(nullptr);
    while (const dirent *pEntry = readdir(pDir.get())) {
        if (!IsStoreTemporaryName(pEntry->d_name))
            continue;
        struct stat info;
        if (fstatat(dirfd(pDir.get()), pEntry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISREG(info.st_mode) && info.st_uid == geteuid() && (info.st_mode & 077) == 0 &&
            std::llabs(static_cast<long long>(now - info.st_mtime)) > TEMP_STALE_SECONDS)
            unlinkat(dirfd(pDir.get()), pEntry->d_name, 0);
    }
}

// Builds, enciphers and writes the record; 1 when the file holds it.
static int WriteKeyFile(const char *szFilename, unsigned bDomain, uint32_t nDomain,
                        const char *pszValue, size_t nLength)
{
    SecretBuffer<512> record;
    const uint32_t nChecksum = CalculateCRC32(pszValue, nLength + 1, 0xFFFFFFFFu);
    const int nText = snprintf(record.Text(), sizeof record.data, "%08X %s", nChecksum, pszValue);
    const size_t nRecord = std::max(static_cast<size_t>(nText + 8) / 8 * 8, RECORD_MIN);
    // Byte nText stays the NUL; the rest of the record is filler.
    if (!RandomBytes(record.data + nText + 1, nRecord - nText - 1))
        return 0;

    SecretBuffer<KEY_TEXT_SIZE> cipherKey;
    const size_t nKey = FileCipherKey(bDomain, nDomain, cipherKey.Text(), sizeof cipherKey.data);
    CBlowfish2 cipher(cipherKey.data, static_cast<int>(nKey));
    cipher.Encrypt(record.data, static_cast<int>(nRecord));
    return ReplaceFile(szFilename, record.data, nRecord) == 0;
}

unsigned SaveKey(unsigned bDomain, uint32_t nDomain, int nKey, const char *pszValue)
{
    char szFilename[PROGRAM_PATH_SIZE];
    const int bNamed = BuildKeyFilename(bDomain, nDomain, nKey, szFilename);
    const size_t nLength = pszValue != nullptr ? strnlen(pszValue, MAX_KEY_LENGTH + 1) : 0;
    // A key that could never read back valid is not stored: the old one stays.
    const bool bStorable = bNamed && nKey >= 0 && nKey < KEY_SLOTS && nLength >= 1 &&
                           nLength <= MAX_KEY_LENGTH;
    if (bStorable)
        RemoveStaleTemporaryFiles();
    const int bSaved = bStorable && WriteKeyFile(szFilename, bDomain, nDomain, pszValue, nLength);

    Print("Installing QUMA Security Key");
    Print("%s", kDashes);
    Print("Index ....: %u", static_cast<unsigned>(nKey));
    Print("Value ....: %s", kKeyMask);
    Print("File .....: %s", szFilename);
    Print("Status ...: %s", bSaved ? "OK" : "Failed");
    Print("%s", "");
    return bSaved ? 1 : 0;
}

// Reads at most nMax bytes of the file; -1 when it cannot be opened or is no regular file (nError
// as OpenStoreFile gives it).
static ssize_t ReadFileStart(const char *szFilename, unsigned char *pBuffer, size_t nMax, int &nError)
{
    const CDescriptor fd = OpenStoreFile(szFilename, nError);
    if (!fd.Valid())
        return -1;
    size_t nDone = 0;
    while (nDone < nMax) {
        const ssize_t nRead = read(fd.Get(), pBuffer + nDone, nMax - nDone);
        if (nRead == -1 && errno == EINTR)
            continue;
        if (nRead <= 0)
            break;
        nDone += static_cast<size_t>(nRead);
    }
    return static_cast<ssize_t>(nDone);
}

static bool IsUpperHex(const unsigned char *p, size_t n)
{
    for (size_t i = 0; i < n; i++)
        if (!((p[i] >= '0' && p[i] <= '9') || (p[i] >= 'A' && p[i] <= 'F')))
            return false;
    return true;
}

unsigned GetKey(unsigned bDomain, uint32_t nDomain, int nKey, char *pszValue, unsigned &bValid)
{
    bValid = 0;
    pszValue[0] = '\0';
    char szFilename[PROGRAM_PATH_SIZE];
    if (!BuildKeyFilename(bDomain, nDomain, nKey, szFilename))
        return 0;

    SecretBuffer<RECORD_READ_MAX + 1> record;
    int nError = 0;
    const ssize_t nRead = ReadFileStart(szFilename, record.data, RECORD_READ_MAX, nError);
    if (nRead == -1)
        return nError == ENOENT || nError == ENOTDIR ? 0 : 1;
    // Every record written is whole blocks of at least 64 bytes; anything else is damaged, and
    // is never taken as a record undeciphered.
    if (nRead % 8 != 0 || static_cast<size_t>(nRead) < RECORD_MIN)
        return 1;

    SecretBuffer<KEY_TEXT_SIZE> cipherKey;
    const size_t nKeyLength = FileCipherKey(bDomain, nDomain, cipherKey.Text(), sizeof cipherKey.data);
    CBlowfish2 cipher(cipherKey.data, static_cast<int>(nKeyLength));
    cipher.Decrypt(record.data, static_cast<int>(nRead));

    const size_t nText = strnlen(record.Text(), static_cast<size_t>(nRead));
    if (nText <= RECORD_HEADER || nText == static_cast<size_t>(nRead) ||
        !IsUpperHex(record.data, 8) || record.data[8] != ' ')
        return 1;
    char szChecksum[9];
    memcpy(szChecksum, record.data, 8);
    szChecksum[8] = '\0';
    const char *pszKey = record.Text() + RECORD_HEADER;
    const size_t nLength = nText - RECORD_HEADER;
    if (strtoul(szChecksum, nullptr, 16) != CalculateCRC32(pszKey, nLength + 1, 0xFFFFFFFFu))
        return 1;
    memcpy(pszValue, pszKey, nLength + 1);
    bValid = 1;
    return 1;
}

void PrintKeys(int nShowKey)
{
    Print("QUMA Security Keys");
    Print("------------------");
    for (int nSlot = 0; nSlot < KEY_SLOTS; nSlot++) {
        if (nShowKey != -1 && nShowKey != nSlot)
            continue;
        SecretBuffer<KEY_TEXT_SIZE> key;
        unsigned bValid = 0;
        const unsigned bExists = GetKey(0, 0, nSlot, key.Text(), bValid);
        Print("Key %u ...: %s", static_cast<unsigned>(nSlot),
              !bExists ? "Not Set" : bValid ? "Valid" : "Invalid");
    }
    Print("%s", "");
}

unsigned DeleteKey(int nKey)
{
    char szFilename[PROGRAM_PATH_SIZE];
    if (BuildKeyFilename(0, 0, nKey, szFilename))
        unlink(szFilename);
    Print("Deleting QUMA Security Key");
    Print("%s", kDashes);
    Print("Index ....: %u", static_cast<unsigned>(nKey));
    Print("%s", "");
    return 1;
}

unsigned DeleteAllKeys(int nMin, int nMax)
{
    for (int nKey = nMin; nKey <= nMax; nKey++)
        DeleteKey(nKey);
    return 1;
}

// The list as stored into aDomains. False when not all of an existing list could be read (it
// cannot be opened, is no regular file, a read failed, or it is longer than MAX_DOMAINS), with
// the reason in strReason: such a list must not be rewritten.
static bool ReadDomainList(std::vector<uint32_t> &aDomains, std::string &strReason)
{
    aDomains.clear();
    char szFilename[PROGRAM_PATH_SIZE];
    if (!BuildDomainsFilename(szFilename)) {
        strReason = strerror(ENAMETOOLONG);
        return false;
    }
    int nError = 0;
    const CDescriptor fd = OpenStoreFile(szFilename, nError);
    if (!fd.Valid()) {
        if (nError == ENOENT)
            return true;
        strReason = nError != 0 ? strerror(nError) : kNotRegular;
        return false;
    }

    // Read in pieces, counting only what really arrived: the size the file claims is no bound.
    unsigned char aBytes[4096];
    size_t nHeld = 0;
    for (;;) {
        const ssize_t nRead = read(fd.Get(), aBytes + nHeld, sizeof aBytes - nHeld);
        if (nRead == -1 && errno == EINTR)
            continue;
        if (nRead == -1) {
            strReason = strerror(errno);
            return false;
        }
        if (nRead == 0)
            break;
        nHeld += static_cast<size_t>(nRead);
        size_t nUsed = 0;
        for (; nUsed + 4 <= nHeld; nUsed += 4) {
            if (aDomains.size() == MAX_DOMAINS) {
                strReason = "It holds more than " + std::to_string(MAX_DOMAINS) + " domain IDs";
                return false;
            }
            aDomains.push_back(static_cast<uint32_t>(aBytes[nUsed]) << 24 |
                               static_cast<uint32_t>(aBytes[nUsed + 1]) << 16 |
                               static_cast<uint32_t>(aBytes[nUsed + 2]) << 8 | aBytes[nUsed + 3]);
        }
        memmove(aBytes, aBytes + nUsed, nHeld - nUsed);
        nHeld -= nUsed;
    }
    // A trailing part shorter than four bytes is ignored.
    return true;
}

std::vector<uint32_t> GetDomainList()
{
    std::vector<uint32_t> aDomains;
    std::string strReason;
    ReadDomainList(aDomains, strReason);
    return aDomains;
}

unsigned AddDomain(uint32_t nDomainID, std::string &strReason)
{
    strReason.clear();
    std::vector<uint32_t> aDomains;
    if (!ReadDomainList(aDomains, strReason))
        return 0;  // rewriting would lose the IDs that were not read
    for (const uint32_t nID : aDomains)
        if (nID == nDomainID)
            return 1;
    aDomains.push_back(nDomainID);

    std::vector<unsigned char> aBytes;
    aBytes.reserve(aDomains.size() * 4);
    for (const uint32_t nID : aDomains) {
        aBytes.push_back(static_cast<unsigned char>(nID >> 24));
        aBytes.push_back(static_cast<unsigned char>(nID >> 16));
        aBytes.push_back(static_cast<unsigned char>(nID >> 8));
        aBytes.push_back(static_cast<unsigned char>(nID));
    }
    char szFilename[PROGRAM_PATH_SIZE];
    const int nError = BuildDomainsFilename(szFilename)
                           ? ReplaceFile(szFilename, aBytes.data(), aBytes.size())
                           : ENAMETOOLONG;
    if (nError != 0) {
        strReason = strerror(nError);
        return 0;
    }
    return 1;
}

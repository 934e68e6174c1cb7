// The security key store and the domain list.
//
// The agent shares secret keys with its consoles, ten slots (0 to 9), each either a plain key or
// the key of a domain issued by an Authorization Server. Each slot is one file beside the program
// ("Sun_security_key_<slot>.arc", or "Sun_security_key_<domain hex>_<slot>.arc"), enciphered with
// Blowfish under a key built from a fixed prefix and the host identity (node name, MAC address,
// inode of the program's directory), so that a file copied to another host or another program
// directory reads back "Invalid". The domain list "Sun_domains.arc" holds the 32-bit IDs of the
// domains the agent belongs to, four bytes each, most significant first.
//
// Rules callers rely on:
//  - A key is valid when it has 1 to 238 characters. SaveKey refuses anything else, and a slot
//    outside 0-9, with "Failed": such a key could never read back as valid.
//  - SaveKey replaces the file as a whole or not at all: the new record goes to a temporary file
//    in the same directory (mode 0600), is synced, then renamed over the old file. A failure
//    keeps the old key. A symbolic link at the key file's name is replaced, never followed.
//    Before it writes, it removes the temporary files of the store ("<file name>.<12 lower-case
//    hexadecimal digits>", regular, of this user, mode without group or other bits) that have not
//    been written to for over a minute: a write that was killed left them. Nothing else is removed.
//  - Only a regular file is read, and opening one never waits: anything else at a key file's
//    name (a FIFO, a directory, a device) reads as a file without a valid record, at the domain
//    list's name as a list that cannot be read.
//  - GetKey returns 1 when the file exists; bValid tells whether it held a valid record, and only
//    then is pszValue (at least KEY_TEXT_SIZE bytes) the key. A key never reaches the log or
//    standard output: the report blocks show "########".
//  - PrintKeys, DeleteKey and DeleteAllKeys touch the plain slots only; domain keys are written
//    for an installation key and read by the key handshake.
//  - CreateChallenge and CreateBlowfishKey fill the buffer from the kernel's random source and
//    return 1; on the (practically impossible) failure they return 0 and the bytes must not be
//    used. Separate calls give independent bytes.
//  - The domain list only grows; AddDomain writes it the same safe way as SaveKey.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

constexpr int KEY_SLOTS = 10;          // slots 0 to 9
constexpr size_t KEY_TEXT_SIZE = 256;  // GetKey's output text: a key and its NUL
constexpr size_t MAX_KEY_LENGTH = 238; // the longest key that reads back valid
constexpr size_t HOST_IDENTITY_SIZE = 256;

// Key file name of a plain slot (bDomain 0) or of a domain's slot, beside the program; 0 when it
// does not fit in pszFilename (512 bytes).
int BuildKeyFilename(unsigned bDomain, uint32_t nDomain, int nKey, char *pszFilename);
// Domain list file name beside the program; 0 when it does not fit in pszFilename (512 bytes).
int BuildDomainsFilename(char *pszFilename);

// Stores the key in the slot and prints the "Installing QUMA Security Key" block. 1 when the
// file now holds it ("OK"), 0 otherwise ("Failed").
unsigned SaveKey(unsigned bDomain, uint32_t nDomain, int nKey, const char *pszValue);

// Reads a slot: 1 when its file exists. bValid 1 and pszValue the key when the record is valid;
// otherwise bValid 0 and pszValue empty.
unsigned GetKey(unsigned bDomain, uint32_t nDomain, int nKey, char *pszValue, unsigned &bValid);

// Prints "QUMA Security Keys" with one "Valid", "Invalid" or "Not Set" line for slot nShowKey,
// or for every slot when it is -1.
void PrintKeys(int nShowKey);

// Removes the plain key file of the slot (a missing file is no error) and prints the "Deleting
// QUMA Security Key" block. Always 1.
unsigned DeleteKey(int nKey);
// DeleteKey for nMin to nMax in rising order. Always 1.
unsigned DeleteAllKeys(int nMin, int nMax);

// The key file checksum: a table-driven CRC with the reflected polynomial 0xEDB88320 whose table
// is built with the sign bit copied on every shift (so it differs from the standard CRC-32
// table), no final inversion. Key files and their readers everywhere depend on it.
uint32_t CalculateCRC32(const void *pData, size_t dwCount, uint32_t dwSeed);

// The host identity text "<node name>-<MAC address>-<inode of the program's directory>" into
// szAddress (HOST_IDENTITY_SIZE bytes).
void FirstAddress(char *szAddress);

// Random bytes for the key handshake (see the rules above).
unsigned CreateChallenge(unsigned char *pBuffer, size_t nSize);
unsigned CreateBlowfishKey(unsigned char *pBuffer, size_t nSize);

// The domain IDs in the order they were added; empty when there is no list (or it cannot be
// read).
std::vector<uint32_t> GetDomainList();
// Appends the ID when it is not yet in the list. 1 when the list holds it afterwards; 0 when the
// list could not be read whole (it is then left as it is) or not be written, with the system's
// reason in strReason. Nothing is printed.
unsigned AddDomain(uint32_t nDomainID, std::string &strReason);

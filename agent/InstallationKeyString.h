// Installation key text: decoding and checking.
//
// An installation key lets an agent fetch its domain's security key from an
// Authorization Server. The administrator types it as 28 symbols in 7 groups of
// 4, one separator between groups (34 characters); any character serves as a
// separator and letters count in either case. The symbols carry 5 bits each and
// decode, most significant bit first, into an 8-byte installation ID (sent to
// the server), an 8-byte decryption key (for the server's reply) and two check
// bytes that catch a mistyped key before anything is sent.
//
// Rules callers rely on:
//  - The constructor never fails; IsValid() tells whether the text had the
//    right length and a matching check value. Any other text, however long or
//    short (a null pointer included), is simply invalid.
//  - A character outside the alphabet decodes as the value-0 symbol.
//  - The decoded halves are key material: never log or show them, nor the text.
//    The object wipes its copies of both when it is destroyed; GetKeyHalves' copies are the
//    caller's to wipe.
#pragma once

// The 32 symbols in value order (value = position). The Authorization Server
// issues keys in this same alphabet, so it must never change.
extern const char strSymbols[];

class CInstallationKeyString {
public:
    explicit CInstallationKeyString(const char *strKeyString);
    virtual ~CInstallationKeyString();

    unsigned IsValid() const { return m_bValid; }
    // Copies the 8-byte installation ID and the 8-byte decryption key.
    void GetKeyHalves(unsigned char *bID, unsigned char *bEncKey) const;

private:
    unsigned char m_bID[8] = {};
    unsigned char m_bEncKey[8] = {};
    char m_strKeyString[128] = {};
    unsigned m_bValid = 0;
};

// The 5-bit value of one symbol (either case), or 0 for any other character.
unsigned SymbolValue(char chSymbol);

// Decodes two groups of 4 symbols (40 bits) from strString at nIndex into five
// bytes, skipping the separator before the first group unless nIndex is 0 and
// the one between the groups; nIndex ends after the second group. It never
// moves past the text's terminating zero byte: missing symbols read as 0.
void Desymbolize(const char *strString, int &nIndex, unsigned char &b1, unsigned char &b2,
                 unsigned char &b3, unsigned char &b4, unsigned char &b5);

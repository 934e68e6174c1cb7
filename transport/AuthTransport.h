// The agent-to-Authorization-Server message and its vocabulary.
//
// CAuthTrans is a CUniTrans with the field limits of the Authorization Server
// protocol, one-line named accessors, binary fields laid out as in the console
// protocol, a record of the last transport error and a reply operation. The
// agent is only a client of this protocol (the Authorization Server client
// derives from this class). Codes and the binary-field layout are a wire
// contract with the server.
//
// Rules callers rely on:
//  - A field the message did not carry reads as an empty text (never null) or 0.
//  - GetBinaryX gives the count as the server meant it (no reversal left to the
//    caller) and a buffer the caller owns (0 bytes for an absent field); a count
//    past the carried bytes (or negative) reads as count 0 and no buffer.
//    CarriedX gives the carried bytes.
//  - AddStatus and AddValue take a text (STRING field) or a number (UINT field);
//    a plain integer, 0 included, always means the number.
//  - A transport failure is recorded (LastError, LastErrorText) and not logged.
#pragma once

#include "transport/ServerTransport.h"
#include "transport/UniversalTransport.h"

#include <memory>

enum AuthOpCodes {
    AUTH_OPCODE_MIN = 1,
    AUTH_REG_GET_INT = 1,
    AUTH_REG_GET_STRING = 3,
    AUTH_REG_SET_INT = 5,
    AUTH_REG_SET_STRING = 7,
    AUTH_SET_USER = 9,
    AUTH_DELETE_FILE = 10,
    AUTH_READ_FILE = 11,
    AUTH_WRITE_FILE = 12,
    AUTH_GET_USERS = 13,
    AUTH_SVR_CHALLENGE = 14,
    AUTH_SVR_RESPONSE = 15,
    AUTH_SVR_SEND_KEYS = 16,
    AUTH_ADD_EVENT = 17,
    AUTH_SECURE_KEY_FILES = 18,
    AUTH_GET_COMPRESS = 19,
    AUTH_USE_INSTALLKEY = 20,
    AUTH_GET_DOMAIN_INFO = 21,
    AUTH_OPCODE_MAX = 21,
};

// Item codes, counted from 0 within each data type; each *_MAX is the limit.
enum AuthItemCodes {
    AUTH_IC_STRING_VALUE = 0,
    AUTH_IC_STRING_USERNAME = 1,
    AUTH_IC_STRING_PASSWORD = 2,
    AUTH_IC_STRING_FIELD = 3,
    AUTH_IC_STRING_FILENAME = 4,
    AUTH_IC_STRING_STATUS = 5,
    AUTH_IC_STRING_COMPUTER = 6,
    AUTH_IC_STRING_DOMAIN = 7,
    AUTH_IC_STRING_MAX = 8,

    AUTH_IC_UINT_VALUE = 0,
    AUTH_IC_UINT_STATUS = 1,
    AUTH_IC_UINT_MSG_CAT = 2,
    AUTH_IC_UINT_MSG_ID = 3,
    AUTH_IC_UINT_COMPONENT = 4,
    AUTH_IC_UINT_DOMAIN_ID = 5,
    AUTH_IC_UINT_KEY_NUM = 6,
    AUTH_IC_UINT_MAX = 7,

    AUTH_IC_BOOL_SYSTEM = 0,
    AUTH_IC_BOOL_SECURE = 1,
    AUTH_IC_BOOL_USE_DOMAIN = 2,
    AUTH_IC_BOOL_MAX = 3,

    AUTH_IC_STRING_ARRAY_CONTENTS = 0,
    AUTH_IC_STRING_ARRAY_USERNAMES = 1,
    AUTH_IC_STRING_ARRAY_COMPUTERS = 2,
    AUTH_IC_STRING_ARRAY_ADDRESSES = 3,
    AUTH_IC_STRING_ARRAY_MAX = 4,

    // UINT_ARRAY items, all binary fields.
    AUTH_IC_BINARY_CHALLENGE = 0,
    AUTH_IC_BINARY_KEY = 1,
    AUTH_IC_BINARY_RESPONSE = 2,
    AUTH_IC_BINARY_INSTALL_ID = 3,
    AUTH_IC_BINARY_MAX = 4,
};

#include "transport/FieldAccessors.h"

#define AUTH_BOOL_FIELD(X, code) \
    void Add##X(bool value) { AddBOOL(code, value ? 1 : 0); } \
    unsigned Bool##X() const { return GetBOOL(code); }

class CAuthTrans : public CUniTrans {
public:
    CAuthTrans();
    ~CAuthTrans() = default;

    TRANS_STRING_FIELD(Value, AUTH_IC_STRING_VALUE)
    TRANS_STRING_FIELD(Username, AUTH_IC_STRING_USERNAME)
    TRANS_STRING_FIELD(Password, AUTH_IC_STRING_PASSWORD)
    TRANS_STRING_FIELD(Field, AUTH_IC_STRING_FIELD)
    TRANS_STRING_FIELD(Filename, AUTH_IC_STRING_FILENAME)
    TRANS_STRING_FIELD(Status, AUTH_IC_STRING_STATUS)
    TRANS_STRING_FIELD(Computer, AUTH_IC_STRING_COMPUTER)
    TRANS_STRING_FIELD(Domain, AUTH_IC_STRING_DOMAIN)

    TRANS_UINT_FIELD(Value, AUTH_IC_UINT_VALUE)
    TRANS_UINT_FIELD(Status, AUTH_IC_UINT_STATUS)
    TRANS_UINT_FIELD(MsgCat, AUTH_IC_UINT_MSG_CAT)
    TRANS_UINT_FIELD(MsgId, AUTH_IC_UINT_MSG_ID)
    TRANS_UINT_FIELD(Component, AUTH_IC_UINT_COMPONENT)
    TRANS_UINT_FIELD(DomainID, AUTH_IC_UINT_DOMAIN_ID)
    TRANS_UINT_FIELD(KeyNum, AUTH_IC_UINT_KEY_NUM)
    // A plain integer (a literal 0 among them) is the number, not a null text.
    void AddStatus(int value) { AddStatus(static_cast<unsigned>(value)); }
    void AddValue(int value) { AddValue(static_cast<unsigned>(value)); }

    AUTH_BOOL_FIELD(System, AUTH_IC_BOOL_SYSTEM)
    AUTH_BOOL_FIELD(Secure, AUTH_IC_BOOL_SECURE)
    AUTH_BOOL_FIELD(UseDomain, AUTH_IC_BOOL_USE_DOMAIN)

    TRANS_BINARY_FIELD(Challenge, AUTH_IC_BINARY_CHALLENGE)
    TRANS_BINARY_FIELD(Key, AUTH_IC_BINARY_KEY)
    TRANS_BINARY_FIELD(Response, AUTH_IC_BINARY_RESPONSE)
    TRANS_BINARY_FIELD(InstallID, AUTH_IC_BINARY_INSTALL_ID)

    // Drops every field, adds the UINT Status and the STRING Status (the error
    // text; null counts as empty) and sends; a send failure is only recorded.
    void Reply(CUniConn &socket, unsigned bStatus, const char *strError);
    void ReplyOK(CUniConn &socket);

    // The system error number and text recorded by the last transport failure.
    int LastError() const { return m_nLastError; }
    const char *LastErrorText() const { return m_strLastError; }

protected:
    void CommsError(const char *pFormat, ...) override __attribute__((format(printf, 2, 3)));
    const char *FieldTitle(unsigned nKey) override;
    const char *FieldTitle(unsigned nDataType, unsigned nFieldIndex) override;

private:
    void AddBinary(unsigned nCode, const unsigned char *pData, int nDataSize);
    // The binary field of a code (GetBinaryX); nDataSize receives the count as the server meant it.
    std::unique_ptr<unsigned char[]> ReadBinary(unsigned nCode, int &nDataSize);

    int m_nLastError = 0;
    char m_strLastError[512] = {};
};

#undef AUTH_BOOL_FIELD
#undef TRANS_STRING_FIELD
#undef TRANS_UINT_FIELD
#undef TRANS_STRING_ARRAY_FIELD
#undef TRANS_UINT_ARRAY_FIELD
#undef TRANS_BINARY_FIELD

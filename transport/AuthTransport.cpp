/*
 * CAuthTrans is the message class for the auth protocol. It sets that protocol's code limits,
 * sends replies made of a status and an error text, and keeps the last system error rather than
 * printing failures. It gives no field titles, and it wraps the shared helpers that add and read
 * binary fields.
 */
#include "transport/AuthTransport.h"

#include "common/Log.h"

#include <cerrno>
#include <cstdio>

CAuthTrans::CAuthTrans() : CUniTrans(0)
{
    BOOLMax(AUTH_IC_BOOL_MAX);
    StringMax(AUTH_IC_STRING_MAX);
    StringArrayMax(AUTH_IC_STRING_ARRAY_MAX);
    UINTMax(AUTH_IC_UINT_MAX);
    UINTArrayMax(AUTH_IC_BINARY_MAX);
}

void CAuthTrans::Reply(CUniConn &socket, unsigned bStatus, const char *strError)
{
    // Reset clears the built fields so the reply carries only the status and the error; a null
    // error is sent as an empty string.
    Reset();
    AddStatus(bStatus);
    AddStatus(strError != nullptr ? strError : "");
    Send(socket);
}

void CAuthTrans::ReplyOK(CUniConn &socket)
{
    Reply(socket, 1, "");
}

void CAuthTrans::CommsError(const char *, ...)
{
    // The caller words its own failure; only the system error is kept.
    m_nLastError = errno;
    // Only errno reaches the text, so errno 32 gives "Error code 32".
    snprintf(m_strLastError, sizeof(m_strLastError), "Error code %d", m_nLastError);
}

const char *CAuthTrans::FieldTitle(unsigned)
{
    // Every key maps to the unknown title, and the two-argument form below does too.
    return szUnknownTitle;
}

const char *CAuthTrans::FieldTitle(unsigned nDataType, unsigned nFieldIndex)
{
    return FieldTitle((nDataType << 16) | nFieldIndex);
}

void CAuthTrans::AddBinary(unsigned nCode, const unsigned char *pData, int nDataSize)
{
    AddBinaryField(*this, nCode, pData, nDataSize);
}

std::unique_ptr<unsigned char[]> CAuthTrans::ReadBinary(unsigned nCode, int &nDataSize)
{
    unsigned nCount = 0;
    std::unique_ptr<unsigned char[]> pData = ReadBinaryField(*this, nCode, nCount);
    // The helper's unsigned count is handed back as an int, and ownership of the buffer passes to
    // the caller.
    nDataSize = static_cast<int>(nCount);
    // The trace keeps the name log readers know it by.
    Trace(4, "AuthTrans::GetBinary: nDataSize = %d", nDataSize);
    Trace(4, "AuthTrans::GetBinary: pData = %p", static_cast<void *>(pData.get()));
    return pData;
}

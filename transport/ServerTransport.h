// The console-to-agent message and its vocabulary.
//
// CSvrTrans is the message a management console and the agent exchange: a
// CUniTrans with this protocol's per-type field limits, a named accessor for
// every field, the title table used when fields are dumped to the log, the
// transport's failure report, and the reply operations. Op codes, item codes,
// limits and the binary-field layout are a wire contract with the consoles.
//
// Rules callers rely on:
//  - A field the message did not carry reads as an empty text (never null), 0,
//    or an empty list.
//  - Binary fields ride in UINT_ARRAY items whose element 0 is a byte count.
//    The agent writes the count little-endian and the bytes in order; a peer
//    writes the count big-endian and every group of four bytes reversed, and
//    that is how they are read. GetBinaryX hands out a buffer the caller owns
//    and the count word as stored (little-endian reading): the caller reverses
//    its bytes before use. An absent field reads as count 0 and a buffer of 0
//    bytes; a count past the bytes the item really carries (or negative) is
//    refused: count 0 and no buffer. CarriedX gives the bytes an item really
//    carries, for checks against a console's own lengths.
//  - theTitles is built before main and only read afterwards.
#pragma once

#include "transport/UniversalTransport.h"

#include <memory>

// Op codes of console requests and agent replies; 1, 10, 12, 13 and 14 have no name.
enum ServerOpCodes {
    SVR_OPCODE_MIN = 1,
    MSG_EVENTS_DATA = 2,
    MSG_GET_COMPUTER = 3,
    MSG_GET_NT_ACCOUNTS = 4,
    MSG_GET_NT_GLOBAL_GROUPS = 5,
    MSG_GET_NT_LOCAL_GROUPS = 6,
    MSG_GET_NT_POLICY = 7,
    MSG_GET_NT_USER_RIGHTS = 8,
    MSG_HOST_INIT = 9,
    MSG_MACHINE_DATA = 11,
    MSG_RUN_SCRIPT = 15,
    MSG_SEND_SCRIPT = 16,
    MSG_SVR_ERROR = 17,
    MSG_SVR_INFO = 18,
    MSG_ADD_EVENT = 19,
    MSG_EVENT_LOG_INFO = 20,
    MSG_GET_EVENT = 21,
    MSG_GET_SVR_TYPE = 22,
    MSG_CLOSE_CONNECTION = 23,
    MSG_SVR_CHALLENGE = 24,
    MSG_SVR_RESPONSE = 25,
    MSG_SVR_BROWSER = 26,
    MSG_SVR_FIND_FILE = 27,
    MSG_MACHINE_DATA_SET_TIME = 28,
    MSG_CONNEX_DATA = 29,
    MSG_KEEP_ALIVE = 30,
    MSG_HOST_INFO = 31,
    MSG_SET_TRACE = 32,
    MSG_PING = 33,
    MSG_DROP_CONNEX = 34,
    MSG_REG_EX = 35,
    MSG_CHECK_DOMAIN_MEMBER = 36,
    MSG_PROXY_CONNECT = 37,
    MSG_START_TLS = 38,
    SVR_OPCODE_MAX = 38,
};

// Field item codes, counted from 0 within each data type; each *_MAX is the
// type's limit (codes at or above it are refused on receipt).
enum ServerItemCodes {
    SVR_IC_STRING_ADDRESS = 0,
    SVR_IC_STRING_CATEGORY = 1,
    SVR_IC_STRING_COMPUTER = 2,
    SVR_IC_STRING_EVENT_LOG = 3,
    SVR_IC_STRING_TEXT = 4,
    SVR_IC_STRING_USERNAME = 5,
    SVR_IC_STRING_SVRTITLE = 6,
    SVR_IC_STRING_ERROR = 7,
    SVR_IC_STRING_DOS_FILE_ERRORS = 8,
    SVR_IC_STRING_DOS_FILE_INPUT = 9,
    SVR_IC_STRING_DOS_FILE_OUTPUT = 10,
    SVR_IC_STRING_SCRIPT_FILE_ERRORS = 11,
    SVR_IC_STRING_SCRIPT_FILE_INPUT = 12,
    SVR_IC_STRING_SCRIPT_FILE_OUTPUT = 13,
    SVR_IC_STRING_LOCALTIME = 14,
    SVR_IC_STRING_SYSTEMTIME = 15,
    SVR_IC_STRING_TIMEZONE = 16,
    SVR_IC_STRING_TITLE = 17,
    SVR_IC_STRING_AUTHSVR = 18,
    SVR_IC_STRING_SIGNATURE = 19,
    SVR_IC_STRING_ACTION = 20,
    SVR_IC_STRING_SOURCE = 21,
    SVR_IC_STRING_MAX = 22,

    SVR_IC_UINT_BINARY_DATA_SIZE = 0,
    SVR_IC_UINT_BUFFER_TYPE = 1,
    SVR_IC_UINT_CONNECTION = 2,
    SVR_IC_UINT_COUNT1 = 3,
    SVR_IC_UINT_COUNT2 = 4,
    SVR_IC_UINT_COUNT3 = 5,
    SVR_IC_UINT_ENTRIES_READ = 6,
    SVR_IC_UINT_MESSAGE = 7,
    SVR_IC_UINT_MILLITM = 8,
    SVR_IC_UINT_MORE_DATA = 9,
    SVR_IC_UINT_NUM_PROCESSORS = 10,
    SVR_IC_UINT_PORT = 11,
    SVR_IC_UINT_RESUME_HANDLE = 12,
    SVR_IC_UINT_STATUS = 13,
    SVR_IC_UINT_TIME = 14,
    SVR_IC_UINT_TOTAL_ENTRIES = 15,
    SVR_IC_UINT_WINDOW = 16,
    SVR_IC_UINT_TYPE = 17,
    SVR_IC_UINT_REPLY_SENDER = 18,
    SVR_IC_UINT_INSTANCE = 19,
    SVR_IC_UINT_DOMAIN_ID = 20,
    SVR_IC_UINT_OFFSET = 21,
    SVR_IC_UINT_LENGTH = 22,
    SVR_IC_UINT_MAX = 23,

    SVR_IC_BOOL_UNUSED = 0,
    SVR_IC_BOOL_USE_DOMAIN = 1,
    SVR_IC_BOOL_TO_PROXY = 2,
    SVR_IC_BOOL_MAX = 3,

    SVR_IC_BINARY_DATA = 0,
    SVR_IC_BINARY_DATA_MAX = 1,

    SVR_IC_STRING_ARRAY_COMMENTS = 0,
    SVR_IC_STRING_ARRAY_DOS_ERRORS = 1,
    SVR_IC_STRING_ARRAY_DOS_INPUT = 2,
    SVR_IC_STRING_ARRAY_DOS_OUTPUT = 3,
    SVR_IC_STRING_ARRAY_DRIVE_NAMES = 4,
    SVR_IC_STRING_ARRAY_DRIVE_TYPES = 5,
    SVR_IC_STRING_ARRAY_MEMBERS = 6,
    SVR_IC_STRING_ARRAY_NAMES = 7,
    SVR_IC_STRING_ARRAY_SCRIPT_ERRORS = 8,
    SVR_IC_STRING_ARRAY_SCRIPT_INPUT = 9,
    SVR_IC_STRING_ARRAY_SCRIPT_OUTPUT = 10,
    SVR_IC_STRING_ARRAY_SYSTEM_INFO = 11,
    SVR_IC_STRING_ARRAY_SEARCH_INFO = 12,
    SVR_IC_STRING_ARRAY_FINGERPRINTS = 13,
    SVR_IC_STRING_ARRAY_SUBJECT_NAMES = 14,
    SVR_IC_STRING_ARRAY_MAX = 15,

    // Codes 5 to 8 are binary fields.
    SVR_IC_UINT_ARRAY_DRIVE_FREE = 0,
    SVR_IC_UINT_ARRAY_DRIVE_SIZE = 1,
    SVR_IC_UINT_ARRAY_IDENTIFIERS = 2,
    SVR_IC_UINT_ARRAY_TYPES = 3,
    SVR_IC_UINT_ARRAY_DRIVE_USED = 4,
    SVR_IC_BINARY_CHALLENGE = 5,
    SVR_IC_BINARY_KEY = 6,
    SVR_IC_BINARY_RESPONSE = 7,
    SVR_IC_BINARY_SECTION = 8,
    SVR_IC_UINT_ARRAY_MAX = 9,
};

// Index order of the 9-element date and time array (UINT_ARRAY Types).
enum DataFields {
    TRANS_DATE_YEAR = 0,
    TRANS_DATE_MONTH = 1,
    TRANS_DATE_DAY = 2,
    TRANS_DATE_HOUR = 3,
    TRANS_DATE_MINUTE = 4,
    TRANS_DATE_SECOND = 5,
    TRANS_DATE_MILLISECONDS = 6,
    TRANS_ZONE_MINUTES_WEST = 7,
    TRANS_ZONE_DSTTIME = 8,
    TRANS_DATE_MAX = 9,
};

// Event logs and event types of the event-log ops, which this agent does not serve.
enum Logs {
    EVENT_LOG_APPLICATION = 1,
    EVENT_LOG_SECURITY = 2,
    EVENT_LOG_SYSTEM = 4,
};

enum Types {
    EVENT_TYPE_INFORMATION = 1,
    EVENT_TYPE_WARNING = 2,
    EVENT_TYPE_ERROR = 4,
    EVENT_TYPE_AUDIT_SUCCESS = 8,
    EVENT_TYPE_AUDIT_FAILURE = 16,
};

// The title of a key that no table knows.
inline constexpr char szUnknownTitle[] = "<unknown>";

// Display titles of the console-to-agent fields, by key (data type << 16 | item code).
class CSvrTransTitles {
public:
    CSvrTransTitles();
    ~CSvrTransTitles() = default;
    CSvrTransTitles(const CSvrTransTitles &) = delete;
    CSvrTransTitles &operator=(const CSvrTransTitles &) = delete;

    // The title of the first entry with this key, or "<unknown>".
    const char *GetTitle(unsigned nKey) const;
    const char *GetTitle(unsigned nDataType, unsigned nItemCode) const;

private:
    unsigned m_nTitleMax = 0;
    unsigned m_anTitles[256] = {};
    std::unique_ptr<char[]> m_szTitles[256];
};

extern const CSvrTransTitles theTitles;

// Binary fields, laid out the same way in both protocols (see the rules above).
// AddBinaryField writes the count little-endian and the bytes in order, zero
// filled to a multiple of 4; a negative count, or no data, writes an empty field.
void AddBinaryField(CUniTrans &msg, unsigned nCode, const unsigned char *pData, int nBytes);
// Reads the field of this UINT_ARRAY code in the peer's form. nCount receives
// the count as the peer meant it (big-endian), or 0; the buffer holds 4 bytes
// per element of the item, the data groups byte-reversed, the rest zero. An
// absent field gives count 0 and a buffer of 0 bytes; a count past the carried
// bytes gives count 0 and no buffer.
std::unique_ptr<unsigned char[]> ReadBinaryField(const CUniTrans &msg, unsigned nCode,
                                                 unsigned &nCount);
// Data bytes that the received field of this code carries after its count word.
unsigned BinaryFieldCarried(const CUniTrans &msg, unsigned nCode);
// Bytes nFrom to nFrom + nCount of those into pDest, as far as the field carries them.
void CopyBinaryFieldBytes(const CUniTrans &msg, unsigned nCode, size_t nFrom, unsigned char *pDest, size_t nCount);

#include "transport/FieldAccessors.h"

class CSvrTrans : public CUniTrans {
public:
    CSvrTrans();
    ~CSvrTrans() = default;

    TRANS_STRING_FIELD(Address, SVR_IC_STRING_ADDRESS)
    TRANS_STRING_FIELD(Category, SVR_IC_STRING_CATEGORY)
    TRANS_STRING_FIELD(Computer, SVR_IC_STRING_COMPUTER)
    TRANS_STRING_FIELD(EventLog, SVR_IC_STRING_EVENT_LOG)
    TRANS_STRING_FIELD(Text, SVR_IC_STRING_TEXT)
    TRANS_STRING_FIELD(Username, SVR_IC_STRING_USERNAME)
    TRANS_STRING_FIELD(SvrTitle, SVR_IC_STRING_SVRTITLE)
    TRANS_STRING_FIELD(Error, SVR_IC_STRING_ERROR)
    TRANS_STRING_FIELD(DosFileErrors, SVR_IC_STRING_DOS_FILE_ERRORS)
    TRANS_STRING_FIELD(DosFileInput, SVR_IC_STRING_DOS_FILE_INPUT)
    TRANS_STRING_FIELD(DosFileOutput, SVR_IC_STRING_DOS_FILE_OUTPUT)
    TRANS_STRING_FIELD(ScriptFileErrors, SVR_IC_STRING_SCRIPT_FILE_ERRORS)
    TRANS_STRING_FIELD(ScriptFileInput, SVR_IC_STRING_SCRIPT_FILE_INPUT)
    TRANS_STRING_FIELD(ScriptFileOutput, SVR_IC_STRING_SCRIPT_FILE_OUTPUT)
    TRANS_STRING_FIELD(LocalTime, SVR_IC_STRING_LOCALTIME)
    TRANS_STRING_FIELD(SystemTime, SVR_IC_STRING_SYSTEMTIME)
    TRANS_STRING_FIELD(TimeZone, SVR_IC_STRING_TIMEZONE)
    TRANS_STRING_FIELD(Title, SVR_IC_STRING_TITLE)
    TRANS_STRING_FIELD(AuthSvr, SVR_IC_STRING_AUTHSVR)
    TRANS_STRING_FIELD(Signature, SVR_IC_STRING_SIGNATURE)
    TRANS_STRING_FIELD(Action, SVR_IC_STRING_ACTION)
    TRANS_STRING_FIELD(Source, SVR_IC_STRING_SOURCE)

    TRANS_UINT_FIELD(BinaryDataSize, SVR_IC_UINT_BINARY_DATA_SIZE)
    TRANS_UINT_FIELD(BufferType, SVR_IC_UINT_BUFFER_TYPE)
    TRANS_UINT_FIELD(Connection, SVR_IC_UINT_CONNECTION)
    TRANS_UINT_FIELD(Count1, SVR_IC_UINT_COUNT1)
    TRANS_UINT_FIELD(Count2, SVR_IC_UINT_COUNT2)
    TRANS_UINT_FIELD(Count3, SVR_IC_UINT_COUNT3)
    TRANS_UINT_FIELD(EntriesRead, SVR_IC_UINT_ENTRIES_READ)
    TRANS_UINT_FIELD(Message, SVR_IC_UINT_MESSAGE)
    TRANS_UINT_FIELD(Millitm, SVR_IC_UINT_MILLITM)
    TRANS_UINT_FIELD(MoreData, SVR_IC_UINT_MORE_DATA)
    TRANS_UINT_FIELD(NumProcessors, SVR_IC_UINT_NUM_PROCESSORS)
    TRANS_UINT_FIELD(Port, SVR_IC_UINT_PORT)
    TRANS_UINT_FIELD(ResumeHandle, SVR_IC_UINT_RESUME_HANDLE)
    TRANS_UINT_FIELD(Status, SVR_IC_UINT_STATUS)
    TRANS_UINT_FIELD(Time, SVR_IC_UINT_TIME)
    TRANS_UINT_FIELD(TotalEntries, SVR_IC_UINT_TOTAL_ENTRIES)
    TRANS_UINT_FIELD(Window, SVR_IC_UINT_WINDOW)
    TRANS_UINT_FIELD(Type, SVR_IC_UINT_TYPE)
    TRANS_UINT_FIELD(ReplySender, SVR_IC_UINT_REPLY_SENDER)
    TRANS_UINT_FIELD(Instance, SVR_IC_UINT_INSTANCE)
    TRANS_UINT_FIELD(DomainID, SVR_IC_UINT_DOMAIN_ID)
    TRANS_UINT_FIELD(Offset, SVR_IC_UINT_OFFSET)
    TRANS_UINT_FIELD(Length, SVR_IC_UINT_LENGTH)

    void AddUseDomain(unsigned value) { AddBOOL(SVR_IC_BOOL_USE_DOMAIN, value); }
    unsigned BoolUseDomain() const { return GetBOOL(SVR_IC_BOOL_USE_DOMAIN); }

    TRANS_STRING_ARRAY_FIELD(Comments, SVR_IC_STRING_ARRAY_COMMENTS)
    TRANS_STRING_ARRAY_FIELD(DosErrors, SVR_IC_STRING_ARRAY_DOS_ERRORS)
    TRANS_STRING_ARRAY_FIELD(DosInput, SVR_IC_STRING_ARRAY_DOS_INPUT)
    TRANS_STRING_ARRAY_FIELD(DosOutput, SVR_IC_STRING_ARRAY_DOS_OUTPUT)
    TRANS_STRING_ARRAY_FIELD(DriveNames, SVR_IC_STRING_ARRAY_DRIVE_NAMES)
    TRANS_STRING_ARRAY_FIELD(DriveTypes, SVR_IC_STRING_ARRAY_DRIVE_TYPES)
    TRANS_STRING_ARRAY_FIELD(Members, SVR_IC_STRING_ARRAY_MEMBERS)
    TRANS_STRING_ARRAY_FIELD(Names, SVR_IC_STRING_ARRAY_NAMES)
    TRANS_STRING_ARRAY_FIELD(ScriptErrors, SVR_IC_STRING_ARRAY_SCRIPT_ERRORS)
    TRANS_STRING_ARRAY_FIELD(ScriptInput, SVR_IC_STRING_ARRAY_SCRIPT_INPUT)
    TRANS_STRING_ARRAY_FIELD(ScriptOutput, SVR_IC_STRING_ARRAY_SCRIPT_OUTPUT)
    TRANS_STRING_ARRAY_FIELD(SystemInfo, SVR_IC_STRING_ARRAY_SYSTEM_INFO)
    TRANS_STRING_ARRAY_FIELD(SearchInfo, SVR_IC_STRING_ARRAY_SEARCH_INFO)

    TRANS_UINT_ARRAY_FIELD(DriveFree, SVR_IC_UINT_ARRAY_DRIVE_FREE)
    TRANS_UINT_ARRAY_FIELD(DriveSize, SVR_IC_UINT_ARRAY_DRIVE_SIZE)
    TRANS_UINT_ARRAY_FIELD(Identifiers, SVR_IC_UINT_ARRAY_IDENTIFIERS)
    TRANS_UINT_ARRAY_FIELD(Types, SVR_IC_UINT_ARRAY_TYPES)
    TRANS_UINT_ARRAY_FIELD(DriveUsed, SVR_IC_UINT_ARRAY_DRIVE_USED)

    TRANS_BINARY_FIELD(Challenge, SVR_IC_BINARY_CHALLENGE)
    TRANS_BINARY_FIELD(Key, SVR_IC_BINARY_KEY)
    TRANS_BINARY_FIELD(Response, SVR_IC_BINARY_RESPONSE)
    TRANS_BINARY_FIELD(Section, SVR_IC_BINARY_SECTION)

    // Turns this message into the reply: drops every field (op code, flags and
    // level stay), adds Status and Error and sends it; a send failure is
    // reported by CommsError and not returned.
    void Reply(CUniConn &socket, unsigned bStatus, const CTransString &strError);
    // Reply with Status 1 and an empty Error text.
    void ReplyOK(CUniConn &socket);

    // A DT_BINARY item of code 0 with the raw bytes, then BinaryDataSize.
    void BinaryData(const unsigned char *pData, unsigned nSize);
    // The data of the last DT_BINARY item received; it lives in the message buffer.
    const unsigned char *BinaryData() const { return GetBinary(SVR_IC_BINARY_DATA); }

protected:
    void CommsError(const char *pFormat, ...) override __attribute__((format(printf, 2, 3)));
    const char *FieldTitle(unsigned nKey) override;
    const char *FieldTitle(unsigned nDataType, unsigned nFieldIndex) override;

private:
    void AddBinary(unsigned nCode, const unsigned char *pData, int nBytes);
    // The binary field of a code (GetBinaryX); nDataSize receives the count word as stored, and
    // callers reverse its bytes.
    std::unique_ptr<unsigned char[]> ReadBinary(unsigned nCode, int &nDataSize);
};

#undef TRANS_STRING_FIELD
#undef TRANS_UINT_FIELD
#undef TRANS_STRING_ARRAY_FIELD
#undef TRANS_UINT_ARRAY_FIELD
#undef TRANS_BINARY_FIELD

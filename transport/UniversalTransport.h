// CUniTrans: the universal message that both of the agent's protocols carry.
//
// One byte buffer holds the message exactly as it travels: a 16-byte header, then typed items back to
// back. Every number is unsigned 32-bit little-endian on the wire.
//
//   header  0 nSize     total length in bytes, header included, as it travels
//           4 nEncrypt  0 clear, 1 bytes inverted, 2 Blowfish under the per-message key,
//                       3 the same with the connection's extra key mixed in
//           8 nCompress flag word: 0x80000000 wide texts, 0x40000000 compression wanted,
//                       0x20000000 body is a '*Zip' block, 0x10000000 ignored; the low 28 bits are 0
//          12 nOpCode   op code
//   item    0 code, 4 data type, 8 flags (0), 12 data length (fill included), then the data, padded
//           with zero bytes to a multiple of 4.
//
// Building: construct (or Initialise, or Reset a received message), Add items, Send. Send pads,
// compresses, enciphers and writes the buffer in place (or queues a copy of it, on a connection that
// queues its output), so a message is rebuilt before it is sent again.
// An Add that would take the message past TRANS_MAX_MESSAGE_SIZE, or that cannot grow the buffer,
// marks the message as failed: Send then sends nothing and returns 0 rather than a partial message.
//
// Receiving: Receive reads one message (bounded in size and in time, see TransportLimits.h),
// deciphers and inflates it, then Analyse checks every item before it stores any value, so a message
// yields all its values or none. The Get operations read the values of the last analysis: absent
// numbers read 0, absent texts the empty text (never null), absent lists an empty list.
//
// A caller that gathers a peer's bytes itself (the server loop, without blocking) asks CheckExtent
// whether they hold a whole message yet, and hands a whole one to TakeMessage, which checks,
// deciphers, inflates and analyses it exactly as Receive does after its reads: there is one
// receive path. ReceiveFailure tells why the last Receive or TakeMessage failed; each failure is
// logged the same way whichever side gathered the bytes.
//
// Derived classes (one per protocol) set the per-type limits of item codes right after construction
// and supply the three virtual operations: the failure report of the transport and the field titles.
// Results are 1 for success and 0 for failure; nothing is thrown.
#pragma once

#include "common/TransString.h"
#include "transport/TransportLimits.h"
#include "transport/UniversalConnection.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class CBufReader;

// Why the last Receive (or TakeMessage) failed.
enum TransFailure {
    TRANS_FAIL_NONE = 0,   // it did not fail
    TRANS_FAIL_CLOSED,     // the peer closed the connection
    TRANS_FAIL_TIMED_OUT,  // the message was not complete within its time limit
    TRANS_FAIL_MALFORMED,  // the header, the '*Zip' block or the items do not make a valid message
    TRANS_FAIL_TOO_LARGE,  // larger than the receiver accepts, as it travelled or once inflated
    TRANS_FAIL_SOCKET,     // the connection failed (errno of the failed call in the log)
    TRANS_FAIL_NO_MEMORY,  // no room for the message
};

// What the bytes gathered so far from a peer say about the message they begin with.
struct MessageExtent {
    enum State { NEED_MORE, WHOLE, REFUSED };
    State eState;
    size_t nLength;         // the message's length once its header is there (else 0); with WHOLE the
                            // bytes after it begin the next message
    size_t nMissing;        // NEED_MORE: bytes still to gather before asking again (at least 1)
    TransFailure eFailure;  // REFUSED: TRANS_FAIL_MALFORMED or TRANS_FAIL_TOO_LARGE
};

// Encryption level of a message. TRANS_ENC_NONE_OK is a local request to send in clear; TRANS_ENC_MSK
// is the highest level that travels.
enum TransEncrypt {
    TRANS_ENC_NONE = 0,
    TRANS_ENC_BASIC = 1,
    TRANS_ENC_SECURE = 2,
    TRANS_ENC_SECURER = 3,
    TRANS_ENC_NONE_OK = 4,
    TRANS_ENC_MSK = 3
};

class CUniTrans
{
public:
    enum DataTypes { DT_BOOL = 0, DT_BINARY, DT_STRING, DT_STRING_ARRAY, DT_UINT, DT_UINT_ARRAY, DT_NONE };
    enum Defines { INITIAL_SIZE = 8000, STRETCH_SIZE = 8000 };

    // Wire layout shared with consoles and the Authorization Server.
    static constexpr size_t HEADER_SIZE = 16;
    static constexpr size_t ITEM_HEADER_SIZE = 16;
    static constexpr uint32_t FLAG_WCS = 0x80000000u;
    static constexpr uint32_t FLAG_CMP_USE = 0x40000000u;
    static constexpr uint32_t FLAG_CMP_MSG = 0x20000000u;
    static constexpr uint32_t FLAGS_MUST_BE_ZERO = 0x0FFFFFFFu;
    // Size of the value record kept by an analysis with dump.
    static constexpr unsigned VALUE_RECORD_MAX = 256;

    struct BufferHeader {
        uint32_t nSize;
        uint32_t nEncrypt;
        uint32_t nCompress;
        uint32_t nOpCode;
    };
    struct ItemHeader {
        uint32_t nItemCode;
        uint32_t eDataType;
        uint32_t nFlags;
        uint32_t nLength;
    };

    explicit CUniTrans(unsigned nOpCode);
    CUniTrans(const CUniTrans &) = delete;
    CUniTrans &operator=(const CUniTrans &) = delete;

    // Makes this message a copy of other and analyses the copy; 1 when the copy analysed cleanly.
    unsigned Clone(const CUniTrans &other);
    // A fresh message: inline buffer, header {0, level, no flags, op}, no items.
    void Initialise(unsigned nOpCode);
    // Drops the items; header op code, level and flags, the buffer and the last analysis stay.
    void Reset();

    void OpCode(int nOpCode);
    unsigned OpCode() const { return m_nOpCode; }
    unsigned OpCodeFromHeader() const;
    void Encrypt(unsigned nLevel);
    unsigned Encrypt() const { return m_nEncrypt; }
    void CmpUse(unsigned bFlag);
    unsigned CmpUse() const { return m_bCmpUse; }
    void WCS(unsigned bFlag);
    unsigned WCS() const { return m_bWCS; }
    unsigned CmpMsg() const { return m_bCmpMsg; }

    void AddBOOL(unsigned nCode, unsigned nValue);
    void AddUINT(unsigned nCode, unsigned nValue);
    // A null text adds the empty text.
    void AddString(unsigned nCode, const char *szText);
    void AddStringArray(unsigned nCode, const CTransStringArray &list);
    void AddUINTArray(unsigned nCode, const CTransUINTArray &list);
    // Appends a UINT_ARRAY item of nElements elements, all 0, and returns its data for the caller to
    // fill (each element little-endian) before the next Add; null, with the message failed, when it
    // cannot be added.
    unsigned char *AddUINTArraySpace(unsigned nCode, size_t nElements);
    void AddBinaryData(unsigned nCode, const unsigned char *pData, unsigned nCount);
    // 1 once an Add could not be carried out; cleared by Initialise and Reset.
    unsigned BuildFailed() const { return m_bBuildFailed; }

    unsigned GetBOOL(unsigned nCode) const;
    unsigned GetUINT(unsigned nCode) const;
    const char *GetString(unsigned nCode) const;
    const CTransStringArray &GetStringArray(unsigned nCode) const;
    const CTransUINTArray &GetUINTArray(unsigned nCode) const;
    // The data of the last DT_BINARY item analysed (whatever the code), inside the buffer; null when
    // there was none. Valid until the buffer changes.
    const unsigned char *GetBinary(unsigned nCode) const;
    unsigned GetStringArrayBase(unsigned nCode) const;

    // 1 when every byte of the message was written, or, on a connection that queues its output
    // (CUniConn::QueueOutput), when the message was queued. A queued message larger than the inline
    // buffer whose heap block is about its own size hands the block to the queue instead of being
    // copied: this object then keeps only the header as sent. A message built inside a much larger
    // block (a short reply in the block of a large request) is copied, so the queue holds about the
    // message's own bytes.
    unsigned Send(CUniConn &conn, CTransString &strError);
    unsigned Send(CUniConn &conn);
    // For the server loop: writes what the socket takes now of conn's queued output, until about
    // nBudget bytes have gone, tracing each write as Send does. A write that fails is reported as
    // Send reports its own (CommsError) and breaks the connection (CUniConn::Break: what was queued
    // is dropped). Output past its limit (CUniConn::OutputTimeLeft, which counts only the time in
    // which the socket took no bytes) is first written as far as the socket takes it now, whatever
    // the budget, and given up when it is still late then, as Send gives up a message (GiveUpSending),
    // reported with ETIMEDOUT: bytes that only went into this side's send buffer do not make it
    // less late, bytes the peer's end took meanwhile do. 1 unless it failed or was given up.
    unsigned SendQueued(CUniConn &conn, size_t nBudget);
    // For the server loop, once conn's queue is empty but bytes it wrote may not have been taken by
    // the peer's end yet (CUniConn::OutputInSockets): looks at what the peer took when the last look
    // is older than lookSpacing or the limit seems reached, and gives the connection up when the
    // peer's end has taken none of them for the time limit (GiveUpSending), reported as SendQueued
    // reports a late queue, with ETIMEDOUT and the bytes left untaken. 1 unless given up.
    unsigned WatchUntaken(CUniConn &conn, WaitClock::duration lookSpacing);
    // 1 when a valid message of at most nMaxSize bytes (never more than TRANS_MAX_MESSAGE_SIZE, also
    // once inflated) was received and analysed. A smaller nMaxSize suits peers not yet authenticated.
    unsigned Receive(CUniConn &conn, CTransString &strError, size_t nMaxSize = TRANS_MAX_MESSAGE_SIZE);
    unsigned Receive(CUniConn &conn, size_t nMaxSize = TRANS_MAX_MESSAGE_SIZE);

    // The header check of Receive on the nHave bytes gathered from a peer so far (the first of them
    // begins a message): more are needed, a whole message is there, or the header is refused (as
    // malformed, or as larger than nMaxSize).
    static MessageExtent CheckExtent(const unsigned char *pBytes, size_t nHave,
                                     size_t nMaxSize = TRANS_MAX_MESSAGE_SIZE);
    // Takes the message that begins at pBytes, when CheckExtent calls the nBytes gathered WHOLE (only
    // the message's own bytes are read; the caller keeps the rest), and treats it as Receive treats
    // the bytes it read: 1 when it is valid and analysed. Bytes that CheckExtent refuses, or that do
    // not yet hold a whole message, fail here as a message Receive drops: logged with nBytes dropped.
    unsigned TakeMessage(const CUniConn &conn, const unsigned char *pBytes, size_t nBytes,
                         size_t nMaxSize = TRANS_MAX_MESSAGE_SIZE);
    // The same for a message that begins the caller's storage of nAllocated bytes, nBytes of them
    // gathered: the message takes the storage over instead of copying the message out of it, when
    // the message is whole and the storage has the room deciphering needs (else it copies).
    unsigned TakeMessage(const CUniConn &conn, std::unique_ptr<unsigned char[]> pStorage, size_t nAllocated,
                         size_t nBytes, size_t nMaxSize = TRANS_MAX_MESSAGE_SIZE);
    // For a caller that gathers the bytes itself: logs a failure of the gathering as Receive logs its
    // own (closed: a trace line; timed out: nCount bytes missing; a socket error: nCount bytes asked
    // for; malformed or too large: nCount bytes dropped; no memory: nCount bytes wanted), records it
    // for ReceiveFailure and returns 0.
    unsigned GatherFailed(const CUniConn &conn, TransFailure eFailure, size_t nCount);
    // Why the last Receive or TakeMessage failed; TRANS_FAIL_NONE after one that succeeded.
    TransFailure ReceiveFailure() const { return m_eReceiveFailure; }
    // Send, then Receive the reply into this same object.
    unsigned SendReceive(CUniConn &conn, CTransString &strError);
    // The hook Send consults first: always 1.
    unsigned CheckConnection(CUniConn &conn, CTransString &strError);

    // Checks the buffer and fills the value tables; with bDump also records every value as text.
    // pConn (may be null) only names the socket in the failure report.
    unsigned Analyse(unsigned bDump, const CUniConn *pConn);
    // One aligned "title ...: value" line per field of the message, for the log.
    void AnalyseFields(CTransStringArray &lines);

    size_t Used() const { return m_nUsed; }
    const unsigned char *BufferAddress() const { return m_pBuffer; }
    unsigned SizeSend() const { return m_nSizeSend; }
    unsigned SizeSendCmp() const { return m_nSizeSendCmp; }
    unsigned SizeRecv() const { return m_nSizeRecv; }
    unsigned SizeRecvCmp() const { return m_nSizeRecvCmp; }

protected:
    // Not virtual: messages are plain objects of their derived class, never deleted through a base
    // pointer (the protected destructor makes sure of it).
    ~CUniTrans();

    void BOOLMax(unsigned n) { m_nBOOLMax = n; }
    void StringMax(unsigned n) { m_nStringMax = n; }
    void StringArrayMax(unsigned n) { m_nStringArrayMax = n; }
    void UINTMax(unsigned n) { m_nUINTMax = n; }
    void UINTArrayMax(unsigned n) { m_nUINTArrayMax = n; }

    // The transport's report of a failed socket operation (printf-style).
    virtual void CommsError(const char *pFormat, ...) __attribute__((format(printf, 2, 3))) = 0;
    // Display title of a field; nKey = (data type << 16) | item code.
    virtual const char *FieldTitle(unsigned nKey) = 0;
    virtual const char *FieldTitle(unsigned nDataType, unsigned nItemCode) = 0;

private:
    // Offsets of the header words.
    static constexpr size_t HDR_SIZE = 0;
    static constexpr size_t HDR_ENCRYPT = 4;
    static constexpr size_t HDR_COMPRESS = 8;
    static constexpr size_t HDR_OPCODE = 12;

    // Appends an item header for nCount data bytes plus fill and returns the zeroed data, or null
    // (and marks the message failed) when the message would pass nLimit or the buffer cannot grow.
    unsigned char *AddDataBlock(unsigned nCode, unsigned nType, size_t nCount, size_t nLimit);
    unsigned StretchBuffer(size_t nSize);
    void UseInlineBuffer();

    uint32_t HeaderWord(size_t nOffset) const;
    void SetHeaderWord(size_t nOffset, uint32_t nValue);
    BufferHeader Header() const;

    static BufferHeader DecodeHeader(const unsigned char *pBytes);

    // The ways a receive can fail, each with its reason and its log lines (ReceiveFailed).
    enum ReceiveStep {
        RS_PEEK_CLOSED,       // the peer closed before a header
        RS_PEEK_FAILED,       // looking at the header failed
        RS_HEADER_SHORT,      // fewer than 16 bytes came, twice
        RS_HEADER_MALFORMED,  // the header is refused and the message dropped
        RS_HEADER_TOO_LARGE,  // the same for a message larger than the receiver accepts
        RS_NO_MEMORY,         // no room for the message or its inflated body
        RS_BODY_CLOSED,       // the peer closed during the body
        RS_BODY_LATE,         // the body was not complete within the time limit
        RS_BODY_FAILED,       // reading the body failed
        RS_BLOCK_MALFORMED,   // the '*Zip' block does not inflate
        RS_BLOCK_TOO_LARGE,   // the '*Zip' block inflates past the receiver's limit
        RS_ITEMS_MALFORMED,   // the analysis refused the items (it reports them itself)
    };
    unsigned ReceiveFailed(const CUniConn &conn, ReceiveStep eStep, size_t nCount);

    unsigned WriteMessage(CUniConn &conn);
    unsigned QueueMessage(CUniConn &conn);
    unsigned ReportUnsendable(const CUniConn &conn);
    unsigned PeekHeader(CUniConn &conn, WaitClock::time_point deadline);
    unsigned Drain(CUniConn &conn, WaitClock::time_point deadline, size_t nByteBound, ReceiveStep eStep);
    unsigned RoomForMessage(const CUniConn &conn, size_t nSize);
    unsigned ReadBody(CUniConn &conn, size_t nSize, WaitClock::time_point deadline);
    // Everything Receive does once the whole message is in the buffer: decipher, inflate, analyse.
    unsigned TakeReceived(const CUniConn &conn, size_t nMaxSize);
    void Decipher(const CUniConn &conn, const BufferHeader &header);
    unsigned Inflate(const CUniConn &conn, size_t nMaxSize);

    void PrepareTables();
    unsigned WalkItems(int nPass, unsigned bDump, COwnStringArray &problems, unsigned &nFieldsRead);
    void StoreItem(const ItemHeader &item, CBufReader &data, size_t nDataOffset, unsigned bDump);
    void ReportAnalysisFailure(const COwnStringArray &problems, unsigned nFieldsRead, const CUniConn *pConn);
    // Item codes below it are valid for the type; DT_BINARY and DT_NONE take every 32-bit code.
    uint64_t CodeLimit(unsigned nType) const;

    void AddValue(unsigned nType, unsigned nCode, const char *pFormat, ...) __attribute__((format(printf, 4, 5)));
    void ClearValues();

    unsigned char *m_pBuffer;  // m_szBuffer or m_pHeapBuffer
    size_t m_nAllocated;
    size_t m_nUsed;
    unsigned m_nOpCode = 0;
    unsigned m_nEncrypt = 0;
    unsigned m_bWCS = 0;
    unsigned m_bCmpMsg = 0;
    unsigned m_bCmpUse = 0;
    unsigned m_nBOOLMax = 0;
    unsigned m_nStringMax = 0;
    unsigned m_nStringArrayMax = 0;
    unsigned m_nUINTMax = 0;
    unsigned m_nUINTArrayMax = 0;
    unsigned m_nValueMax = 0;
    unsigned m_anValues[VALUE_RECORD_MAX] = {};
    std::string m_szValues[VALUE_RECORD_MAX];
    unsigned m_nSizeSend = 0;
    unsigned m_nSizeSendCmp = 0;
    unsigned m_nSizeRecv = 0;
    unsigned m_nSizeRecvCmp = 0;
    std::vector<unsigned> m_pBOOLArray;
    std::vector<unsigned> m_pUINTArray;
    CTransStringArray m_aStringArray;
    std::unique_ptr<CTransStringArray[]> m_paStringArray;
    unsigned m_nStringArrayLists = 0;  // lists in m_paStringArray
    std::vector<unsigned> m_pStringArrayBase;
    std::unique_ptr<CTransUINTArray[]> m_paUINTArray;
    unsigned m_nUINTArrayLists = 0;  // lists in m_paUINTArray
    const unsigned char *m_pBinaryData = nullptr;
    unsigned m_bBuildFailed = 0;
    TransFailure m_eReceiveFailure = TRANS_FAIL_NONE;
    std::unique_ptr<unsigned char[]> m_pHeapBuffer;
    unsigned char m_szBuffer[INITIAL_SIZE] = {};
};

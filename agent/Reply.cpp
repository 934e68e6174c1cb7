/*
 * Builds the start of every reply from its request and cleans peer texts; StartReply sets the
 * encryption before Initialise, then the compression, then EchoRouting's four values.
 */
#include "agent/Reply.h"

#include "agent/Session.h"
#include "transport/ServerTransport.h"

void EchoRouting(CSvrTrans &reply, const CSvrTrans &request)
{
    reply.AddWindow(request.UIntWindow());
    reply.AddMessage(request.UIntMessage());
    reply.AddConnection(request.UIntConnection());
    reply.AddInstance(request.UIntInstance());
}

void StartReply(CSvrTrans &reply, const CSvrTrans &request, unsigned nOpCode, bool bKeepCompression)
{
    reply.Encrypt(request.Encrypt());
    reply.Initialise(nOpCode);
    reply.CmpUse(bKeepCompression ? request.CmpUse() : 0);
    EchoRouting(reply, request);
}

void CopyPeerText(char *pDest, size_t nDestSize, const char *szText)
{
    if (!pDest || nDestSize == 0)
        return;
    // The limit is the smaller of the buffer and PEER_TEXT_SIZE: a 20-byte buffer keeps 19
    // characters, a 2000-byte one keeps 511.
    const size_t nMax = nDestSize - 1 < PEER_TEXT_SIZE - 1 ? nDestSize - 1 : PEER_TEXT_SIZE - 1;
    size_t n = 0;
    for (; szText && szText[n] && n < nMax; ++n) {
        const unsigned char c = static_cast<unsigned char>(szText[n]);
        // DEL and bytes below 0x20 become blanks; bytes of 0x80 and above are kept as they are.
        pDest[n] = (c < 0x20 || c == 0x7F || c == '^') ? ' ' : static_cast<char>(c);
    }
    pDest[n] = '\0';
}

CUniConn &CSession::ReplyConnection(ReplyRoute route, unsigned nReplySender)
{
    switch (route) {
    case ROUTE_FEEDBACK:
        return m_client.Connected() ? m_client : m_socket;
    case ROUTE_SENDER_CHOICE:
        return m_client.Connected() && nReplySender == 0 ? m_client : m_socket;
    case ROUTE_ACCEPTED:
        break;
    }
    // Reached for ROUTE_ACCEPTED and for any value outside the enum.
    return m_socket;
}

// What every request family shares when it answers a console: the reply routes, a fresh reply that
// the console can match to its request, and the cleaning of texts a console sent.
//
// Rules callers rely on:
//  - A route names the connection a reply goes out on (CSession::ReplyConnection resolves it):
//      ROUTE_FEEDBACK       the client feedback connection when it is connected, else the accepted one;
//      ROUTE_SENDER_CHOICE  the feedback connection when it is connected and the request's
//                           REPLY_SENDER is 0, else the accepted one;
//      ROUTE_ACCEPTED       always the accepted connection (on which the request came).
//  - StartReply makes a fresh message with the given op code, the request's encryption level and
//    (unless told otherwise) its compression wish, and echoes WINDOW, MESSAGE, CONNECTION and
//    INSTANCE in that order, so the console can match the reply to its request.
//  - Peer texts: CopyPeerText and CPeerText turn '^' (the separator of session lines) and control
//    characters into blanks and cut the text to 511 characters. Every text a console sent is cleaned
//    this way before it is stored in a session or written to the log.
#pragma once

#include <cstddef>

class CSvrTrans;

enum ReplyRoute {
    ROUTE_FEEDBACK,
    ROUTE_SENDER_CHOICE,
    ROUTE_ACCEPTED,
};

// Longest peer text kept: 511 characters and the terminator.
constexpr size_t PEER_TEXT_SIZE = 512;

void StartReply(CSvrTrans &reply, const CSvrTrans &request, unsigned nOpCode, bool bKeepCompression = true);
// The four values a console matches a reply by, copied from the request.
void EchoRouting(CSvrTrans &reply, const CSvrTrans &request);

// Copies a peer text (null reads as empty) into pDest of nDestSize bytes (at least 1), cleaned and
// cut to the smaller of nDestSize - 1 and 511 characters.
void CopyPeerText(char *pDest, size_t nDestSize, const char *szText);
template <size_t N> void CopyPeerText(char (&szDest)[N], const char *szText)
{
    CopyPeerText(szDest, N, szText);
}

// A cleaned copy of a peer text for one log line.
class CPeerText
{
public:
    explicit CPeerText(const char *szText) { CopyPeerText(m_szText, szText); }
    const char *c_str() const { return m_szText; }

private:
    char m_szText[PEER_TEXT_SIZE];
};

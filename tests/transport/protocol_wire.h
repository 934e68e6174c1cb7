// Messages as a peer puts them on the wire, byte by byte, and a socket pair to
// hand them to a message object, so tests check the agent against the peer's
// form rather than against its own writer.
#pragma once

#include "transport/UniversalConnection.h"
#include "transport/UniversalTransport.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

using Bytes = std::vector<unsigned char>;

inline void PutLE(Bytes &out, uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<unsigned char>(value >> (8 * i)));
}

inline uint32_t GetLE(const unsigned char *p)
{
    return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// One item: header (nLength = the data's size) and the data as given.
inline Bytes Item(uint32_t code, uint32_t type, const Bytes &data)
{
    Bytes out;
    PutLE(out, code);
    PutLE(out, type);
    PutLE(out, 0);
    PutLE(out, static_cast<uint32_t>(data.size()));
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

// A whole message in clear (level 0, no flags) with the items back to back.
inline Bytes Message(uint32_t op, const std::vector<Bytes> &items)
{
    Bytes body;
    for (const Bytes &item : items)
        body.insert(body.end(), item.begin(), item.end());
    Bytes out;
    PutLE(out, static_cast<uint32_t>(16 + body.size()));
    PutLE(out, 0);
    PutLE(out, 0);
    PutLE(out, op);
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

// The items a message object has built so far, as raw bytes after the header.
inline Bytes BuiltItems(const CUniTrans &msg)
{
    return Bytes(msg.BufferAddress() + 16, msg.BufferAddress() + msg.Used());
}

// Two connected stream sockets: agent() is the message object's end, peer()
// the console's or server's. Both close with the pair.
class SocketPair {
public:
    SocketPair()
    {
        int fds[2] = {-1, -1};
        EXPECT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
        m_agent = fds[0];
        m_peer = fds[1];
    }
    ~SocketPair()
    {
        ClosePeer();
        if (m_agent >= 0)
            close(m_agent);
    }
    SocketPair(const SocketPair &) = delete;
    SocketPair &operator=(const SocketPair &) = delete;

    int agent() const { return m_agent; }
    int peer() const { return m_peer; }
    void ClosePeer()
    {
        if (m_peer >= 0)
            close(m_peer);
        m_peer = -1;
    }
    void WritePeer(const Bytes &wire)
    {
        ASSERT_EQ(static_cast<ssize_t>(wire.size()), write(m_peer, wire.data(), wire.size()));
    }

private:
    int m_agent = -1;
    int m_peer = -1;
};

// Hands the peer's bytes to msg as one received message; the Receive result.
inline unsigned ReceiveWire(CUniTrans &msg, const Bytes &wire)
{
    SocketPair pair;
    pair.WritePeer(wire);
    CUniConn conn(pair.agent());
    return msg.Receive(conn);
}

// A well-formed item of each data type with a code, and the limit a message
// class sets for the type: codes below it are received, the limit itself is
// refused.
struct TypeLimit {
    unsigned type;
    unsigned limit;
    Bytes data;
};

template <class Msg>
void CheckCodeLimits(const std::vector<TypeLimit> &limits)
{
    for (const TypeLimit &t : limits) {
        SCOPED_TRACE("type " + std::to_string(t.type));
        Msg below;
        EXPECT_EQ(1u, ReceiveWire(below, Message(1, {Item(t.limit - 1, t.type, t.data)})));
        Msg at;
        EXPECT_EQ(0u, ReceiveWire(at, Message(1, {Item(t.limit, t.type, t.data)})));
    }
}

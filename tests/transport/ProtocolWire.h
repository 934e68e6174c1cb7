// Helpers of the protocol message tests, over the transport's test kit: the
// items a message object has built, and the per-type code limits.
#pragma once

#include "TransportTestKit.h"

#include <string>
#include <vector>

// The items a message object has built so far, as raw bytes after the header.
inline Bytes BuiltItems(const CUniTrans &msg)
{
    return Bytes(msg.BufferAddress() + 16, msg.BufferAddress() + msg.Used());
}

// A well-formed item of each data type, and the limit a message class sets for
// the type: codes below it are received, the limit itself is refused.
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
        EXPECT_EQ(1u, ReceiveWire(below, CWire().Item(t.limit - 1, t.type, t.data).Message()).nResult);
        Msg at;
        EXPECT_EQ(0u, ReceiveWire(at, CWire().Item(t.limit, t.type, t.data).Message()).nResult);
    }
}

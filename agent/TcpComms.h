// CTcpComms: the agent's TCP listener.
//
// Slot 0 holds the listening socket and slots 1 to 64 one console connection each; a slot's number
// is the channel number of the server loop and the index of that channel's session. The listener
// filters consoles against the configured allowed hosts, waits for socket events over every slot at
// once, and accepts, rejects and closes connections.
//
// Rules callers rely on:
//  - Every socket it makes is non-blocking and close-on-exec, accepted ones included: the loop never
//    waits on one peer, and no child program inherits a console's socket. An accepted connection
//    queues its output (CUniConn::QueueOutput): replies never wait for the console to read them.
//  - Select waits once over the listener and every connected slot, for what the loop asked of each
//    slot with Want (reading, unless asked otherwise; a slot asked for nothing is left out of that
//    wait), and over the second socket a channel may name with WantFeedback (its client feedback
//    connection), up to the context's time-out. After it, Event(channel) and FeedbackEvent(channel)
//    hold bit 1 readable, bit 2 writable, bit 4 exception (urgent data, on a slot only: the feedback
//    connection is never read); an error or hang-up shows as readable and writable, so the read or
//    write that follows finds it. A signal that interrupts the
//    wait counts as a time-out. Any descriptor number works. What the loop asks holds for one wait.
//  - Accept gives a console the lowest free slot. A console outside the allowed-host list is closed at
//    once, before any byte is read. When the process is out of descriptors, Accept reports it and the
//    listener is left out of the waits for about a second, so the loop neither spins nor stops.
//  - CloseSession disconnects a connected slot and lowers the count; a free slot or a channel outside
//    0 to 64 is left alone, so closing twice closes once. The slot and the session of the channel
//    share one socket, which is closed exactly once whichever of them disconnects first. It also
//    forgets the events the last wait saw on the channel (its slot and its feedback socket): they
//    belong to the connection closed, never to a console accepted into the slot after it.
//  - ACCEPT_HOST texts are dotted IPv4 addresses of four decimal numbers (no octal, hexadecimal or
//    short forms); 0.0.0.0 and 255.255.255.255 are not addresses a console can have. When the
//    configuration names hosts of which none is valid, no console is accepted.
#pragma once

#include "common/TransString.h"
#include "platform/Readiness.h"
#include "transport/UniversalConnection.h"

#include <chrono>
#include <cstdint>

using PORT = uint16_t;         // a TCP port number
using TCPSessionHandle = int;  // a channel number: 0 the listener, 1 to 64 the consoles

constexpr int MAX_CLIENT_CONNECTIONS = 64;
constexpr int MAX_SOCKET_ARRAY = MAX_CLIENT_CONNECTIONS + 1;  // the listener's slot and the consoles'

enum CommsEventBits {
    COMMS_EVENT_READ = 1,
    COMMS_EVENT_WRITE = 2,
    COMMS_EVENT_EXCEPTION = 4,
};

enum CommsContextValues {
    HOSTNAME_LEN = 128,
};

// The parameter block of one wait.
struct CommsContext {
    int m_nTimeoutMs = 0;                // how long the wait may last; negative: no limit
    char m_szHost[HOSTNAME_LEN + 1] = {};  // host text the loop prints; the listener leaves it empty
};

class CTcpComms
{
public:
    CTcpComms();
    ~CTcpComms() = default;
    CTcpComms(const CTcpComms &) = delete;
    CTcpComms &operator=(const CTcpComms &) = delete;

    // Reads the port, local-bind and allowed-host settings, then creates, configures, binds and
    // listens: 1 when listening, else 0 (the reason printed).
    int CreateSocket();
    // One wait over every connected slot: 1 after events or a time-out, 0 when the wait failed.
    int Select(CommsContext &context);
    // What the loop wants of a client slot in the next wait (READY_READ, READY_WRITE, both, or
    // READY_NONE to leave it out); a slot that is not asked is watched for reading.
    void Want(int nChannel, unsigned nEvents);
    // A second socket of the channel to watch in the next wait (the feedback connection).
    void WantFeedback(int nChannel, int socket, unsigned nEvents);
    // Takes the waiting connection into the lowest free slot: 1, with the channel and the peer's
    // address text (szHost holds HOSTNAME_LEN + 1 bytes); 0 when refused or failed.
    int Accept(int &nChannel, char *szHost);
    // Takes the waiting connection and closes it at once. Always 1.
    int Reject();
    // Always 0 (callers ignore it).
    int CloseSession(int nChannel);

    unsigned ClientCount() const { return m_dwClientCount; }
    unsigned Event(int nChannel) const;
    unsigned FeedbackEvent(int nChannel) const;
    int EventCount() const { return m_dwEventCount; }
    PORT Port() const { return m_wPort; }
    unsigned LocalBind() const { return m_bLocalBind; }
    // The slot's connection; the caller keeps the channel within 0 to 64.
    CUniConn &Connection(int nChannel) { return m_aClientList[nChannel]; }
    // How long the listener stays out of the waits after running out of descriptors; 0 when it is in.
    int AcceptPausedForMs() const;

private:
    void ReadAcceptHosts();
    bool HostAllowed(uint32_t nAddress) const;
    // Accepts the waiting connection: the new socket or -1 (the pause set when descriptors ran out).
    int AcceptWaiting(uint32_t &nAddress);
    // Back to watching every slot for reading and no second socket.
    void ForgetWants();

    SOCKET m_socket = -1;
    PORT m_wPort = 0;
    unsigned m_bLocalBind = 0;
    CUniConn m_aClientList[MAX_SOCKET_ARRAY];
    unsigned m_dwEventList[MAX_SOCKET_ARRAY] = {};
    unsigned m_dwWantList[MAX_SOCKET_ARRAY] = {};
    int m_aFeedbackSocket[MAX_SOCKET_ARRAY] = {};  // -1: no second socket asked for
    unsigned m_dwFeedbackWant[MAX_SOCKET_ARRAY] = {};
    unsigned m_dwFeedbackEvent[MAX_SOCKET_ARRAY] = {};
    int m_dwIndexOrder[MAX_SOCKET_ARRAY] = {};  // slots of the last wait, in ascending order
    int m_nWatched = 0;                          // entries of m_dwIndexOrder
    unsigned m_dwClientCount = 0;
    int m_dwEventCount = 0;
    CTransUINTArray m_anAcceptHosts;  // allowed addresses, network byte order
    bool m_bHostsConfigured = false;  // ACCEPT_HOST named hosts, valid or not
    std::chrono::steady_clock::time_point m_acceptResume{};
    CReadySet m_ready;
};

// Sets one socket-level option with its traces: the current value, the new one, and the read-back or
// why it failed. SO_RCVTIMEO and SO_SNDTIMEO take nValue as whole seconds. A failure is only traced.
void SetSocketOption(int socket, int nOption, const char *szName, unsigned nValue);

// The options of a console's socket, accepted (bFeedback false) or the client feedback connection
// (bFeedback true, which also gets SO_REUSEADDR first). Consoles wait for each reply before the next
// request, so replies go out without Nagle's delay (TCP_NODELAY).
void ConfigureConsoleSocket(int socket, bool bFeedback);

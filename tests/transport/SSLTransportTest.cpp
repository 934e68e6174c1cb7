// Messages through SSL: MakeSSL runs the agent's side of the handshake on a console's socket, and
// from then on every byte goes through the SSL connection.
#include "TransportTestKit.h"

#include "crypto/SSL.h"
#include "crypto/SSLConnection.h"
#include "tests/support/BrokenPipeCounter.h"
#include "tests/support/TestCA.h"

#include <fcntl.h>
#include <sys/socket.h>

#include <atomic>
#include <thread>

namespace
{
std::unique_ptr<CTestCA> ca;
// Not ignored, as it once was here: counted, and no test may raise it.
std::unique_ptr<CBrokenPipeCounter> brokenPipes;

class SSLTransport : public TransportTest
{
protected:
    static void SetUpTestSuite()
    {
        brokenPipes = std::make_unique<CBrokenPipeCounter>();
        ca = CTestCA::Create();
        ASSERT_NE(ca, nullptr);
        CTransString strError;
        SSLCore().SetHandshakeTimeout(5);
        ASSERT_TRUE(SSLCore().Initialise(1) && SSLCore().SetCertificateFile(ca->agent.cert.c_str(), strError) &&
                    SSLCore().SetPrivateKeyFile(ca->agent.key.c_str(), strError) &&
                    SSLCore().AddCAFile(ca->caCert.c_str(), strError));
    }
    static void TearDownTestSuite()
    {
        SSLCore().Uninitialise();
        ca.reset();
        brokenPipes.reset();
    }
    void SetUp() override
    {
        TransportTest::SetUp();
        brokenPipes->Reset();
    }
    void TearDown() override
    {
        EXPECT_EQ(brokenPipes->Raised(), 0) << "SIGPIPE raised";
        TransportTest::TearDown();
    }
};

// A console's end: a client context with a whitelisted certificate.
std::unique_ptr<CSSLConnection> ConsoleHandshake(int fd, CSSL &client)
{
    CTransString strError;
    client.SetHandshakeTimeout(5);
    if (!client.Initialise(0) || !client.AddCAFile(ca->caCert.c_str(), strError) ||
        !client.SetCertificateFile(ca->clientWhitelisted.cert.c_str(), strError) ||
        !client.SetPrivateKeyFile(ca->clientWhitelisted.key.c_str(), strError))
        return nullptr;
    return client.NewConnection(fd, strError);
}

Bytes SSLReadAll(CSSLConnection &ssl, size_t nWanted)
{
    Bytes out(nWanted);
    size_t nDone = 0;
    while (nDone < nWanted) {
        const int n = ssl.Recv(out.data() + nDone, unsigned(nWanted - nDone), WaitClock::now() + std::chrono::seconds(5));
        if (n <= 0)
            break;
        nDone += size_t(n);
    }
    out.resize(nDone);
    return out;
}

TEST_F(SSLTransport, MessagesTravelThroughTheSSLConnection)
{
    SocketPair pair = LoopbackTcpPair();
    const int fdConsole = pair.a.Get();
    const Bytes request =
        CWire().Item(4, CUniTrans::DT_STRING, Bytes(40000, 'q')).Item(13, CUniTrans::DT_UINT, LE(1)).Message(38);
    Bytes reply;
    {
        CPeer console([&] {
            CSSL client;
            const std::unique_ptr<CSSLConnection> ssl = ConsoleHandshake(fdConsole, client);
            ASSERT_NE(ssl, nullptr);
            for (size_t nDone = 0; nDone < request.size();) {
                const int n = ssl->Send(request.data() + nDone, unsigned(request.size() - nDone),
                                        WaitClock::now() + std::chrono::seconds(5));
                ASSERT_GT(n, 0);
                nDone += size_t(n);
            }
            reply = SSLReadAll(*ssl, 40);  // an empty reply at level 2: header and an 8-byte padding item
        });

        CUniConn accepted(pair.b.Get());
        CUniConn slot(accepted);  // a copy made before SSL starts, as the listener keeps one
        CTransString strError;
        ASSERT_EQ(accepted.MakeSSL(strError), 1u) << (strError.Data() ? strError.Data() : "");
        EXPECT_EQ(accepted.IsSSL(), 1u);
        EXPECT_NE(accepted.GetSSL(), nullptr);

        // A record is deciphered whole: what a read leaves of it waits inside the SSL connection,
        // where a wait for the socket would not see it.
        EXPECT_EQ(accepted.Pending(), 0u);
        char header[16];
        ASSERT_EQ(accepted.Peek(header, sizeof header), 16);
        EXPECT_GT(accepted.Pending(), 16u);
        EXPECT_EQ(slot.Pending(), 0u) << "the copy in clear holds nothing";

        CTestTrans m;
        ASSERT_EQ(m.Receive(accepted), 1u);
        EXPECT_EQ(m.OpCode(), 38u);
        EXPECT_EQ(std::string(m.GetString(4)), std::string(40000, 'q'));
        m.Reset();
        EXPECT_EQ(m.Send(accepted), 1u);
        CUniConn copy(accepted);  // copies made after share the SSL connection
        EXPECT_EQ(copy.IsSSL(), 1u);
        accepted.Disconnect();
        EXPECT_EQ(accepted.IsSSL(), 0u);
        slot.Disconnect();  // the socket is already closed: nothing happens to whatever has its number
        pair.b.Release();
    }
    ASSERT_EQ(reply.size(), 40u);
    EXPECT_EQ(ToHex(Bytes(reply.begin(), reply.begin() + 16)), "28 00 00 00 02 00 00 00 00 00 00 00 26 00 00 00");
}

// Replies queued on a TLS connection go out whole and in order while the console reads slowly, however
// the library splits the writes and whatever it waits for in between.
TEST_F(SSLTransport, QueuedRepliesGoOutWholeAsTheConsoleReads)
{
    SocketPair pair = LoopbackTcpPair();
    const int nSmall = 16384;  // a small send buffer: the writes keep meeting a full socket
    ASSERT_EQ(setsockopt(pair.b.Get(), SOL_SOCKET, SO_SNDBUF, &nSmall, sizeof nSmall), 0);
    const int fdConsole = pair.a.Get();
    Bytes expected;
    Bytes received;
    {
        std::atomic<size_t> nExpected{0};
        CPeer console([&] {
            CSSL client;
            const std::unique_ptr<CSSLConnection> ssl = ConsoleHandshake(fdConsole, client);
            ASSERT_NE(ssl, nullptr);
            char chunk[16384];
            while (nExpected == 0 || received.size() < nExpected) {
                const int n = ssl->Recv(chunk, sizeof chunk, WaitClock::now() + std::chrono::seconds(5));
                if (n <= 0)
                    break;
                received.insert(received.end(), chunk, chunk + n);
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        });

        CUniConn accepted(pair.b.Get());
        CTransString strError;
        ASSERT_EQ(accepted.MakeSSL(strError), 1u) << (strError.Data() ? strError.Data() : "");
        accepted.QueueOutput();
        CTestTrans m[3];
        for (unsigned i = 0; i < 3; ++i) {
            m[i].Encrypt(TRANS_ENC_NONE_OK);
            m[i].Initialise(i + 1);
            const Bytes data(i == 0 ? 1 << 20 : 1000, uint8_t('a' + i));
            m[i].AddBinaryData(0, data.data(), unsigned(data.size()));
            // In clear the body travels as built; the header as sent stays with the message, whose
            // large block the queue took over.
            const Bytes built = m[i].Buffer();
            const Bytes body(built.begin() + CUniTrans::HEADER_SIZE, built.end());
            ASSERT_EQ(m[i].Send(accepted), 1u) << "queued without waiting for the console";
            ASSERT_EQ(m[i].Used(), i == 0 ? CUniTrans::HEADER_SIZE : CUniTrans::HEADER_SIZE + body.size());
            expected.insert(expected.end(), m[i].BufferAddress(), m[i].BufferAddress() + CUniTrans::HEADER_SIZE);
            expected.insert(expected.end(), body.begin(), body.end());
        }
        EXPECT_EQ(accepted.Unsent(), expected.size());
        nExpected = expected.size();
        CTestTrans sender;
        while (accepted.Unsent()) {
            WaitForQueuedOutput(accepted);
            ASSERT_EQ(sender.SendQueued(accepted, 64 * 1024), 1u);
        }
        EXPECT_TRUE(sender.m_errors.empty());
        accepted.Disconnect();
        pair.b.Release();
    }
    EXPECT_EQ(received.size(), expected.size());
    EXPECT_TRUE(received == expected);
}

TEST_F(SSLTransport, AFailedHandshakeLeavesTheConnectionInClear)
{
    SocketPair pair = LocalPair();
    const Bytes notTLS = CWire().Item(13, CUniTrans::DT_UINT, LE(1)).Message(30);
    WriteAll(pair.a.Get(), notTLS, true);
    CUniConn conn(pair.b.Get());
    CTransString strError;
    EXPECT_EQ(conn.MakeSSL(strError), 0u);
    EXPECT_EQ(conn.IsSSL(), 0u);
    EXPECT_EQ(conn.GetSSL(), nullptr);
    char c;
    EXPECT_GE(conn.Send(&c, 0), 0) << "the socket is still usable in clear";
}
// A peer that has gone is an error for the agent, never a signal: not on the plain socket, not
// through SSL, not during the handshake.
TEST_F(SSLTransport, APeerThatHasGoneRaisesNoSignal)
{
    const struct {
        const char *name;
        // Sets the connection up with a peer that is gone by the time the agent writes; returns
        // whether the agent's write (a reply, or the handshake's own) succeeded.
        bool (*agentWrites)(SocketPair &pair);
    } cases[] = {
        {"plain reply to a console that closed",
         [](SocketPair &pair) {
             pair.a.Close();
             CUniConn conn(pair.b.Get());
             CTestTrans reply(17);
             return reply.Send(conn) != 0;
         }},
        {"SSL reply to a console that closed",
         [](SocketPair &pair) {
             CUniConn conn(pair.b.Get());
             {
                 const int fdConsole = pair.a.Release();
                 CPeer console([fdConsole] {
                     CSSL client;
                     ConsoleHandshake(fdConsole, client);
                     close(fdConsole);
                 });
                 CTransString strError;
                 if (!conn.MakeSSL(strError))
                     ADD_FAILURE() << "handshake: " << (strError.Data() ? strError.Data() : "");
             }
             CTestTrans reply(17);
             return reply.Send(conn) != 0;
         }},
        {"SSL handshake with a console that hung up after its hello",
         [](SocketPair &pair) {
             // The console's hello is in the socket; the console is gone before the agent answers it.
             OpenSSLPtr<SSL_CTX> pContext(SSL_CTX_new(TLS_client_method()));
             OpenSSLPtr<SSL> pConsole(SSL_new(pContext.get()));
             fcntl(pair.a.Get(), F_SETFL, O_NONBLOCK);
             SSL_set_fd(pConsole.get(), pair.a.Get());
             EXPECT_EQ(SSL_get_error(pConsole.get(), SSL_connect(pConsole.get())), SSL_ERROR_WANT_READ);
             pair.a.Close();
             CUniConn conn(pair.b.Get());
             CTransString strError;
             return conn.MakeSSL(strError) != 0;
         }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        SocketPair pair = LocalPair();
        brokenPipes->Reset();
        testing::internal::CaptureStdout();
        EXPECT_FALSE(c.agentWrites(pair));
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(brokenPipes->Raised(), 0);
    }
}

// The server loop's way: one step whenever the socket is ready for what the last step asked, never
// waiting inside a step; the connection is in clear until the last step, and deciphered bytes the
// library holds show as pending.
TEST_F(SSLTransport, HandshakeDrivenStepByStep)
{
    SocketPair pair = LoopbackTcpPair();
    const int fdConsole = pair.a.Get();
    const Bytes request = CWire().Item(4, CUniTrans::DT_STRING, Bytes(100, 'p')).Message(22);
    CPeer console([&] {
        CSSL client;
        const std::unique_ptr<CSSLConnection> ssl = ConsoleHandshake(fdConsole, client);
        ASSERT_NE(ssl, nullptr);
        // Two messages in one record: the first read leaves the second inside the library.
        Bytes twice = request;
        twice.insert(twice.end(), request.begin(), request.end());
        ASSERT_EQ(ssl->Send(twice.data(), unsigned(twice.size()), WaitClock::now() + std::chrono::seconds(5)),
                  int(twice.size()));
        SSLReadAll(*ssl, 1);  // until the agent's side closes
    });

    CUniConn accepted(pair.b.Get());
    CTransString strError;
    int nSteps = 0;
    SSLStep eStep;
    while ((eStep = accepted.ContinueSSL(strError)) == SSL_STEP_WANT_READ || eStep == SSL_STEP_WANT_WRITE) {
        EXPECT_EQ(accepted.IsSSL(), 0u);
        ASSERT_EQ(WaitForDescriptor(accepted.Socket(), eStep == SSL_STEP_WANT_READ ? WaitFor::READ : WaitFor::WRITE,
                                    WaitClock::now() + std::chrono::seconds(5)),
                  WaitResult::READY);
        ++nSteps;
    }
    ASSERT_EQ(eStep, SSL_STEP_DONE) << (strError.Data() ? strError.Data() : "");
    EXPECT_GT(nSteps, 0);
    EXPECT_EQ(accepted.IsSSL(), 1u);

    Bytes first(request.size());
    ASSERT_EQ(accepted.Recv(reinterpret_cast<char *>(first.data()), unsigned(first.size())), int(first.size()));
    EXPECT_EQ(first, request);
    EXPECT_EQ(accepted.Pending(), unsigned(request.size()));
    accepted.Disconnect();
    pair.b.Release();
}

TEST_F(SSLTransport, AStepwiseHandshakeThatFailsLeavesTheConnectionInClear)
{
    SocketPair pair = LocalPair();
    WriteAll(pair.a.Get(), CWire().Item(13, CUniTrans::DT_UINT, LE(1)).Message(30), true);
    CUniConn conn(pair.b.Get());
    CTransString strError;
    SSLStep eStep;
    while ((eStep = conn.ContinueSSL(strError)) == SSL_STEP_WANT_READ)
        WaitForDescriptor(conn.Socket(), WaitFor::READ, WaitClock::now() + std::chrono::seconds(5));
    EXPECT_EQ(eStep, SSL_STEP_FAILED);
    EXPECT_EQ(conn.IsSSL(), 0u);
    EXPECT_EQ(conn.Pending(), 0u);
}
} // namespace

// Messages through SSL: MakeSSL runs the agent's side of the handshake on a console's socket, and
// from then on every byte goes through the SSL connection.
#include "TransportTestKit.h"

#include "crypto/SSL.h"
#include "crypto/SSLConnection.h"
#include "tests/support/TestCA.h"

#include <csignal>
#include <sys/socket.h>

namespace
{
std::unique_ptr<CTestCA> ca;

class SSLTransport : public TransportTest
{
protected:
    static void SetUpTestSuite()
    {
        signal(SIGPIPE, SIG_IGN);  // as the agent does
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
} // namespace

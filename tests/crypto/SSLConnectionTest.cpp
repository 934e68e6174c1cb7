// Handshakes over a socket pair: the agent's server context on one end, a TLS client in a thread
// on the other. Covers which client certificates get in, the texts of refusals, the time limit,
// and what a connection reports afterwards.
#include "crypto/SSLConnection.h"

#include "common/Config.h"
#include "tests/support/BrokenPipeCounter.h"
#include "tests/support/TestCA.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

std::string Text(const CTransString &str) { return str.Data() ? str.Data() : "<none>"; }

std::unique_ptr<CTestCA> ca;
// Counted, not ignored: a refused or vanished peer must give the connection an error, not a signal.
std::unique_ptr<CBrokenPipeCounter> brokenPipes;

// Deadline of the tests' own reads and writes: far enough never to be reached by a working peer.
WaitClock::time_point Soon() { return WaitClock::now() + std::chrono::seconds(10); }

// What the client does once its own handshake is over.
using ClientWork = std::function<void(CSSLConnection &)>;

// Waits until the server side goes away (a refusal arrives as an alert, a success as the end of
// the connection when the test is done).
void WaitForClose(CSSLConnection &connection)
{
    char c;
    while (connection.Recv(&c, 1, Soon()) > 0) {
    }
}

// The client: a context of the client side that trusts the test CA and presents pClient's
// certificate (none when null).
std::unique_ptr<CSSLConnection> ConnectClient(int fd, const CTestCA::Credentials *pClient, CTransString &strStatus)
{
    CSSL client;
    client.SetHandshakeTimeout(10);
    CTransString strError;
    if (!client.Initialise(0) || !client.AddCAFile(ca->caCert.c_str(), strError) ||
        (pClient && (!client.SetCertificateFile(pClient->cert.c_str(), strError) ||
                     !client.SetPrivateKeyFile(pClient->key.c_str(), strError)))) {
        ADD_FAILURE() << "client set-up: " << Text(strError);
        return nullptr;
    }
    return client.NewConnection(fd, strStatus);
}

// One server handshake against a client in a thread. The server's end of the socket stays open
// until the object goes, so a test can still use it; then the client is joined.
class CHandshake {
public:
    CHandshake(CSSL &ssl, const CTestCA::Credentials *pClient, ClientWork work = WaitForClose)
    {
        int fds[2];
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) {
            ADD_FAILURE() << "socketpair";
            return;
        }
        fd = fds[0];
        m_client = std::thread([fdClient = fds[1], pClient, work = std::move(work)] {
            CTransString strStatus;
            if (const std::unique_ptr<CSSLConnection> pConnection = ConnectClient(fdClient, pClient, strStatus))
                work(*pConnection);
            close(fdClient);
        });
        server = ssl.NewConnection(fd, status);
    }
    ~CHandshake()
    {
        if (fd >= 0)
            close(fd);
        if (m_client.joinable())
            m_client.join();
    }

    std::unique_ptr<CSSLConnection> server;
    CTransString status;
    int fd = -1;

private:
    std::thread m_client;
};

// A server context as the agent sets it up: the agent's certificate and key, then CA files, then
// revocation lists.
std::unique_ptr<CSSL> MakeServer(const std::vector<std::string> &caFiles, const std::vector<std::string> &crlFiles,
                                 const CTestCA::Credentials &agent)
{
    auto ssl = std::make_unique<CSSL>();
    ssl->SetHandshakeTimeout(10);
    CTransString strError;
    bool bOK = ssl->Initialise(1) && ssl->SetCertificateFile(agent.cert.c_str(), strError) &&
               ssl->SetPrivateKeyFile(agent.key.c_str(), strError);
    for (const std::string &file : caFiles)
        bOK = bOK && ssl->AddCAFile(file.c_str(), strError);
    for (const std::string &file : crlFiles)
        bOK = bOK && ssl->AddCRLFile(file.c_str(), strError);
    if (!bOK) {
        ADD_FAILURE() << "server set-up: " << Text(strError);
        return nullptr;
    }
    return ssl;
}

class SSLHandshakeTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        brokenPipes = std::make_unique<CBrokenPipeCounter>();
        ca = CTestCA::Create();
        ResetConfigSettings();
        AddSSLClientRegexp(("^" + std::string(CTestCA::kConsolePattern) + "$").c_str());
        // What the configuration line "SSL_CLIENT */CN=console1" becomes.
        AddSSLClientRegexp("^.*/CN=console1$");
    }
    static void TearDownTestSuite()
    {
        ResetConfigSettings();
        ca.reset();
        brokenPipes.reset();
    }
    void SetUp() override
    {
        ASSERT_NE(ca, nullptr);
        brokenPipes->Reset();
    }
    // A refused peer may be gone when the alert is written: still no signal.
    void TearDown() override { EXPECT_EQ(brokenPipes->Raised(), 0) << "SIGPIPE raised"; }

    std::unique_ptr<CSSL> DefaultServer() { return MakeServer({ca->caCert}, {ca->caCrl}, ca->agent); }
};

TEST_F(SSLHandshakeTest, ClientCertificatesTable)
{
    using Member = CTestCA::Credentials CTestCA::*;
    const std::vector<std::string> justCA = {ca->caCert}, bothCAs = {ca->caCert, ca->otherCaCert};
    const std::vector<std::string> noLists, caList = {ca->caCrl}, bothLists = {ca->caCrl, ca->otherCaCrl};
    const struct {
        const char *name;
        const std::vector<std::string> &caFiles;
        const std::vector<std::string> &crlFiles;
        Member client;  // null: the client presents no certificate
        // Empty when the client is accepted; else a part of the refusal text.
        std::string refusal;
        std::string notInText = "";
    } cases[] = {
        {"whitelisted", justCA, caList, &CTestCA::clientWhitelisted, ""},
        {"no certificate", justCA, caList, nullptr, "Client did not present a certificate."},
        // The library's reason, not the whitelist's, though the subject is not whitelisted either.
        {"untrusted issuer", justCA, caList, &CTestCA::clientOtherCA, "unable to get local issuer certificate (20)",
         "rejected"},
        {"not whitelisted", justCA, caList, &CTestCA::clientNotWhitelisted, "certificate rejected (28)"},
        {"revoked", justCA, caList, &CTestCA::clientRevoked, "certificate revoked (23)"},
        // Its one-line subject "/C=GB/O=JOM Test\/CN=console1" matches "^.*/CN=console1$".
        {"'/' inside a value", justCA, caList, &CTestCA::clientSlashInValue, "certificate rejected (28)"},
        // Cut to 511 characters its subject would match the whitelist; the whole does not.
        {"long subject", justCA, caList, &CTestCA::clientLongSubject, "certificate rejected (28)"},
        {"second CA file", bothCAs, noLists, &CTestCA::clientOtherCAConsole, ""},
        {"first CA file of two", bothCAs, noLists, &CTestCA::clientWhitelisted, ""},
        {"issuer without a list", bothCAs, caList, &CTestCA::clientOtherCAConsole, "unable to get certificate CRL (3)"},
        {"issuer with a list", bothCAs, bothLists, &CTestCA::clientOtherCAConsole, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::unique_ptr<CSSL> server = MakeServer(c.caFiles, c.crlFiles, ca->agent);
        ASSERT_NE(server, nullptr);
        const CHandshake handshake(*server, c.client ? &(*ca.*c.client) : nullptr);
        if (c.refusal.empty()) {
            EXPECT_NE(handshake.server, nullptr) << Text(handshake.status);
            EXPECT_EQ(handshake.status.Data(), nullptr);
        } else {
            EXPECT_EQ(handshake.server, nullptr);
            if (c.client) {
                EXPECT_NE(Text(handshake.status).find(c.refusal), std::string::npos) << Text(handshake.status);
            } else {
                EXPECT_EQ(Text(handshake.status), c.refusal);
            }
            if (!c.notInText.empty()) {
                EXPECT_EQ(Text(handshake.status).find(c.notInText), std::string::npos) << Text(handshake.status);
            }
        }
        EXPECT_EQ(ERR_peek_error(), 0u) << "stale reasons left for the next connection";
    }
}

TEST_F(SSLHandshakeTest, ChainOfMoreThanTwentyOneCertificatesIsRefused)
{
    const struct {
        int certificates;
        std::string refusal;  // empty: accepted
    } cases[] = {
        {21, ""},
        {22, "certificate chain too long (22)"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.certificates);
        // The names pass the whitelist: only the length of the chain counts.
        const CTestCA::Chain chain = ca->IssueChain("console" + std::to_string(c.certificates), c.certificates);
        ASSERT_FALSE(chain.client.cert.empty());
        const std::unique_ptr<CSSL> server = MakeServer({chain.caFile}, {}, ca->agent);
        ASSERT_NE(server, nullptr);
        const CHandshake handshake(*server, &chain.client);
        if (c.refusal.empty()) {
            EXPECT_NE(handshake.server, nullptr) << Text(handshake.status);
        } else {
            EXPECT_EQ(handshake.server, nullptr);
            EXPECT_NE(Text(handshake.status).find(c.refusal), std::string::npos) << Text(handshake.status);
        }
    }
}

TEST_F(SSLHandshakeTest, SilentPeerIsGivenUpAfterTheTimeLimit)
{
    const std::unique_ptr<CSSL> server = DefaultServer();
    ASSERT_NE(server, nullptr);
    server->SetHandshakeTimeout(1);
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);

    CTransString strStatus;
    EXPECT_EQ(server->NewConnection(fds[0], strStatus), nullptr);  // the other end says nothing
    EXPECT_EQ(Text(strStatus), "The SSL handshake did not complete in time (1 s).");
    EXPECT_EQ(fcntl(fds[0], F_GETFL) & O_NONBLOCK, 0) << "the socket's blocking mode is left alone";
    close(fds[0]);
    close(fds[1]);
}

TEST_F(SSLHandshakeTest, BytesFlowAndTheSocketOutlivesTheConnection)
{
    const std::unique_ptr<CSSL> server = DefaultServer();
    ASSERT_NE(server, nullptr);
    CHandshake handshake(*server, &ca->clientWhitelisted, [](CSSLConnection &client) {
        ASSERT_EQ(client.Send("hello world", 11, Soon()), 11);
        WaitForClose(client);
    });
    ASSERT_NE(handshake.server, nullptr) << Text(handshake.status);

    char abPeek[5] = {}, abRead[5] = {};
    ASSERT_EQ(handshake.server->Peek(abPeek, sizeof abPeek, Soon()), 5);
    ASSERT_EQ(handshake.server->Recv(abRead, sizeof abRead, Soon()), 5);
    EXPECT_EQ(std::string(abPeek, 5), "hello");
    EXPECT_EQ(std::string(abRead, 5), "hello");
    char abRest[16] = {};
    EXPECT_EQ(std::string(abRest, handshake.server->Recv(abRest, sizeof abRest, Soon())), " world");

    // Deleting the connection frees the SSL state only; the owner still has a working socket.
    handshake.server.reset();
    EXPECT_EQ(send(handshake.fd, "x", 1, MSG_NOSIGNAL), 1);
}

TEST_F(SSLHandshakeTest, AcceptedConnectionReportsOnThePeer)
{
    const std::unique_ptr<CSSL> server = DefaultServer();
    ASSERT_NE(server, nullptr);
    const CHandshake handshake(*server, &ca->clientWhitelisted);
    ASSERT_NE(handshake.server, nullptr) << Text(handshake.status);

    CTransString strError;
    EXPECT_EQ(handshake.server->VerifyCertificate(strError), 1u);
    EXPECT_EQ(strError.Data(), nullptr);

    // The fingerprint is the SHA-1 digest of the client's certificate, not the agent's own.
    OpenSSLPtr<BIO> pFile(BIO_new_file(ca->clientWhitelisted.cert.c_str(), "r"));
    OpenSSLPtr<X509> pCert(PEM_read_bio_X509(pFile.get(), nullptr, nullptr, nullptr));
    unsigned char abDigest[EVP_MAX_MD_SIZE];
    unsigned int cbDigest = 0;
    ASSERT_EQ(X509_digest(pCert.get(), EVP_sha1(), abDigest, &cbDigest), 1);
    std::string strExpected;
    for (unsigned int i = 0; i < cbDigest; ++i) {
        char szPair[4];
        snprintf(szPair, sizeof szPair, "%s%02x", i ? ":" : "", abDigest[i]);
        strExpected += szPair;
    }
    CTransString strFingerprint;
    EXPECT_EQ(handshake.server->GetPeerFingerprint(strFingerprint), 1u);
    EXPECT_EQ(Text(strFingerprint), strExpected);
    EXPECT_EQ(strFingerprint.Size(), 59);

    // Files for this connection alone; the error text is not theirs to touch.
    strError = "untouched";
    EXPECT_EQ(handshake.server->SetCertificateFile(ca->agent.cert.c_str(), strError), 1u);
    EXPECT_EQ(handshake.server->SetPrivateKeyFile(ca->agent.key.c_str(), strError), 1u);
    EXPECT_EQ(handshake.server->SetPrivateKeyFile((ca->dir + "/missing.key").c_str(), strError), 0u);
    EXPECT_EQ(Text(strError), "untouched");
    EXPECT_EQ(ERR_peek_error(), 0u);
}

TEST_F(SSLHandshakeTest, SubjectNameIsTheFirstCommonNameOfTheAgentsCertificate)
{
    const struct {
        const char *name;
        CTestCA::Subject subject;
        unsigned expected;
        std::string text;  // "before" when the text must stay as it was
    } cases[] = {
        {"agent1", {{"C", "GB"}, {"O", "JOM Test"}, {"CN", "agent1"}}, 1, "agent1"},
        {"two-cn", {{"CN", "first"}, {"O", "JOM Test"}, {"CN", "second"}}, 1, "first"},
        {"utf8", {{"O", "JOM Test"}, {"CN", "h\xc3\xb4te"}}, 1, "h\xc3\xb4te"},
        {"no-cn", {{"C", "GB"}, {"O", "JOM Test"}}, 0, "before"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const CTestCA::Credentials agent = ca->Issue(c.name, c.subject);
        const std::unique_ptr<CSSL> server = MakeServer({ca->caCert}, {}, agent);
        ASSERT_NE(server, nullptr);
        const CHandshake handshake(*server, &ca->clientWhitelisted);
        ASSERT_NE(handshake.server, nullptr) << Text(handshake.status);
        CTransString strName;
        strName = "before";
        EXPECT_EQ(handshake.server->GetSubjectName(strName), c.expected);
        EXPECT_EQ(Text(strName), c.text);
    }
}

// The client side names the two refusals a server announces during a TLS 1.2 handshake.
int RejectEveryCertificate(int, X509_STORE_CTX *pCtx)
{
    X509_STORE_CTX_set_error(pCtx, X509_V_ERR_CERT_REJECTED);
    return 0;
}

TEST_F(SSLHandshakeTest, ClientNamesTheServersRefusal)
{
    const struct {
        const char *name;
        const CTestCA::Credentials *client;
        std::string text;
    } cases[] = {
        {"no certificate", nullptr, "Server terminated SSL handshake."},
        {"refused certificate", &ca->clientWhitelisted, "Bad certificate."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        int fds[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        std::thread server([fd = fds[0]] {
            OpenSSLPtr<SSL_CTX> pCtx(SSL_CTX_new(TLS_server_method()));
            SSL_CTX_set_max_proto_version(pCtx.get(), TLS1_2_VERSION);
            SSL_CTX_use_certificate_file(pCtx.get(), ca->agent.cert.c_str(), SSL_FILETYPE_PEM);
            SSL_CTX_use_PrivateKey_file(pCtx.get(), ca->agent.key.c_str(), SSL_FILETYPE_PEM);
            SSL_CTX_set_verify(pCtx.get(), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, RejectEveryCertificate);
            OpenSSLPtr<SSL> pSSL(SSL_new(pCtx.get()));
            SSL_set_fd(pSSL.get(), fd);
            EXPECT_LE(SSL_accept(pSSL.get()), 0);
            ERR_clear_error();
        });
        CTransString strStatus;
        EXPECT_EQ(ConnectClient(fds[1], c.client, strStatus), nullptr);
        EXPECT_EQ(Text(strStatus), c.text);
        close(fds[1]);
        server.join();
        close(fds[0]);
    }
}

}  // namespace

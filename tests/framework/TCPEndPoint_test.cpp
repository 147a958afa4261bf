// TCP and TLS connections of the socket stack against real peers on loopback: socat for plain
// TCP (echo, client, sink), openssl s_server and s_client for TLS with a test CA trusted
// through SSL_CERT_FILE.
#include "transportTestUtil.h"

#include "framework/TCPEndPoint.h"

#include <gtest/gtest.h>

#include <regex>
#include <thread>

namespace vq {
namespace {

using namespace transport_test;

// A stack with only the TCP transport, listening on an ephemeral loopback port.
std::unique_ptr<recordingStack> tcpStack(const char* remote = "127.0.0.1", int remotePort = 9)
{
    auto stack = loopbackStack(0, remote, remotePort, "tcp");
    // The plain TCP tests queue packets without naming a transport and expect them on a TCP
    // connection, so the send transport is set along with the enabled one.
    stack->SetTransports(TRANSPORT_TCP);
    stack->SetSendTransport(TRANSPORT_TCP);
    return stack;
}

TEST(TCPEndPoint, OutgoingConnectionToSocatEchoes)
{
    if (!haveTool("socat"))
        GTEST_SKIP() << "socat is not installed";
    const uint16_t port = freePorts();
    ASSERT_NE(port, 0);
    // With exec the shell is replaced by socat, so the background process is socat itself. PIPE
    // sends back whatever arrives.
    background echo("exec socat TCP4-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr,fork PIPE");
    ASSERT_TRUE(tcpListening(port)) << echo.output();
    auto stack = tcpStack("127.0.0.1", port);
    ASSERT_TRUE(stack->Activate());
    stack->queue("over tcp\n", "127.0.0.1", port);
    std::string echoed;
    // TCP keeps no packet borders, so the echo may arrive in pieces. The text is rebuilt from all
    // chunks on each try until the 9 bytes of "over tcp\n" are there.
    ASSERT_TRUE(waitUntil([&] {
        echoed.clear();
        for (const received& r : stack->chunksNow())
            echoed += r.data;
        return echoed.size() >= 9;
    }));
    EXPECT_EQ(echoed, "over tcp\n");
    const auto chunks = stack->chunksNow();
    EXPECT_EQ(chunks[0].source, "127.0.0.1");
    EXPECT_EQ(chunks[0].port, port);
    EXPECT_EQ(chunks[0].transport, TRANSPORT_TCP);
    EXPECT_EQ(stack->count("Connected TCP ([127.0.0.1]:" + std::to_string(port) + ")"), 1);
    EXPECT_TRUE(stack->HasConnection("127.0.0.1", port, false));
    // A second packet uses the same connection.
    stack->queue("again\n", "127.0.0.1", port);
    EXPECT_TRUE(waitUntil([&] {
        std::string all;
        for (const received& r : stack->chunksNow())
            all += r.data;
        return all == "over tcp\nagain\n";
    }));
    EXPECT_EQ(stack->GetConnectionCount(), 1);
    // Port 0 is not the connection's port, yet the call must find and close it by host alone.
    EXPECT_TRUE(stack->CloseConnection("127.0.0.1", 0, false));
    EXPECT_EQ(stack->GetConnectionCount(), 0);
    stack->Deactivate();
}

TEST(TCPEndPoint, SocatClientIsAcceptedAndItsCloseReportedOnce)
{
    if (!haveTool("socat"))
        GTEST_SKIP() << "socat is not installed";
    auto stack = tcpStack();
    ASSERT_TRUE(stack->Activate());
    const std::string port = std::to_string(stack->GetTcpPort());
    // The sleep holds socat's input open for a second after the greeting, and -t 1 gives it one
    // more second after the input ends. Without that time the client could leave before the answer
    // below reaches it.
    background client("(printf 'hello\\n'; sleep 1) | exec socat -t 1 - TCP4:127.0.0.1:" + port);
    const auto chunks = stack->waitChunks(1);
    ASSERT_EQ(chunks.size(), 1u) << client.output();
    EXPECT_EQ(chunks[0].data, "hello\n");
    const auto lines = stack->lines();
    // The port in the log line is the client's ephemeral one, known only from the received chunk,
    // so the expression is built after the chunk has arrived.
    const std::regex accepted("New [0-9A-F]+ TCP Connection \\(\\[127\\.0\\.0\\.1\\]:" + std::to_string(chunks[0].port) +
                              "\\) Total: 1");
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return std::regex_search(l, accepted); }),
              1);
    // The stack must still send over TCP after accepting a client.
    EXPECT_EQ(stack->GetSendTransport(), TRANSPORT_TCP);
    // The answer goes back over the accepted connection.
    EXPECT_TRUE(stack->OnSendRaw("world\n", 6, "127.0.0.1", chunks[0].port, -1, nullptr));
    EXPECT_TRUE(client.wait(5000));
    EXPECT_EQ(client.output(), "world\n");
    EXPECT_TRUE(waitUntil([&] { return stack->GetConnectionCount() == 0; }));
    // The count drops to 0 with the first close. The pause leaves time for a wrong second report
    // to show up before the lines are counted.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(stack->count("Closing TCP Socket"), 1);
    stack->Deactivate();
}

// Makes test data in which lost, repeated or swapped blocks show. Steps of 7 run through all 26
// letters before repeating, and i / 251 shifts the sequence by one letter every 251 bytes. Index 0
// gives 'a', 1 gives 'h' and 250 gives 'i'; index 251 gives (1757 + 1) % 26 = 16, which is 'q',
// where the unshifted sequence would give 'p'.
std::string pattern(size_t size)
{
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i)
        bytes[i] = char('a' + (i * 7 + i / 251) % 26);
    return bytes;
}

TEST(TCPEndPoint, OneMegabyteInTwoHundredPacketsReachesSocatInOrder)
{
    if (!haveTool("socat"))
        GTEST_SKIP() << "socat is not installed";
    const uint16_t port = freePorts();
    ASSERT_NE(port, 0);
    char folder[] = "/tmp/vq-sink-XXXXXX";
    ASSERT_TRUE(mkdtemp(folder));
    const std::string file = std::string(folder) + "/sink";
    background sink("exec socat -u TCP4-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr OPEN:" + file +
                    ",creat,trunc");
    ASSERT_TRUE(tcpListening(port));
    // 200 * 5243 is 1,048,600 bytes, just over a megabyte.
    const std::string all = pattern(200 * 5243);
    auto stack = tcpStack("127.0.0.1", port);
    stack->SetDebugLevel(0);
    // Everything is queued before Activate, so the stack starts with 200 waiting packets and must
    // keep their order while the connection is still being made.
    for (size_t i = 0; i < 200; ++i)
        stack->queue(all.substr(i * 5243, 5243), "127.0.0.1", port);
    ASSERT_TRUE(stack->Activate());
    EXPECT_TRUE(waitUntil([&] { return readFile(file).size() >= all.size(); }, 20000));
    // A plain comparison inside EXPECT_TRUE keeps a failure from printing two megabyte strings.
    EXPECT_TRUE(readFile(file) == all);
    EXPECT_EQ(stack->GetBytesSent(), uint32_t(all.size()));
    stack->Deactivate();
    shell(std::string("rm -rf ") + folder);
}

TEST(TCPEndPoint, SlowReaderGetsEverythingInOrder)
{
    // A listener with a small receive buffer that starts reading late: the socket takes part of
    // the data, the connection keeps more and the output buffer the rest.
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    const int small = 4096;
    // The size has to be set on the listener before a client connects, because an accepted socket
    // takes its receive buffer size from it.
    setsockopt(listener, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(listener, 1), 0);
    socklen_t length = sizeof a;
    // The bind left the port at 0, so the kernel chose one; it has to be read back before the
    // stack can be pointed at it.
    getsockname(listener, reinterpret_cast<sockaddr*>(&a), &length);
    const int port = ntohs(a.sin_port);

    // More than the socket buffers and the connection's own limit take.
    const size_t packet = 20000;
    // 200 packets of 20000 bytes make 4,000,000 bytes.
    const std::string all = pattern(200 * packet);
    auto stack = tcpStack("127.0.0.1", port);
    stack->SetDebugLevel(0);
    ASSERT_TRUE(stack->Activate());
    for (size_t i = 0; i < 200; ++i)
        stack->queue(all.substr(i * packet, packet), "127.0.0.1", port);
    // The kernel completes the connection from the listen backlog, so the stack can connect and
    // fill the buffers during this pause although nobody has accepted or read yet.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const int connection = ::accept(listener, nullptr, nullptr);
    ASSERT_GE(connection, 0);
    std::string got;
    char buffer[65536];
    waitUntil(
        [&] {
            pollfd p{connection, POLLIN, 0};
            // Drains all that is there, and goes back to the outer wait after 10 ms of silence,
            // which is where the time limit is checked.
            while (poll(&p, 1, 10) > 0) {
                const ssize_t n = ::recv(connection, buffer, sizeof buffer, 0);
                // An end or error of the connection stops the wait at once; the size check below
                // then reports what is missing.
                if (n <= 0)
                    return true;
                got.append(buffer, size_t(n));
            }
            return got.size() >= all.size();
        },
        20000);
    EXPECT_EQ(got.size(), all.size());
    EXPECT_TRUE(got == all);
    ::close(connection);
    ::close(listener);
    stack->Deactivate();
}

// TLS: a test CA trusted through SSL_CERT_FILE for every test of this fixture.
class Tls : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!haveTool("openssl"))
            GTEST_SKIP() << "openssl is not installed";
        ca = &certificates();
        if (!ca->made)
            GTEST_SKIP() << "the test certificates could not be made";
        // OpenSSL looks at this variable when it loads its default trust store, so it has to be
        // set before a test calls SetupTls.
        setenv("SSL_CERT_FILE", ca->caFile.c_str(), 1);
    }
    // Runs after a skipped SetUp as well, where removing an unset variable does nothing.
    void TearDown() override { unsetenv("SSL_CERT_FILE"); }
    // A stack that can speak TLS (its listener on local port + 1).
    std::unique_ptr<recordingStack> tlsStack(int method, const char* cert = nullptr, const char* key = nullptr)
    {
        // Two neighbouring ports are needed, since the TLS listener takes the one after the base
        // port.
        const uint16_t base = freePorts(2);
        auto stack = loopbackStack(base, "127.0.0.1", 9, "tls");
        stack->SetTransports(TRANSPORT_UDP | TRANSPORT_TLS);
        stack->SetTlsMethod(method);
        // ASSERT_TRUE can't be used here: it returns without a value, and this function returns
        // the stack.
        EXPECT_TRUE(stack->SetupTls(cert, key));
        return stack;
    }
    // Stays null until SetUp has got past the openssl check. The fixture only borrows the object
    // and never deletes it.
    const testCa* ca = nullptr;
};

TEST_F(Tls, ClientExchangeWithSServerAndCertificateCheck)
{
    const uint16_t port = freePorts();
    // With -rev the server sends each line back reversed, so "fedcba" proves that "abcdef" was
    // decrypted there and the answer decrypted here, which an echo of the same bytes would show
    // less clearly.
    background server("exec openssl s_server -accept 127.0.0.1:" + std::to_string(port) + " -cert " + ca->serverCert +
                      " -key " + ca->serverKey + " -rev");
    ASSERT_TRUE(tcpListening(port)) << server.output();
    auto stack = tlsStack(2);
    ASSERT_TRUE(stack->Activate());
    stack->queue("abcdef\n", "127.0.0.1", port, TRANSPORT_TLS);
    std::string answer;
    EXPECT_TRUE(waitUntil([&] {
        answer.clear();
        for (const received& r : stack->chunksNow())
            answer += r.data;
        return answer.find("fedcba") != std::string::npos;
    })) << answer << server.output();
    // The at() call throws on an empty list, so a missing answer ends in a test failure and not in
    // an invalid access.
    EXPECT_EQ(stack->chunksNow().at(0).transport, TRANSPORT_TLS);
    EXPECT_GE(stack->count("SSL handshake passed"), 1);
    const auto certificatesSeen = stack->certificatesNow();
    ASSERT_FALSE(certificatesSeen.empty());
    // The subject comes first and the issuer after the bar.
    EXPECT_EQ(certificatesSeen[0], "/CN=127.0.0.1/O=VQ Test Server|/CN=VQ Test CA");
    EXPECT_EQ(stack->count("Client Cert Subject: /CN=127.0.0.1/O=VQ Test Server"), 1);
    EXPECT_TRUE(stack->HasConnection("127.0.0.1", port, true));
    // Method 2 must settle on TLS 1.2, as told by the server's own output.
    EXPECT_NE(server.output().find("Protocol version: TLSv1.2"), std::string::npos) << server.output();
    stack->Deactivate();
}

TEST_F(Tls, UntrustedServerFailsTheHandshakeAndThePacketStaysQueued)
{
    const uint16_t port = freePorts();
    // This certificate does not come from the test CA that SSL_CERT_FILE names, so the client has
    // no reason to trust it.
    background server("exec openssl s_server -accept 127.0.0.1:" + std::to_string(port) + " -cert " +
                      ca->strangerCert + " -key " + ca->strangerKey + " -rev");
    ASSERT_TRUE(tcpListening(port)) << server.output();
    auto stack = tlsStack(2);
    ASSERT_TRUE(stack->Activate());
    stack->queue("secret\n", "127.0.0.1", port, TRANSPORT_TLS);
    EXPECT_TRUE(waitUntil([&] { return stack->count("SSL handshake failure") >= 1; }));
    // The packet must survive the failure: it still counts as output, no connection is left, and
    // not one byte is reported as sent.
    EXPECT_EQ(stack->GetOutputCount(), 1);
    EXPECT_EQ(stack->GetConnectionCount(), 0);
    EXPECT_EQ(stack->GetBytesSent(), 0u);
    // Retried after 500 ms, failing again.
    EXPECT_TRUE(waitUntil([&] { return stack->count("SSL handshake failure") >= 2; }, 3000));
    EXPECT_TRUE(stack->chunksNow().empty());
    stack->Deactivate();
}

// The server's certificate names 127.0.0.1 only: reached as ::1 (with a scope, which the
// address check cannot take as it stands) its chain is trusted but its address is not.
TEST_F(Tls, AnAddressTheCertificateDoesNotNameFailsTheHandshake)
{
    const uint16_t port = freePorts();
    // The single quotes keep the shell from reading the square brackets as a file name pattern.
    background server("exec openssl s_server -6 -accept '[::1]:" + std::to_string(port) + "' -cert " + ca->serverCert +
                      " -key " + ca->serverKey + " -rev");
    if (!tcpListening(port))
        GTEST_SKIP() << "no IPv6 loopback: " << server.output();
    const uint16_t base = freePorts(2);
    vq::networkStartup();
    // The stack is built directly because it needs ::1 as its own address as well as the remote
    // one, and SetIPv6 has to come before Activate opens the sockets.
    auto stack = std::make_unique<recordingStack>("tls6", base, "::1", 9, 2, -1, "::1");
    stack->SetIPv6(true);
    stack->SetTransports(TRANSPORT_UDP | TRANSPORT_TLS);
    ASSERT_TRUE(stack->SetupTls(nullptr, nullptr));
    ASSERT_TRUE(stack->Activate());
    for (const char* address : {"::1", "::1%1"}) {
        SCOPED_TRACE(address);
        // The log keeps growing over both rounds, so each round waits for more failures than it
        // started with and can't be satisfied by those of the address before.
        const int failures = stack->count("SSL handshake failure");
        stack->queue("secret\n", address, port, TRANSPORT_TLS);
        EXPECT_TRUE(waitUntil([&] { return stack->count("SSL handshake failure") > failures; }));
        EXPECT_EQ(stack->GetConnectionCount(), 0);
        EXPECT_EQ(stack->GetBytesSent(), 0u);
        // Each address starts on a freshly activated stack. The loop ends with the stack active,
        // which the final Deactivate matches.
        stack->Deactivate();
        ASSERT_TRUE(stack->Activate());
    }
    EXPECT_TRUE(stack->chunksNow().empty());
    stack->Deactivate();
}

// Runs one exchange for each method and checks the version the client reports: method 2 gives TLS
// 1.2, 0 lets both sides reach TLS 1.3, and 1 gives TLS 1.1. The last row lowers the client's
// security level to 0, since current OpenSSL refuses TLS 1.1 at its default level.
TEST_F(Tls, SClientIsAcceptedWithTheSelectedVersion)
{
    struct row {
        int method;
        const char* clientOptions;
        const char* version;
    } rows[] = {
        {2, "", "TLSv1.2"},
        {0, "", "TLSv1.3"},
        {1, "-tls1_1 -cipher DEFAULT@SECLEVEL=0", "TLSv1.1"},
    };
    for (const row& r : rows) {
        auto stack = tlsStack(r.method, ca->serverCert.c_str(), ca->serverKey.c_str());
        ASSERT_TRUE(stack->Activate());
        const int port = stack->GetTlsPort();
        // s_client quits when its input ends, so the sleep keeps it connected long enough to
        // receive the answer.
        background client("(printf 'hello\\n'; sleep 2) | exec openssl s_client -connect 127.0.0.1:" +
                          std::to_string(port) + " -brief " + r.clientOptions);
        const auto chunks = stack->waitChunks(1);
        ASSERT_EQ(chunks.size(), 1u) << r.method << ": " << client.output();
        EXPECT_EQ(chunks[0].data, "hello\n");
        EXPECT_EQ(chunks[0].transport, TRANSPORT_TLS);
        EXPECT_EQ(stack->count("TLS Connection ([127.0.0.1]:" + std::to_string(chunks[0].port) + ") Total: 1"), 1);
        EXPECT_EQ(stack->count("SSL handshake passed"), 1);
        EXPECT_EQ(stack->count("Cipher: "), 1);
        EXPECT_EQ(stack->GetSendTransport(), TRANSPORT_TLS);
        // The answer is addressed to the client's ephemeral port, which leads to the accepted
        // connection; a new connection to that port would find no listener.
        EXPECT_TRUE(stack->OnSendRaw("answer\n", 7, "127.0.0.1", chunks[0].port, -1, nullptr));
        EXPECT_TRUE(client.wait(5000));
        EXPECT_NE(client.output().find("Protocol version: " + std::string(r.version)), std::string::npos)
            << client.output();
        EXPECT_NE(client.output().find("answer"), std::string::npos) << client.output();
        // The client's exit must be noticed and reported once before the next row starts with a
        // new stack.
        EXPECT_TRUE(waitUntil([&] { return stack->count("Closing TLS Socket") == 1; }));
        stack->Deactivate();
    }
}

// Guards against a handshake that blocks the stack's work: one client never sends its first TLS
// message while a datagram and a second TLS client must both get through.
TEST_F(Tls, SilentClientHoldsUpNothing)
{
    auto stack = tlsStack(2, ca->serverCert.c_str(), ca->serverKey.c_str());
    ASSERT_TRUE(stack->Activate());
    // A client that connects to the TLS port and says nothing.
    const int silent = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(stack->GetTlsPort()));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(silent, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // The connection counts as soon as it is accepted, before any handshake. Waiting for it makes
    // sure the silent client is in place before the others are tried.
    EXPECT_TRUE(waitUntil([&] { return stack->GetConnectionCount() == 1; }));
    // Datagrams and other clients are served meanwhile.
    udpPeer peer;
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(peer.sendTo("still here", uint16_t(stack->GetLocalPort())));
    ASSERT_EQ(stack->waitChunks(1).size(), 1u);
    // Arriving in the end is not enough: a stack that sat out a handshake timeout first would
    // deliver the datagram too late.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    background client("(printf 'hello\\n'; sleep 2) | exec openssl s_client -connect 127.0.0.1:" +
                      std::to_string(stack->GetTlsPort()) + " -brief");
    // The datagram is already chunk 0, so two chunks are awaited and the client's text is chunk 1.
    const auto chunks = stack->waitChunks(2);
    ASSERT_EQ(chunks.size(), 2u) << client.output();
    EXPECT_EQ(chunks[1].data, "hello\n");
    // Two clients are connected but only one finished its handshake, and only that one may be
    // logged.
    EXPECT_EQ(stack->count("TLS Connection"), 1);
    ::close(silent);
    stack->Deactivate();
}

// A plain listener that keeps everything its connections send.
class plainSink {
public:
    plainSink()
    {
        // Close-on-exec keeps the openssl and socat processes started by the tests from inheriting
        // the socket and holding it open after this object has closed it.
        listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(listener, 4);
        socklen_t length = sizeof a;
        getsockname(listener, reinterpret_cast<sockaddr*>(&a), &length);
        // The bind asked for port 0; tests read the port the kernel chose from this field. From
        // here on clients can connect, even before poll() accepts them.
        port = ntohs(a.sin_port);
    }
    ~plainSink()
    {
        for (int c : accepted)
            ::close(c);
        ::close(listener);
    }
    // Accepts what is pending and reads what is there.
    const std::string& poll()
    {
        pollfd p{listener, POLLIN, 0};
        while (::poll(&p, 1, 0) > 0)
            accepted.push_back(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
        for (int c : accepted) {
            pollfd q{c, POLLIN, 0};
            char buffer[4096];
            ssize_t n;
            // The global ::poll has to be named in full, since the member function hides it. recv
            // runs only when poll reports something, so it doesn't block; at the end of a
            // connection it returns 0 and the loop stops.
            while (::poll(&q, 1, 0) > 0 && (n = ::recv(c, buffer, sizeof buffer, 0)) > 0)
                got.append(buffer, size_t(n));
        }
        return got;
    }
    int port = 0;

private:
    int listener = -1;
    // Connections stay here after their peer has closed, and the destructor closes them all.
    std::vector<int> accepted;
    std::string got;
};

// Connections are reused only for the same port and transport: a TLS sending to a TLS service
// never goes out in clear over an open plain connection to another port of the host, and plain
// sendings to two ports reach each its own service.
TEST_F(Tls, AConnectionCarriesOnlyItsOwnPortAndTransport)
{
    const uint16_t tlsPort = freePorts();
    background server("exec openssl s_server -accept 127.0.0.1:" + std::to_string(tlsPort) + " -cert " +
                      ca->serverCert + " -key " + ca->serverKey + " -rev");
    ASSERT_TRUE(tcpListening(tlsPort)) << server.output();
    plainSink first, second;
    const uint16_t base = freePorts(2);
    auto stack = loopbackStack(base, "127.0.0.1", 9, "mixed");
    stack->SetTransports(TRANSPORT_UDP | TRANSPORT_TCP | TRANSPORT_TLS);
    ASSERT_TRUE(stack->SetupTls(nullptr, nullptr));
    ASSERT_TRUE(stack->Activate());

    stack->queue("to-first\n", "127.0.0.1", first.port, TRANSPORT_TCP);
    // The plain connection has to be open before the TLS packet is queued. Otherwise there would
    // be nothing the secret could wrongly be sent over, and the test would prove nothing.
    ASSERT_TRUE(waitUntil([&] { return first.poll() == "to-first\n"; })) << first.poll();
    stack->queue("secret\n", "127.0.0.1", tlsPort, TRANSPORT_TLS);
    stack->queue("to-second\n", "127.0.0.1", second.port, TRANSPORT_TCP);
    std::string answer;
    EXPECT_TRUE(waitUntil([&] {
        answer.clear();
        for (const received& r : stack->chunksNow())
            answer += r.data;
        // "terces" is "secret" reversed by the server, so the text did reach the TLS service.
        return answer.find("terces") != std::string::npos;
    })) << answer << server.output();
    EXPECT_TRUE(waitUntil([&] { return second.poll() == "to-second\n"; })) << second.poll();
    // The first sink must hold neither the secret nor the text for the second port.
    EXPECT_EQ(first.poll(), "to-first\n");
    // A sending that names no transport goes over the connection to that very port.
    stack->queue("again\n", "127.0.0.1", second.port);
    EXPECT_TRUE(waitUntil([&] { return second.poll() == "to-second\nagain\n"; })) << second.poll();
    EXPECT_EQ(first.poll(), "to-first\n");
    EXPECT_TRUE(stack->HasConnection("127.0.0.1", tlsPort, true));
    // One connection each to the first sink, the TLS server and the second sink; "again" must not
    // have opened a fourth.
    EXPECT_EQ(stack->GetConnectionCount(), 3);
    stack->Deactivate();
}

TEST(TCPEndPoint, FindEndPointByHostAndPort)
{
    // Declared before the end points, the stack is destroyed after them, so the pointer they were
    // given stays valid for their whole life.
    TransportStack stack("s", 0, "127.0.0.1", 9, 0, -1, "127.0.0.1");
    TCPEndPoint first("127.0.0.1", 5060, &stack, -1, nullptr, 0, false);
    // Each new end point is given the one before it, which links the three into a chain. No
    // sockets are involved, as all have -1.
    TCPEndPoint second("127.0.0.1", 5070, &stack, -1, &first, 0, false);
    TCPEndPoint secure("127.0.0.1", 5061, &stack, -1, &second, 0, true);
    EXPECT_EQ(secure.FindEndPoint("127.0.0.1", 5070, false, false), &second);
    // Nothing has port 1, but the last argument lets another port of the host do. Of the two plain
    // end points the first made is returned, even when the search is started from the last one.
    EXPECT_EQ(secure.FindEndPoint("127.0.0.1", 1, false, true), &first);
    EXPECT_EQ(first.FindEndPoint("127.0.0.1", 1, true, true), &secure);
    // Port 5061 exists but is secure, and a search for a plain connection must not return it.
    EXPECT_EQ(first.FindEndPoint("127.0.0.1", 5061, false, false), nullptr);
    // The loosened port match does not loosen the host.
    EXPECT_EQ(first.FindEndPoint("10.0.0.1", 5060, false, true), nullptr);
    // Without a socket there is nothing to read, and Send reports failure.
    EXPECT_EQ(first.Readable(), 0);
    EXPECT_FALSE(first.Send("x", 1));
}

// Uses socket pairs in place of network connections, so a byte can be made to wait at an end point
// without a listener. Readable gives 0 while nothing waits, and otherwise the transport flag of
// the end point.
TEST(TCPEndPoint, ReadableTellsTheKind)
{
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    TransportStack stack("s", 0, "127.0.0.1", 9, 0, -1, "127.0.0.1");
    TCPEndPoint plain("peer", 1, &stack, pair[0], nullptr, 0, false);
    EXPECT_EQ(plain.Readable(), 0);
    ASSERT_EQ(::write(pair[1], "z", 1), 1);
    EXPECT_EQ(plain.Readable(), TRANSPORT_TCP);
    int other[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, other), 0);
    TCPEndPoint secured("peer", 1, &stack, other[0], nullptr, 0, true);
    ASSERT_EQ(::write(other[1], "z", 1), 1);
    // The kind comes from how the end point was made, not from the data: the waiting "z" is no TLS
    // record and no handshake has taken place.
    EXPECT_EQ(secured.Readable(), TRANSPORT_TLS);
    ::close(pair[1]);
    ::close(other[1]);
}

} // namespace
} // namespace vq

// The STUN client stack on loopback: against coturn's server (mapped address, both header modes,
// MESSAGE-INTEGRITY and FINGERPRINT as tshark and the openssl program read them) and against a
// scripted responder (waits, stray answers, the NAT type codes, port prediction).
#include "applayers/STUNStack.h"
#include "framework/transportTestUtil.h"

#include <gtest/gtest.h>

#include <poll.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <sstream>
#include <thread>

namespace vq {
namespace {

using transport_test::background;
using transport_test::commandOutput;
using transport_test::freePorts;
using transport_test::haveTool;
using transport_test::readFile;
using transport_test::udpBound;
using framework_test::waitUntil;
using datagram = std::vector<uint8_t>;

// A UDP socket on address:port answering each request with what the script returns.
class responder {
public:
    using script = std::function<std::vector<datagram>(STUNData& request, const std::string& from, int fromPort)>;
    responder(const char* address, uint16_t port, script answer) : answer(std::move(answer)) {
        fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        inet_pton(AF_INET, address, &a.sin_addr);
        bound = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        worker = std::thread([this] { run(); });
    }
    ~responder() {
        stop = true;
        worker.join();
        ::close(fd);
    }
    bool bound = false;
    std::atomic<int> requests{0};

private:
    void run() {
        STUNStack context;
        while (!stop) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 20) <= 0) continue;
            uint8_t buffer[2048];
            sockaddr_in from{};
            socklen_t length = sizeof from;
            const ssize_t n = recvfrom(fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length);
            if (n <= 0) continue;
            ++requests;
            char text[INET_ADDRSTRLEN] = {};
            inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
            STUNData request(&context, buffer, uint32_t(n));
            for (const datagram& d : answer(request, text, ntohs(from.sin_port)))
                sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&from), length);
        }
    }
    script answer;
    int fd = -1;
    std::atomic<bool> stop{false};
    std::thread worker;
};

datagram answerTo(const STUNData& request, const std::string& mapped, int mappedPort, uint32_t wordXor = 0) {
    STUNStack server;
    STUNData answer(&server);
    answer.SetType(STUN_BINDING_RESPONSE);
    answer.SetTransactionId(request.GetCookieWord(), request.GetIdWord1() ^ wordXor, request.GetIdWord2(),
                            request.GetIdWord3());
    auto* m = new STUNAttrib();
    m->SetMappedAddress(mapped.c_str(), mappedPort);
    answer.AddAttribute(m);
    answer.Encode();
    return datagram(answer.GetDataBytes(), answer.GetDataBytes() + answer.GetDataLength());
}

std::unique_ptr<STUNStack> startedStack(uint16_t serverPort, const char* server = "127.0.0.1") {
    networkStartup();
    auto stack = std::make_unique<STUNStack>("stun", 0, server, serverPort, 0, -1);
    stack->SetLocalInterface("127.0.0.1");
    if (!stack->Start()) return nullptr;
    return stack;
}

TEST(stunStack, translatesThroughCoturnInBothHeaderModes) {
    if (!haveTool("turnserver")) GTEST_SKIP() << "coturn's turnserver is not installed";
    const uint16_t port = freePorts(2);
    ASSERT_NE(port, 0);
    background server("exec turnserver -n --no-cli --stun-only --no-tcp --no-tls --no-dtls --listening-ip 127.0.0.1 "
                      "--listening-port " + std::to_string(port) + " --log-file stdout");
    ASSERT_TRUE(udpBound(port, 10000)) << server.output();
    for (bool cookie : {true, false}) {
        SCOPED_TRACE(cookie ? "with magic cookie" : "classic");
        auto stack = startedStack(port);
        ASSERT_TRUE(stack);
        stack->SetMagicCookie(cookie);
        std::string address = "unchanged";
        int mapped = 0;
        // The first request may go out before the server answers: it gets three tries.
        bool ok = false;
        for (int i = 0; i < 3 && !ok; ++i) ok = stack->TranslateAddress(address, mapped, nullptr, 0);
        ASSERT_TRUE(ok) << server.output();
        EXPECT_EQ(address, "127.0.0.1");
        EXPECT_EQ(mapped, stack->GetLocalPort());
        stack->Stop();
    }
}

TEST(stunStack, integrityAndFingerprintReadBackByTsharkAndOpenssl) {
    if (!haveTool("tshark") || !haveTool("openssl")) GTEST_SKIP() << "tshark or openssl missing";
    const uint16_t port = freePorts(1);
    ASSERT_NE(port, 0);
    char folder[] = "/tmp/vq-stun-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    const std::string capture = std::string(folder) + "/stun.pcap";
    background tshark("exec tshark -i lo -n -f 'udp dst port " + std::to_string(port) + "' -w " + capture);
    ASSERT_TRUE(waitUntil([&] { return tshark.output().find("Capturing on") != std::string::npos; }, 15000));

    auto stack = startedStack(port);
    ASSERT_TRUE(stack);
    stack->SetMagicCookie(true);
    std::string password;
    stack->GetIcePassword(password);
    stack->SetIntegrityKey(password);
    // Requests until tshark has seen one (nobody answers).
    ASSERT_TRUE(waitUntil([&] {
        delete stack->SendBindingRequest(nullptr, nullptr, 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        return commandOutput("tshark -r " + capture + " -Y stun 2>/dev/null | wc -l") != "0\n";
    }, 20000));
    tshark.stop();
    std::istringstream fields(commandOutput("tshark -r " + capture + " -Y stun -T fields -E separator=, "
                                            "-e stun.type -e stun.att.crc32.status -e stun.att.hmac -e udp.payload "
                                            "2>/dev/null | head -1"));
    std::string type, crcStatus, hmac, payload;
    std::getline(fields, type, ',');
    std::getline(fields, crcStatus, ',');
    std::getline(fields, hmac, ',');
    std::getline(fields, payload);
    EXPECT_EQ(type, "0x0001");
    EXPECT_EQ(crcStatus, "1") << "tshark's FINGERPRINT status (1: good)";
    ASSERT_EQ(payload.size(), 2u * 52) << payload;
    ASSERT_EQ(hmac.size(), 40u);
    // HMAC-SHA1 over the header (length field as far as MESSAGE-INTEGRITY) and the attributes before it.
    const std::string signedPart = payload.substr(0, 4) + "0018" + payload.substr(8, 32);
    const std::string bin = std::string(folder) + "/signed.bin";
    ASSERT_EQ(transport_test::shell("echo " + signedPart + " | xxd -r -p > " + bin), 0);
    const std::string mac = commandOutput("openssl dgst -sha1 -hmac '" + password + "' -r " + bin + " | cut -d' ' -f1");
    EXPECT_EQ(mac, hmac + "\n");
    EXPECT_EQ(payload.substr(48, 40), hmac);
    std::filesystem::remove_all(folder);
}

TEST(stunStack, waitsForTheMatchingAnswerAndKeepsOnlyIt) {
    const uint16_t port = freePorts(1);
    responder server("127.0.0.1", port, [](STUNData& request, const std::string& from, int fromPort) {
        // First an answer to another transaction, then the right one.
        return std::vector<datagram>{answerTo(request, "198.51.100.9", 1, 1), answerTo(request, from, fromPort)};
    });
    ASSERT_TRUE(server.bound);
    auto stack = startedStack(port);
    ASSERT_TRUE(stack);
    std::unique_ptr<STUNData> request(stack->SendBindingRequest(nullptr, nullptr, 0));
    STUNData* response = stack->WaitForResponse(request.get(), 2000);
    ASSERT_NE(response, nullptr);
    EXPECT_EQ(response->GetMappedAddress()->GetAddress(), "127.0.0.1");
    EXPECT_EQ(stack->ReceivedCount(), 1);
}

// A peer that sprays answers to other transactions after the right one fills the received list
// only up to its bound, and the answer the wait handed out stays whole meanwhile.
TEST(stunStack, answersSprayedAfterTheMatchKeepTheListBounded) {
    const uint16_t port = freePorts(1);
    responder server("127.0.0.1", port, [](STUNData& request, const std::string& from, int fromPort) {
        std::vector<datagram> out{answerTo(request, from, fromPort)};
        for (int i = 0; i < 400; ++i) out.push_back(answerTo(request, "198.51.100.9", 1 + i, 1));
        return out;
    });
    ASSERT_TRUE(server.bound);
    auto stack = startedStack(port);
    ASSERT_TRUE(stack);
    std::unique_ptr<STUNData> request(stack->SendBindingRequest(nullptr, nullptr, 0));
    STUNData* response = stack->WaitForResponse(request.get(), 2000);
    ASSERT_NE(response, nullptr);
    int last = -1;
    for (int i = 0; i < 100 && stack->ReceivedCount() != last; ++i) {
        last = stack->ReceivedCount();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_LE(stack->ReceivedCount(), STUNStack::maxReceived);
    EXPECT_EQ(response->GetMappedAddress()->GetAddress(), "127.0.0.1");
}

TEST(stunStack, noAnswerLeavesTheCallersValues) {
    const uint16_t port = freePorts(1);
    responder silent("127.0.0.1", port, [](STUNData&, const std::string&, int) { return std::vector<datagram>{}; });
    auto stack = startedStack(port);
    ASSERT_TRUE(stack);
    std::string address = "10.0.0.1";
    int mapped = 4000;
    EXPECT_FALSE(stack->TranslateAddress(address, mapped, nullptr, 0));
    EXPECT_EQ(address, "10.0.0.1");
    EXPECT_EQ(mapped, 4000);
    EXPECT_GE(silent.requests.load(), 1);
}

TEST(stunStack, natTypeCodesOfAnUntranslatedPath) {
    struct row {
        const char* what;
        bool answer;
        bool answerChange;
        int code;
    };
    const row rows[] = {
        {"no answer", false, false, STUN_NAT_UDP_BLOCKED},
        {"change request answered", true, true, STUN_NAT_OPEN_INTERNET},
        {"change request not answered", true, false, STUN_NAT_SYMMETRIC_FIREWALL},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        const uint16_t port = freePorts(1);
        responder server("127.0.0.1", port, [&](STUNData& request, const std::string& from, int fromPort) {
            const bool change = request.FindAttribute(STUN_ATTR_CHANGE_REQUEST) != nullptr;
            if (!r.answer || (change && !r.answerChange)) return std::vector<datagram>{};
            return std::vector<datagram>{answerTo(request, from, fromPort)};
        });
        auto stack = startedStack(port);
        ASSERT_TRUE(stack);
        EXPECT_EQ(stack->DetectNatType(), r.code);
    }
}

TEST(stunStack, portPredictionExtrapolatesTheSecondMapping) {
    networkStartup();   // as the agent has done before any stack starts
    struct row {
        int first, second, predicted;
    };
    for (const row& r : {row{40000, 40002, 40004}, row{40010, 40000, 39990}}) {
        SCOPED_TRACE(r.predicted);
        // The port is free on 127.0.0.1 when chosen; another program may hold it on 127.0.0.2
        // (or take it meanwhile): then another port is tried.
        uint16_t port = 0;
        std::unique_ptr<responder> one, two;
        for (int attempt = 0; attempt < 10 && !(one && one->bound && two && two->bound); ++attempt) {
            two.reset();
            one.reset();
            port = freePorts(1);
            one = std::make_unique<responder>("127.0.0.1", port, [&](STUNData& request, const std::string&, int) {
                return std::vector<datagram>{answerTo(request, "203.0.113.5", r.first)};
            });
            two = std::make_unique<responder>("127.0.0.2", port, [&](STUNData& request, const std::string&, int) {
                return std::vector<datagram>{answerTo(request, "203.0.113.6", r.second)};
            });
        }
        ASSERT_TRUE(one->bound && two->bound);
        std::string address;
        int predicted = 0;
        ASSERT_TRUE(stunPredictPort(address, predicted, "predict", 0, "127.0.0.1", "127.0.0.2", port, 0, -1));
        EXPECT_EQ(address, "203.0.113.5");
        EXPECT_EQ(predicted, r.predicted);
    }
}

} // namespace
} // namespace vq

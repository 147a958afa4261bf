// tshark reads the UDPTL datagrams of a fax call as T.38: primary and secondary IFPs, no
// malformed packets.
#include "t38Tools.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

namespace vq::test {
namespace {

class capturingStack : public recordingFaxStack {
public:
    capturingStack() : recordingFaxStack("fax", 0, "", 0) { SetDataCallback(&capturingStack::capture, this); }
    static void capture(void* user, TransportData* packet)
    {
        static_cast<capturingStack*>(user)->sent.emplace_back(packet->GetDataBytes(),
                                                              packet->GetDataBytes() + packet->GetDataLength());
    }
    std::vector<Bytes> sent;
};

void put16(Bytes& b, uint16_t v)
{
    b.push_back(uint8_t(v >> 8));
    b.push_back(uint8_t(v));
}

void putLE32(std::ofstream& f, uint32_t v)
{
    const uint8_t b[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
    f.write(reinterpret_cast<const char*>(b), 4);
}

// A capture file of raw IPv4 packets, 127.0.0.1:40000 to 127.0.0.1:40002.
void writeCapture(const std::string& path, const std::vector<Bytes>& payloads)
{
    std::ofstream f(path, std::ios::binary);
    putLE32(f, 0xA1B2C3D4);
    const uint8_t version[4] = {2, 0, 4, 0};
    f.write(reinterpret_cast<const char*>(version), 4);
    putLE32(f, 0);
    putLE32(f, 0);
    putLE32(f, 65535);
    putLE32(f, 101);  // raw IP
    uint32_t t = 0;
    for (const Bytes& p : payloads) {
        Bytes ip = {0x45, 0x00};
        put16(ip, uint16_t(28 + p.size()));
        ip.insert(ip.end(), {0x00, 0x00, 0x40, 0x00, 0x40, 17, 0x00, 0x00, 127, 0, 0, 1, 127, 0, 0, 1});
        uint32_t sum = 0;
        for (size_t i = 0; i < 20; i += 2)
            sum += uint32_t(ip[i] << 8 | ip[i + 1]);
        while (sum >> 16)
            sum = (sum & 0xFFFF) + (sum >> 16);
        ip[10] = uint8_t(~sum >> 8);
        ip[11] = uint8_t(~sum);
        put16(ip, 40000);
        put16(ip, 40002);
        put16(ip, uint16_t(8 + p.size()));
        put16(ip, 0);
        ip.insert(ip.end(), p.begin(), p.end());
        t += 20000;
        putLE32(f, t / 1000000);
        putLE32(f, t % 1000000);
        putLE32(f, uint32_t(ip.size()));
        putLE32(f, uint32_t(ip.size()));
        f.write(reinterpret_cast<const char*>(ip.data()), long(ip.size()));
    }
}

std::string run(const std::string& command)
{
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (!p)
        return out;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, p)) > 0)
        out.append(buffer, n);
    pclose(p);
    return out;
}

int occurrences(const std::string& text, const std::string& what)
{
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

TEST(t38Wire, tsharkDecodesOurDatagramsAsT38)
{
    if (system("command -v tshark >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "tshark is not installed";
    capturingStack stack;
    stack.SetRedundancy(3);
    Bytes page(3000, 0x00);
    for (size_t i = 0; i < page.size(); i += 7)
        page[i] = 0x01;
    stack.SetECM(false);
    stack.InsertPage(page.data(), int(page.size()), 1728, false);
    T30Engine* engine = stack.GetEngine();
    // A DIS has come: DCS burst, training, CFR, then the page.
    engine->SetState(2);
    const Bytes dis = {0xFF, 0xC8, T30_DIS, 0x00, 0x74, 0x01, 0x00};
    engine->OnHDLCFrame(dis.data(), int(dis.size()));
    for (int i = 0; i < 120; ++i)
        stack.SendIFP();
    engine->SetState(7);
    for (int i = 0; i < 80; ++i) {
        stack.SendIFP();
        if (engine->GetState() == 20)
            engine->SetState(19);
    }
    ASSERT_GT(stack.sent.size(), 100u);

    const std::string path = (std::filesystem::temp_directory_path() /
                              ("vq-t38-wire-" + std::to_string(getpid()) + ".pcap")).string();
    writeCapture(path, stack.sent);
    const std::string text = run("tshark -n -r '" + path + "' -d udp.port==40002,t38 -2 -V 2>&1");
    if (!std::getenv("VQ_T38_KEEP"))
        std::remove(path.c_str());
    EXPECT_EQ(occurrences(text, "Malformed"), 0) << text.substr(0, 4000);
    EXPECT_EQ(occurrences(text, "ITU-T Recommendation T.38"), int(stack.sent.size()));
    EXPECT_NE(text.find("secondary-ifp-packets"), std::string::npos);
    EXPECT_NE(text.find("t4-non-ecm-data"), std::string::npos);
    EXPECT_NE(text.find("hdlc-fcs-OK"), std::string::npos);
    EXPECT_NE(text.find("v21-preamble"), std::string::npos);
    // The frames inside, reassembled by tshark's T.30 dissector: the DCS and the identity.
    EXPECT_NE(text.find("Facsimile Control: Digital Command Signal"), std::string::npos);
    EXPECT_NE(text.find("Number: UDPTLStack"), std::string::npos);
}

} // namespace
} // namespace vq::test

#pragma once
// Stand-ins for the network and media layer classes, registered under their type words for the
// construction tests. Each records what the "new" command set on it.
#include "agent/layerTypes.h"
#include "agent/stackTypes.h"
#include "core/protocol.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace vq::test {

// A layer whose init answers `initResult` and which counts its destruction.
class recordingLayer : public protocol {
public:
    explicit recordingLayer(const std::string& type, bool uncountedLayer = false)
        : protocol(type, uncountedLayer) {}
    ~recordingLayer() override { ++destroyed(); }
    bool init() override {
        ++inits;
        return initResult && !failAll();
    }
    static int& destroyed() {
        static int n = 0;
        return n;
    }
    // Every recording layer refuses its initialisation while set.
    static bool& failAll() {
        static bool f = false;
        return f;
    }
    bool initResult = true;
    int inits = 0;
};

class failingLayer : public recordingLayer {
public:
    failingLayer() : recordingLayer("failing") { initResult = false; }
};

class fakeUdp : public recordingLayer {
public:
    explicit fakeUdp(bool base) : recordingLayer("udp", base), base(base) {}
    void setPortRange(int n) { range = n; }
    void setPortSkip(int n) { skip = n; }
    int getPortRange() const { return range; }
    bool base;
    int range = 1, skip = 1;
};

class fakeTcp : public recordingLayer {
public:
    fakeTcp() : recordingLayer("tcp") {}
    void setLocalPortRange(int first, int count) {
        firstPort = first;
        portCount = count;
    }
    int firstPort = 0, portCount = 0;
};

class fakeRouter : public recordingLayer {
public:
    fakeRouter() : recordingLayer("router") {}
    void setSecondary(bool s) { secondary = s ? 1 : 0; }
    void setPeer(fakeRouter* p) { partner = p; }
    int secondary = -1;
    fakeRouter* partner = nullptr;
};

class fakeIp : public recordingLayer {
public:
    explicit fakeIp(bool v6) : recordingLayer("ip"), madeV6(v6) {}
    void setDhcp(bool f) { dhcp = f; }
    void setLinkLocal(bool f) { linkLocal = f; }
    void setIpv6(bool f) { ipv6 = f; }
    void setPrefixLength(int n) { prefix = n; }
    void setAddressParameters(int x, int y) {
        a = x;
        b = y;
    }
    void setGatewayAndMask(const std::string& g, const std::string& m) {
        gateway = g;
        mask = m;
    }
    bool addDnsServer(const std::string& s) {
        dnsServers.push_back(s);
        return true;
    }
    void setRangeMembers(int n) { members = n; }
    bool madeV6, dhcp = false, linkLocal = false, ipv6 = false;
    int prefix = 0, a = 0, b = 0, members = 1;
    std::string gateway, mask;
    std::vector<std::string> dnsServers;
};

struct fakeIcmp : recordingLayer {
    fakeIcmp() : recordingLayer("icmp") {}
};
struct fakeIcmp6 : recordingLayer {
    fakeIcmp6() : recordingLayer("icmp6") {}
};
struct fakeDns : recordingLayer {
    fakeDns() : recordingLayer("dns") {}
};

class fakeSip;
class fakeRtp;

class fakeCodec {
public:
    explicit fakeCodec(std::string className) : className(std::move(className)) {}
    bool getAllowDynamicPt() const { return allowDynamic; }
    void setPayloadTypeRx(uint8_t pt) { ptRx = pt; }
    void setPayloadTypeTx(uint8_t pt) { ptTx = pt; }
    void setNext(std::shared_ptr<fakeCodec> n) { next = std::move(n); }
    bool createStack() { return stackMade = true; }
    void setLogTarget(void* target) { logTarget = target; }
    std::string className;
    bool allowDynamic = true, stackMade = false;
    int ptRx = -1, ptTx = -1;
    std::shared_ptr<fakeCodec> next;
    void* logTarget = nullptr;
};

class fakeRtp : public recordingLayer {
public:
    fakeRtp() : recordingLayer("rtp") {}
    void setPassive(bool f) { passive = f; }
    bool set(const std::string& key, const std::string& value) override {
        settings[key] = value;
        return true;
    }
    void setMediaType(const std::string& m) { mediaType = m; }
    void setBuffering(bool f) { buffering = f; }
    void setSip(fakeSip* s) { sip = s; }
    void* getLogTarget() { return &logTarget; }
    bool addCodec(std::shared_ptr<fakeCodec> codec, int, std::string& error) {
        if (codecs.size() >= codecLimit) {
            error = "codec table full";
            return false;
        }
        codecs.push_back(std::move(codec));
        return true;
    }
    bool passive = false, buffering = true;
    std::map<std::string, std::string> settings;
    std::string mediaType;
    fakeSip* sip = nullptr;
    int logTarget = 0;
    size_t codecLimit = 100;
    std::vector<std::shared_ptr<fakeCodec>> codecs;
};

class fakeRtcp : public recordingLayer {
public:
    fakeRtcp() : recordingLayer("rtcp") {}
    void setRtp(fakeRtp* r) { rtp = r; }
    fakeRtp* rtp = nullptr;
};

class fakeSip : public recordingLayer {
public:
    fakeSip() : recordingLayer("sip") {}
    void addRtp(fakeRtp* r) { media.push_back(r); }
    std::vector<fakeRtp*> media;
};

class fakePlayer : public recordingLayer {
public:
    fakePlayer() : recordingLayer("player") {}
    void setFilename(const std::string& name) { fileName = name; }
    std::string fileName;
};

class fakeTls : public recordingLayer {
public:
    fakeTls() : recordingLayer("tls") {}
    void setChainFile(const std::string& f) { chain = f; }
    void setKeyFile(const std::string& f) { key = f; }
    void setCertFile(const std::string& f) { cert = f; }
    std::string chain, key, cert;
};

// Registers every stand-in under its type word (the registry is put back by a snapshot).
inline void registerFakeStackTypes() {
    registerUdpType<fakeUdp>();
    registerTcpType<fakeTcp>();
    registerRouterType<fakeRouter>();
    registerIpTypes<fakeIp, fakeIcmp, fakeIcmp6, fakeUdp, fakeDns>();
    registerRtpType<fakeRtp>([](fakeRtp& r) { r.logTarget = 7; });
    registerRtcpType<fakeRtcp, fakeRtp>();
    registerSipType<fakeSip, fakeRtp>();
    registerCodecType<fakeRtp, fakeUdp, fakeCodec>(
        [](const std::string& className) { return std::make_shared<fakeCodec>(className); });
    registerSimpleLayerType<fakeDns>("dns");
    registerSimpleLayerType<failingLayer>("failing");
    registerFileLayerType<fakePlayer>("player");
    registerTlsType<fakeTls>();
}

} // namespace vq::test

#pragma once
// The rtcp layer: the protocol layer an agent stack places on a udp layer beside an rtp layer.
// Every 4 seconds it sends, for every call leg of that rtp layer, one compound packet (RFC 3550)
// to the leg's remote RTP port + 1: a sender report with what the leg sent, with a reception
// report block once the leg has received, then a source description with CNAME and NAME. The
// RTCP that comes up to it is read only for the LSR of the next report blocks.
#include "core/eventTimer.h"
#include "core/protocol.h"
#include "media/RTCPStack.h"
#include "media/SRTPContext.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace vq {

class rtp;
struct rtpInfo;

class rtcp : public protocol {
public:
    static constexpr uint32_t reportPeriodMs = 4000;

    rtcp();
    ~rtcp() override;

    bool query(const std::vector<std::string>& words, std::string& result) override;
    std::string get() override;
    bool set(const std::string& key, const std::string& value) override;
    bool addressToString(std::span<const uint8_t>, std::string&) override { return false; }
    bool stringToAddress(const std::string&, std::span<uint8_t>) override { return false; }
    int sendUp(msg& packet) override;
    int getIndex(std::string& key, msg& packet) override;
    int sendDown(std::unique_ptr<msg> packet) override;
    std::string getDefinition() override;
    bool init() override;
    bool close() override;

    // The rtp layer whose call legs are reported (set by the agent at creation).
    void setRtp(rtp* layer);
    // The rtp layer held for as long as the hold lives (empty once the layer is gone).
    instanceHold holdRtp() const;
    void setCname(const std::string& text);
    // The NAME item's text ("Name"; protocol::setName is the layer's own name).
    void setSdesName(const std::string& text);
    // One report cycle: a compound packet per call leg of the rtp layer.
    void callback();
    // The compound for one leg (tests read it back); empty when it cannot be built.
    std::vector<uint8_t> buildReport(rtpInfo& stream, const std::string& cname, const std::string& name);
    uint32_t getLastSR() const { return lastSR.load(); }
    RTCPStack& getStack() { return *stack; }

private:
    // The SRTCP contexts of one call leg, derived from the leg's own SRTP contexts.
    struct srtcpLeg {
        std::weak_ptr<rtpInfo> stream;
        std::unique_ptr<SRTPContext> send;
        std::unique_ptr<SRTPContext> receive;
    };
    void recordLastSR(uint32_t value);
    // The leg's contexts when its codec runs SRTP (made on first use); none otherwise. The
    // rtp layer's codec lock is held.
    srtcpLeg* srtcpOf(const std::shared_ptr<rtpInfo>& stream);

    std::atomic<rtp*> media{nullptr};
    std::atomic<int> mediaInstance{0};
    mutable std::mutex textLock;
    std::string cname;
    std::string name;
    std::atomic<uint32_t> lastSR{0};
    std::atomic<uint32_t> lastArrival{0};
    std::unique_ptr<RTCPStack> stack;
    std::mutex srtcpLock;
    std::vector<srtcpLeg> srtcpLegs;
    // Last: goes first, so no report runs into members that are gone.
    std::unique_ptr<eventTimer> timer;
};

} // namespace vq

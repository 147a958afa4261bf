#pragma once
// The RTCP end point of the older framework (RFC 3550): received compound packets decoded into
// their entities and handed to one hook per packet type, the LSR of the last sender report kept
// for the DLSR of the next report, a sender report with SDES built on the stack's timer from the
// figures of a linked RTPStack, APP packets sent, and SRTCP protection of both directions
// through two contexts derived from the RTP stack's SRTP contexts.
//
// The rtp layer's rtcp layer uses one stack without activating it: as decoder (NewData), keeper
// of the LSR, and target of the hooks and of SRTCP protection (ProtectRTCP, UnprotectRTCP).
#include "framework/TransportStack.h"
#include "media/RTCPData.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace vq {

class RTPStack;
class SRTPContext;

class RTCPStack : public TransportStack, public RTCPSenderReportSink {
public:
    RTCPStack(const char* name, int localPort, const char* remoteAddress, int remotePort, int debugLevel,
              int interfaceIndex);
    ~RTCPStack() override;

    bool Activate() override;
    void Deactivate() override;
    // The report cycle: one tick in eight, counted over every stack of the process.
    void OnTimer() override;
    // The received chunk in the data block: SRTCP checked and decrypted, then dispatched.
    void OnReceive() override;
    TransportData* NewData(const void* data, uint32_t length, BasicObject* list) override;
    bool OnSendRaw(const void* data, int length, const std::string& address, int port, int transport,
                   bool* flush) override;

    virtual void OnReceivedSR(RTCPEntity* entity);
    virtual void OnReceivedRR(RTCPEntity* entity);
    virtual void OnReceivedSDES(RTCPEntity* entity);
    virtual void OnReceivedBYE(RTCPEntity* entity);
    virtual void OnReceivedAPP(RTCPEntity* entity);
    virtual void OnSendingSR(RTCPEntity* entity);
    virtual void OnSendingSDES(RTCPEntity* entity);
    virtual void OnSendingAPP(RTCPEntity* entity);

    // Hands every entity of the compound to its hook (XR and unknown types are passed over).
    void Dispatch(RTCPData& data);

    void SetRTPStack(RTPStack* stack) { rtpStack = stack; }
    RTPStack* GetRTPStack() const { return rtpStack; }
    uint32_t GetLastSR() const { return lastSR.load(); }
    // Stores the LSR and the time it arrived (decoding a sender report calls it).
    void SetLastSR(uint32_t value) override;
    // Milliseconds (monotonic) at which the LSR arrived; the construction time until one did.
    uint32_t GetLastSRTime() const { return lastSRTime.load(); }
    uint32_t GetLastSentTimestamp() const { return lastSentTimestamp; }
    uint32_t GetLastSentPacketCount() const { return lastSentPacketCount; }
    void SetLastSentTimestamp(uint32_t value) { lastSentTimestamp = value; }
    void SetLastSentPacketCount(uint32_t value) { lastSentPacketCount = value; }

    bool SendAPP(uint8_t subtype, const char* name, const uint8_t* data, int length);
    bool SendAPPObject(uint8_t subtype, const char* name, BasicObject* object);

    // Both SRTCP contexts from the RTP stack's SRTP contexts (AES counter mode only).
    bool SetupSRTCP(RTPStack* stack);
    // The same from the two SRTP contexts of a stream.
    bool SetupSRTCP(const SRTPContext* tx, const SRTPContext* rx);
    bool HasSRTCP() const { return txContext != nullptr; }
    // Protects a compound in place (capacity: room of the buffer); the new length, the length
    // unchanged without a send context, 0 on failure.
    int ProtectRTCP(uint8_t* packet, int length, int capacity, uint32_t ssrc);
    // Checks and decrypts a received compound in place; the plain length, the length unchanged
    // without a receive context, 0 when it fails authentication (it is then dropped).
    int UnprotectRTCP(uint8_t* packet, int length);

    // The same with a given context (a stream's own).
    static int ProtectWith(SRTPContext& context, uint8_t* packet, int length, int capacity, uint32_t ssrc);
    static int UnprotectWith(SRTPContext& context, uint8_t* packet, int length);

    // DLSR units (1/65536 s) of the milliseconds since the LSR arrived, without overflow.
    static uint32_t DelaySinceLastSR(uint32_t elapsedMs);

private:
    std::unique_ptr<SRTPContext> txContext;
    std::unique_ptr<SRTPContext> rxContext;
    std::atomic<uint32_t> lastSR{0};
    std::atomic<uint32_t> lastSRTime{0};
    RTPStack* rtpStack = nullptr;
    uint32_t lastSentTimestamp = 0;
    uint32_t lastSentPacketCount = 0;
    std::timed_mutex receiveLock;
    std::mutex srtcpLock;
};

} // namespace vq

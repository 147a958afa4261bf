#include "media/RTCPStack.h"

#include "core/util/process.h"
#include "media/RTPStack.h"
#include "media/SRTPContext.h"

#include <chrono>
#include <cstring>
#include <vector>

namespace vq {

namespace {

// One tick in eight builds a report, counted over every stack of the process.
std::atomic<int> reportCountdown{0};

} // namespace

RTCPStack::RTCPStack(const char* name, int localPort, const char* remoteAddress, int remotePort, int debugLevel,
                     int interfaceIndex)
    : TransportStack(name, localPort, remoteAddress, remotePort, debugLevel, interfaceIndex, "")
{
    SetTag("rtcp");
    SetTimerRate(2);
    SetAcceptAnySource(false);
    lastSRTime = currentTickMs();
}

RTCPStack::~RTCPStack()
{
    // The report cycle must not run into a half-destroyed stack.
    StopTimer();
}

bool RTCPStack::Activate()
{
    if (!TransportStack::Activate())
        return false;
    Log(this, "RTCPStack activated");
    return true;
}

void RTCPStack::Deactivate()
{
    TransportStack::Deactivate();
    Log(this, "RTCPStack deactivated");
}

void RTCPStack::SetLastSR(uint32_t value)
{
    lastSR = value;
    lastSRTime = currentTickMs();
}

uint32_t RTCPStack::DelaySinceLastSR(uint32_t elapsedMs)
{
    return uint32_t(uint64_t(elapsedMs) * 65536u / 1000u);
}

TransportData* RTCPStack::NewData(const void* data, uint32_t length, BasicObject* list)
{
    return new RTCPData(this, static_cast<const uint8_t*>(data), int(length), list);
}

void RTCPStack::Dispatch(RTCPData& data)
{
    RTCPEntity* last = data.GetEntities();
    for (BasicObject* o = last ? last->GetFirst() : nullptr; o; o = o->GetNext()) {
        auto* entity = static_cast<RTCPEntity*>(o);
        switch (entity->GetPacketType()) {
        case RTCP_SR: OnReceivedSR(entity); break;
        case RTCP_RR: OnReceivedRR(entity); break;
        case RTCP_SDES: OnReceivedSDES(entity); break;
        case RTCP_BYE: OnReceivedBYE(entity); break;
        case RTCP_APP: OnReceivedAPP(entity); break;
        default: break;
        }
    }
}

void RTCPStack::OnReceive()
{
    std::vector<uint8_t> packet(GetDataBytes(), GetDataBytes() + GetDataLength());
    const int length = UnprotectRTCP(packet.data(), int(packet.size()));
    if (length <= 0)
        return;
    std::unique_lock hold(receiveLock, std::chrono::milliseconds(100));
    if (!hold.owns_lock())
        return;
    std::unique_ptr<TransportData> data(NewData(packet.data(), uint32_t(length), nullptr));
    if (auto* compound = dynamic_cast<RTCPData*>(data.get()))
        Dispatch(*compound);
}

bool RTCPStack::OnSendRaw(const void* data, int length, const std::string& address, int port, int transport,
                          bool* flush)
{
    if (!txContext)
        return TransportStack::OnSendRaw(data, length, address, port, transport, flush);
    std::vector<uint8_t> packet(size_t(length) + SRTP_MAX_PROTECTION_ROOM);
    std::memcpy(packet.data(), data, size_t(length));
    const uint32_t ssrc = rtpStack ? rtpStack->GetSSRC() : 0;
    const int n = ProtectRTCP(packet.data(), length, int(packet.size()), ssrc);
    if (n <= 0)
        return false;
    return TransportStack::OnSendRaw(packet.data(), n, address, port, transport, flush);
}

void RTCPStack::OnTimer()
{
    int current = reportCountdown.load();
    for (;;) {
        if (current != 0) {
            if (reportCountdown.compare_exchange_weak(current, current - 1))
                return;
            continue;
        }
        if (reportCountdown.compare_exchange_weak(current, 7))
            break;
    }
    RTPStack* stack = rtpStack;
    if (!stack)
        return;
    auto* block = new RTCPReportBlock(this, nullptr, 0, nullptr);
    block->SetSSRC(stack->GetRemoteSSRC());
    uint8_t fraction = 0;
    int32_t cumulative = 0;
    stack->GetReportLoss(fraction, cumulative);
    block->SetFractionLost(fraction);
    block->SetCumulativeLost(uint32_t(cumulative) & 0xFFFFFF);
    block->SetHighestSequence(stack->GetExtendedMaxSeq());
    block->SetJitter(0);
    block->SetLSR(lastSR.load());
    block->SetDLSR(DelaySinceLastSR(currentTickMs() - lastSRTime.load()));

    auto* sr = new RTCPEntity(this, nullptr, 0, nullptr);
    sr->SetPacketType(RTCP_SR);
    sr->SetSSRC(stack->GetSSRC());
    sr->SetRTPTimestamp(stack->GetTimestamp());
    sr->SetPacketCount(stack->GetSequenceNumber());
    sr->SetOctetCount(stack->GetTimestamp());
    sr->SetReportBlock(block);
    lastSentTimestamp = stack->GetTimestamp();
    lastSentPacketCount = stack->GetSequenceNumber();
    OnSendingSR(sr);

    char cname[300];
    std::snprintf(cname, sizeof cname, "%d@%s", int32_t(stack->GetSSRC()), GetLocalAddress(false).c_str());
    auto* cnameItem = new RTCPItem(this, nullptr, 0, nullptr);
    cnameItem->SetType(RTCP_SDES_CNAME);
    cnameItem->SetText(cname);
    auto* nameItem = new RTCPItem(this, nullptr, 0, cnameItem);
    nameItem->SetType(RTCP_SDES_NAME);
    nameItem->SetText(stack->GetName().c_str());
    auto* chunk = new RTCPChunk(this, nullptr, 0, nullptr);
    chunk->SetSSRC(stack->GetSSRC());
    chunk->SetItems(nameItem);
    auto* sdes = new RTCPEntity(this, nullptr, 0, sr);
    sdes->SetPacketType(RTCP_SDES);
    sdes->SetSSRC(stack->GetSSRC());
    sdes->SetChunk(chunk);
    OnSendingSDES(sdes);

    auto* data = new RTCPData(this, nullptr, 0, nullptr);
    data->SetEntities(sdes);
    data->Encode();
    SendData(data, false);
}

bool RTCPStack::SendAPP(uint8_t subtype, const char* name, const uint8_t* data, int length)
{
    auto* app = new RTCPEntity(this, nullptr, 0, nullptr);
    app->SetPacketType(RTCP_APP);
    app->SetSSRC(rtpStack ? rtpStack->GetSSRC() : 0);
    app->SetCount(subtype);
    app->SetAppName(name ? name : "");
    if (data && length > 0)
        app->SetAppData(data, length);
    OnSendingAPP(app);
    auto* packet = new RTCPData(this, nullptr, 0, nullptr);
    packet->SetEntities(app);
    packet->Encode();
    SendData(packet, false);
    return true;
}

bool RTCPStack::SendAPPObject(uint8_t subtype, const char* name, BasicObject* object)
{
    if (!object)
        return SendAPP(subtype, name, nullptr, 0);
    return SendAPP(subtype, name, object->GetDataBytes(), int(object->GetDataLength()));
}

bool RTCPStack::SetupSRTCP(RTPStack* stack)
{
    return stack && SetupSRTCP(stack->GetTxSrtpContext(), stack->GetRxSrtpContext());
}

bool RTCPStack::SetupSRTCP(const SRTPContext* tx, const SRTPContext* rx)
{
    if (!tx || !rx || tx->GetCipher() != SRTP_CIPHER_AES_CM || rx->GetCipher() != SRTP_CIPHER_AES_CM)
        return false;
    std::lock_guard hold(srtcpLock);
    if (!txContext)
        txContext = std::make_unique<SRTPContext>();
    if (!rxContext)
        rxContext = std::make_unique<SRTPContext>();
    if (!txContext->DeriveFrom(*tx))
        return false;
    return rxContext->DeriveFrom(*rx);
}

int RTCPStack::ProtectWith(SRTPContext& context, uint8_t* packet, int length, int capacity, uint32_t ssrc)
{
    if (length < 8 || length + 4 + context.GetTrailerLength() > capacity)
        return 0;
    // The sender SSRC of the first packet keys the counter (RFC 3711 4.1.1).
    if (ssrc == 0)
        ssrc = uint32_t(packet[4]) << 24 | uint32_t(packet[5]) << 16 | uint32_t(packet[6]) << 8 | packet[7];
    context.SetSSRC(ssrc);
    const int n = context.Encrypt(packet + 8, length - 8, packet + 8);
    if (n <= 0)
        return 0;
    const int total = n + 8;
    return total + context.AppendTag(packet, total);
}

int RTCPStack::UnprotectWith(SRTPContext& context, uint8_t* packet, int length)
{
    if (length < 8 || !context.CheckAuthentication(packet, length))
        return 0;
    const int n = length - context.GetTrailerLength();
    if (n < 12)
        return 0;
    context.SetSSRC(uint32_t(packet[4]) << 24 | uint32_t(packet[5]) << 16 | uint32_t(packet[6]) << 8 | packet[7]);
    const int plain = context.Decrypt(packet + 8, n - 8, packet + 8);
    return plain > 0 ? plain + 8 : 0;
}

int RTCPStack::ProtectRTCP(uint8_t* packet, int length, int capacity, uint32_t ssrc)
{
    std::lock_guard hold(srtcpLock);
    if (!txContext)
        return length;
    return ProtectWith(*txContext, packet, length, capacity, ssrc);
}

int RTCPStack::UnprotectRTCP(uint8_t* packet, int length)
{
    std::lock_guard hold(srtcpLock);
    if (!rxContext)
        return length;
    const int n = UnprotectWith(*rxContext, packet, length);
    if (n <= 0)
        Log(this, "Cannot authenticate incoming packet");
    return n;
}

void RTCPStack::OnReceivedSR(RTCPEntity*) { Log(this, "OnReceivedSR"); }
void RTCPStack::OnReceivedRR(RTCPEntity*) { Log(this, "OnReceivedRR"); }
void RTCPStack::OnReceivedSDES(RTCPEntity*) { Log(this, "OnReceivedSDES"); }
void RTCPStack::OnReceivedBYE(RTCPEntity*) { Log(this, "OnReceivedBYE"); }
void RTCPStack::OnReceivedAPP(RTCPEntity*) { Log(this, "OnReceivedAPP"); }
void RTCPStack::OnSendingSR(RTCPEntity*) { Log(this, "Sending RTCP SR"); }
void RTCPStack::OnSendingSDES(RTCPEntity*) { Log(this, "Sending RTCP SDES"); }
void RTCPStack::OnSendingAPP(RTCPEntity*) { Log(this, "Sending RTCP APP"); }

} // namespace vq

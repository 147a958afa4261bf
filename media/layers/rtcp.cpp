#include "media/layers/rtcp.h"

#include "core/util/process.h"
#include "media/RTPStack.h"
#include "media/layers/rtp.h"

#include <algorithm>
#include <cstring>
#include <time.h>

namespace vq {

namespace {

// Seconds from 1900 to 1970.
constexpr uint64_t ntpEpochOffset = 2208988800ULL;

void ntpNow(uint32_t& seconds, uint32_t& fraction)
{
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    seconds = uint32_t(uint64_t(now.tv_sec) + ntpEpochOffset);
    fraction = uint32_t((uint64_t(now.tv_nsec) << 32) / 1000000000ULL);
}

} // namespace

rtcp::rtcp() : protocol("rtcp")
{
    cname = "rtcp+rtcp";
    name = "rtcp";
    stack = std::make_unique<RTCPStack>("", 0, "", 0, 0, 0);
    lastArrival = currentTickMs();
    timer = std::make_unique<eventTimer>();
}

rtcp::~rtcp()
{
    timer->clearEvents();
    timer.reset();
    stack.reset();
}

void rtcp::setRtp(rtp* layer)
{
    mediaInstance = layer ? layer->getInstanceId() : 0;
    media = layer;
}

protocol::instanceHold rtcp::holdRtp() const
{
    rtp* layer = media.load();
    if (!layer)
        return {};
    return protocol::holdInstance(mediaInstance.load(), layer);
}

bool rtcp::init()
{
    timer->clearEvents();
    timer->addEvent(1, reportPeriodMs, [this](vq::event&) {
        callback();
        return true;
    });
    return true;
}

bool rtcp::close()
{
    timer->clearEvents();
    protocol::close();
    return true;
}

bool rtcp::query(const std::vector<std::string>& words, std::string& result)
{
    return protocol::query(words, result);
}

void rtcp::setCname(const std::string& text)
{
    std::lock_guard hold(textLock);
    cname = text;
}

void rtcp::setSdesName(const std::string& text)
{
    std::lock_guard hold(textLock);
    name = text;
}

bool rtcp::set(const std::string& key, const std::string& value)
{
    if (key == "Cname")
        setCname(value);
    else if (key == "Name")
        setSdesName(value);
    else
        return protocol::set(key, value);
    return true;
}

std::string rtcp::get()
{
    std::string out = protocol::get();
    if (!out.empty())
        out += "\n";
    const std::string id = getId();
    std::lock_guard hold(textLock);
    out += "set " + id + " Cname " + cname + "\n";
    out += "set " + id + " Name " + name;
    return out;
}

std::string rtcp::getDefinition()
{
    const instanceHold held = holdRtp();
    return newCommandPrefix() + " " + idOf(lower) + " rtcp " + idOf(held ? held.get() : lower);
}

int rtcp::getIndex(std::string& key, msg& packet)
{
    key = "pass";
    return protocol::getIndex(key, packet);
}

int rtcp::sendDown(std::unique_ptr<msg> packet)
{
    if (!packet || !lower)
        return 0;
    packet->setProtocol("rtcp");
    return lower->down(this, std::move(packet));
}

void rtcp::recordLastSR(uint32_t value)
{
    lastSR = value;
    lastArrival = currentTickMs();
}

rtcp::srtcpLeg* rtcp::srtcpOf(const std::shared_ptr<rtpInfo>& stream)
{
    const instanceHold held = holdRtp();
    rtp* layer = held ? media.load() : nullptr;
    if (!layer || !layer->isNegotiateSrtp())
        return nullptr;
    // Legs that ended go with their contexts.
    srtcpLegs.erase(std::remove_if(srtcpLegs.begin(), srtcpLegs.end(),
                                   [](const srtcpLeg& leg) { return leg.stream.expired(); }),
                    srtcpLegs.end());
    for (auto& leg : srtcpLegs)
        if (leg.stream.lock() == stream)
            return &leg;
    // From the leg's own SRTP contexts (a codec entry may carry several calls, each with its
    // keys).
    rtpLegSrtp* contexts = stream ? stream->srtp.get() : nullptr;
    if (!contexts)
        return nullptr;
    srtcpLeg leg;
    leg.stream = stream;
    leg.send = std::make_unique<SRTPContext>();
    leg.receive = std::make_unique<SRTPContext>();
    {
        std::lock_guard sending(contexts->sendLock);
        if (!leg.send->DeriveFrom(contexts->send))
            return nullptr;
    }
    {
        std::lock_guard receiving(contexts->receiveLock);
        if (!leg.receive->DeriveFrom(contexts->receive))
            return nullptr;
    }
    srtcpLegs.push_back(std::move(leg));
    return &srtcpLegs.back();
}

int rtcp::sendUp(msg& packet)
{
    log(7, "%s: rtcp processing data", "rtcp::sendUp");
    const int length = packet.getLength(-1);
    if (length <= 0)
        return 2;
    std::vector<uint8_t> bytes(packet.getData(-1), packet.getData(-1) + length);
    int plain = length;
    // The rtp layer stays while this packet uses it, whoever removes it meanwhile.
    const instanceHold held = holdRtp();
    if (rtp* layer = held ? media.load() : nullptr; layer && layer->isNegotiateSrtp() && length >= 8) {
        // SRTCP of the leg whose far end sent it (by its SSRC), else of the first leg.
        const uint32_t ssrc = uint32_t(bytes[4]) << 24 | uint32_t(bytes[5]) << 16 | uint32_t(bytes[6]) << 8 | bytes[7];
        std::lock_guard codecs(layer->getCodecMap().lock);
        std::lock_guard hold(srtcpLock);
        srtcpLeg* chosen = nullptr;
        layer->getCodecMap().forEachEntry([&](uint8_t, const std::shared_ptr<codecInfo>& entry) {
            for (const auto& stream : entry->getStreams()) {
                srtcpLeg* leg = srtcpOf(stream);
                if (leg && (!chosen || stream->farEndSsrc == ssrc))
                    chosen = leg;
            }
        });
        if (chosen) {
            plain = RTCPStack::UnprotectWith(*chosen->receive, bytes.data(), length);
            if (plain <= 0) {
                log(3, "%s: cannot authenticate incoming packet", "rtcp::sendUp");
                return 2;
            }
        }
    }
    std::unique_ptr<TransportData> data(stack->NewData(bytes.data(), uint32_t(plain), nullptr));
    auto* compound = dynamic_cast<RTCPData*>(data.get());
    if (compound && compound->GetEntities()) {
        // Only a compound that carried a sender report moves the LSR and its arrival time.
        bool report = false;
        for (BasicObject* o = compound->GetEntities()->GetFirst(); o; o = o->GetNext())
            report = report || static_cast<RTCPEntity*>(o)->GetPacketType() == RTCP_SR;
        if (report)
            recordLastSR(stack->GetLastSR());
        stack->Dispatch(*compound);
    }
    return 2;
}

std::vector<uint8_t> rtcp::buildReport(rtpInfo& stream, const std::string& cnameText, const std::string& nameText)
{
    RTCPStack* owner = stack.get();
    auto* sr = new RTCPEntity(owner, nullptr, 0, nullptr);
    // A stream that has sent no RTP yet reports as a receiver (RFC 3550 6.4).
    sr->SetPacketType(stream.packetsSent != 0 ? RTCP_SR : RTCP_RR);
    sr->SetSSRC(stream.ssrc);
    uint32_t seconds = 0, fraction = 0;
    ntpNow(seconds, fraction);
    sr->SetNTPSeconds(seconds);
    sr->SetNTPFraction(fraction);
    sr->SetRTPTimestamp(stream.nextTimestamp);
    sr->SetPacketCount(stream.packetsSent);
    sr->SetOctetCount(stream.octetsSent);
    if (stream.receivedCount != 0) {
        auto* block = new RTCPReportBlock(owner, nullptr, 0, nullptr);
        block->SetSSRC(stream.farEndSsrc);
        // Fraction lost of this report interval (RFC 3550 6.4.1).
        const int64_t lostNow = int64_t(stream.lostCount) - stream.reportedLost;
        const int64_t expected = int64_t(stream.receivedCount) - stream.reportedReceived + lostNow;
        uint8_t lostFraction = 0;
        if (expected > 0 && lostNow > 0)
            lostFraction = uint8_t(std::min<int64_t>(255, (lostNow << 8) / expected));
        stream.reportedLost = stream.lostCount;
        stream.reportedReceived = stream.receivedCount;
        block->SetFractionLost(lostFraction);
        block->SetCumulativeLost(uint32_t(std::min<int64_t>(stream.lostCount, 0x7FFFFF)));
        block->SetHighestSequence((stream.sequenceCycles << 16) | stream.farEndSequence);
        block->SetJitter(uint32_t(stream.jitter));
        block->SetLSR(lastSR.load());
        block->SetDLSR(lastSR.load() == 0 ? 0 : RTCPStack::DelaySinceLastSR(currentTickMs() - lastArrival.load()));
        sr->SetReportBlock(block);
    }
    stack->OnSendingSR(sr);
    auto* cnameItem = new RTCPItem(owner, nullptr, 0, nullptr);
    cnameItem->SetType(RTCP_SDES_CNAME);
    cnameItem->SetText(cnameText.c_str());
    auto* nameItem = new RTCPItem(owner, nullptr, 0, cnameItem);
    nameItem->SetType(RTCP_SDES_NAME);
    nameItem->SetText(nameText.c_str());
    auto* chunk = new RTCPChunk(owner, nullptr, 0, nullptr);
    chunk->SetSSRC(stream.ssrc);
    chunk->SetItems(nameItem);
    auto* sdes = new RTCPEntity(owner, nullptr, 0, sr);
    sdes->SetPacketType(RTCP_SDES);
    sdes->SetSSRC(stream.ssrc);
    sdes->SetChunk(chunk);
    stack->OnSendingSDES(sdes);
    RTCPData data(owner, nullptr, 0, nullptr);
    data.SetEntities(sdes);
    const int length = data.Encode();
    if (length <= 0)
        return {};
    std::vector<uint8_t> out(size_t(length) + 32);
    std::memcpy(out.data(), data.GetDataBytes(), size_t(length));
    out.resize(size_t(length));
    return out;
}

void rtcp::callback()
{
    // The rtp layer stays while its streams are read, whoever removes it meanwhile.
    instanceHold held = holdRtp();
    rtp* layer = held ? media.load() : nullptr;
    if (!layer)
        return;
    std::string cnameText, nameText;
    {
        std::lock_guard hold(textLock);
        cnameText = cname;
        nameText = name;
    }
    // The reports are built under the rtp layer's codec lock and sent after it is released: a
    // receiving thread may hold a lower layer's lock while it waits for the codec lock.
    std::vector<std::unique_ptr<msg>> reports;
    {
        codecList& codecs = layer->getCodecMap();
        std::lock_guard hold(codecs.lock);
        // A call leg that several codec entries hold is reported once per cycle.
        std::vector<std::shared_ptr<rtpInfo>> streams;
        codecs.forEachEntry([&](uint8_t, const std::shared_ptr<codecInfo>& entry) {
            for (auto& stream : entry->getStreams())
                if (std::find(streams.begin(), streams.end(), stream) == streams.end())
                    streams.push_back(std::move(stream));
        });
        for (const auto& stream : streams) {
            log(7, "%s: rtcp callback", "rtcp::callback");
            std::vector<uint8_t> report = buildReport(*stream, cnameText, nameText);
            if (report.empty())
                continue;
            {
                std::lock_guard protecting(srtcpLock);
                if (srtcpLeg* leg = srtcpOf(stream)) {
                    const int plain = int(report.size());
                    report.resize(report.size() + SRTP_MAX_PROTECTION_ROOM);
                    const int n =
                        RTCPStack::ProtectWith(*leg->send, report.data(), plain, int(report.size()), stream->ssrc);
                    if (n <= 0)
                        continue;
                    report.resize(size_t(n));
                }
            }
            auto packet = std::make_unique<msg>();
            packet->setL3Destination(stream->remoteAddress);
            packet->setL4Destination(std::to_string(int(uint16_t(codecNumber(stream->remotePort))) + 1));
            packet->setData(report.data(), int(report.size()));
            reports.push_back(std::move(packet));
        }
    }
    held.release();
    for (auto& packet : reports)
        down(this, std::move(packet));
}

} // namespace vq

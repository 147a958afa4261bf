// The media binding of a real rtp layer.
#include "sip/layer/rtpMediaAdapter.h"

#include "media/codec/baseCodec.h"
#include "media/layers/rtp.h"
#include "sip/stack/MediaDescription.h"
#include "sip/stack/xpText.h"

#include <algorithm>
#include <cstdint>
#include <strings.h>

namespace vq {

namespace {

std::string codecPart(const std::string& name) { return name.substr(0, name.find('/')); }

// The table's second argument: the kbit/s rate of g726, the clock of telephone events, and for
// the codecs with two clocks whether the offer's rate is the second one.
int subIndexOf(const codecMediaOffer& offer)
{
    switch (offer.rtpmapIndex) {
    case 6:
    case 100:
        return offer.rate;
    case 25:
    case 28:
    case 31:
        return offer.rate == 8000 ? 0 : 1;
    case 29:
    case 30:
    case 36:
        return offer.rate == 16000 ? 0 : 1;
    default:
        return 0;
    }
}

} // namespace

std::string rtpMediaAdapter::getMediaType() { return layer.getMediaType(); }

void rtpMediaAdapter::enableCodecs(bool on) { layer.enableCodecs(on); }

std::string rtpMediaAdapter::encodingOf(const codecMediaOffer& offer)
{
    char text[64];
    if (!sdpCodecRtpmap(offer.mimeLowercase, text, sizeof text, offer.rtpmapIndex, subIndexOf(offer),
                        offer.variant != 0))
        return std::string();
    return text;
}

MediaDescription* rtpMediaAdapter::describe(const std::vector<codecMediaOffer>& offers)
{
    MediaDescription* last = nullptr;
    for (const codecMediaOffer& offer : offers) {
        const std::string encoding = encodingOf(offer);
        if (encoding.empty())
            continue;
        last = new MediaDescription(encoding.c_str(), offer.mediaType.c_str(), offer.profile.c_str(),
                                    offer.packetTime, offer.payloadType, offer.address.c_str(), offer.port,
                                    offer.fmtp.c_str(), last);
        last->SetPortStep(offer.portStep);
        last->SetPortCount(offer.portCount);
        if (!offer.crypto.empty())
            last->SetCrypto(offer.crypto.c_str());
        last->SetDecodeOnly(offer.decodeOnly);
    }
    return last;
}

MediaDescription* rtpMediaAdapter::buildSessionDescription(const std::vector<protocol*>& rtpLayers,
                                                           bool& sameAddress)
{
    std::vector<rtp*> layers;
    for (protocol* p : rtpLayers)
        if (auto* r = dynamic_cast<rtp*>(p))
            layers.push_back(r);
    std::vector<codecMediaOffer> offers;
    if (layers.empty() || !rtp::buildSessionDescription(layers, sameAddress, offers))
        return nullptr;
    return describe(offers);
}

std::vector<rtpMediaLine> rtpMediaAdapter::linesOf(MediaDescription* list)
{
    std::vector<rtpMediaLine> lines;
    for (MediaDescription* m = list ? list->First() : nullptr; m; m = m->Next()) {
        rtpMediaLine line;
        line.encodingName = m->GetEncodingName();
        line.address = m->GetAddress();
        line.port = m->GetPort();
        line.hold = m->IsOnHold();
        line.plain = xpFindNoCase(m->GetTransport(), "SAVP") == std::string::npos && m->GetCrypto().empty();
        line.fmtp = m->GetFmtp();
        // TIAS counts the media alone (RFC 3890); AS the packets' headers too, about 5 % of them.
        line.bandwidth = m->GetTiasBandwidth() > 0 ? m->GetTiasBandwidth()
                         : m->GetBandwidth() > 0   ? int(std::min<int64_t>(int64_t(m->GetBandwidth()) * 950, INT32_MAX))
                                                   : 0;
        lines.push_back(std::move(line));
    }
    return lines;
}

bool rtpMediaAdapter::newMedia(const mediaStart& start)
{
    std::vector<rtpMediaLine> lines = linesOf(start.local);
    // A receive-only leg sends nothing; it still receives, and the entry's other legs still send.
    if (start.receiveOnly)
        for (rtpMediaLine& line : lines)
            line.receiveOnly = true;
    const std::vector<rtpMediaLine> remote = linesOf(start.remote);
    std::vector<uint8_t> payloadTypes;
    std::vector<std::string> fmtps;
    for (size_t i = 0; i < start.codecNames.size(); ++i) {
        const int pt = i < start.payloadTypes.size() ? start.payloadTypes[i] : -1;
        payloadTypes.push_back(pt >= 0 ? uint8_t(pt & 0xFF) : 0);
        // The fmtp the remote side gave the payload type this codec was agreed on (an offer may
        // list one encoding under several payload types with different parameters; the answer
        // keeps the offer's numbers, RFC 3264 §6.1), whatever its place in the remote list; with
        // no line of that payload type, the first line of the same encoding.
        std::string fmtp;
        bool named = false;
        const std::string name = codecPart(start.codecNames[i]);
        for (MediaDescription* r = start.remote ? start.remote->First() : nullptr; r; r = r->Next()) {
            if (strcasecmp(codecPart(r->GetEncodingName()).c_str(), name.c_str()) != 0)
                continue;
            if (r->GetPayloadType() == pt) {
                fmtp = r->GetFmtp();
                break;
            }
            if (!named) {
                fmtp = r->GetFmtp();
                named = true;
            }
        }
        fmtps.push_back(fmtp);
    }
    const bool started = layer.newMedia(&lines, &remote, start.crypto, start.outgoing ? 1 : 0, start.localAddress,
                                        start.localPort, start.remoteAddress, start.remotePort, start.codecNames,
                                        payloadTypes, fmtps, start.session);
    // The codecs' answer fmtp goes back into the local list.
    size_t i = 0;
    for (MediaDescription* m = start.local ? start.local->First() : nullptr; m && i < lines.size(); m = m->Next(), ++i)
        if (lines[i].fmtp != m->GetFmtp())
            m->SetFmtp(lines[i].fmtp.c_str());
    return started;
}

void rtpMediaAdapter::endMedia(const std::string& localAddress, const std::string& localPort,
                               const std::string& remoteAddress, const std::string& remotePort,
                               const std::string& session)
{
    layer.endMedia(localAddress, localPort, remoteAddress, remotePort, session);
}

bool rtpMediaAdapter::linkStreams(MediaDescription* first, const std::string& firstSession,
                                  MediaDescription* second, const std::string& secondSession)
{
    if (!first || !second)
        return false;
    layer.linkHairpin(linesOf(first), linesOf(second), firstSession, secondSession);
    return true;
}

void rtpMediaAdapter::clearStreamBuffer() { layer.clearStreamBuffer(""); }

} // namespace vq

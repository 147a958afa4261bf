// SDP text from media description lists and back.
#include "applayers/STUNStack.h"
#include "media/srtpCryptoAttribute.h"
#include "sip/stack/MediaDescription.h"
#include "sip/stack/XPEndPoint.h"
#include "sip/stack/xpText.h"

#include <cstdarg>
#include <cstdio>
#include <string_view>
#include <vector>

namespace vq {

namespace {

void appendLine(std::string& out, const std::string& line)
{
    out += line;
    out += "\r\n";
}

std::string format(const char* f, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* f, ...)
{
    char buffer[2048];
    va_list args;
    va_start(args, f);
    std::vsnprintf(buffer, sizeof buffer, f, args);
    va_end(args);
    return buffer;
}

} // namespace

void writeSdpSession(std::string& out, XPEndPoint* ep, MediaDescription* media, int sessionId, int sessionVersion,
                     bool useLocalAddress)
{
    out.clear();
    const bool v6 = ep->IsIPv6();
    const char* ipv = v6 ? "IP6" : "IP4";
    const std::string local = ep->GetLocalAddress(false);
    const std::string user = ep->GetUsername().empty() ? "unknown" : ep->GetUsername();
    appendLine(out, "v=0");
    appendLine(out, format("o=%s %d %d %s %s %s", user.c_str(), sessionId, sessionVersion, "IN", ipv, local.c_str()));
    appendLine(out, format(ep->GetFancySdp() ? "s=%s [%d]" : "s=%s %d", ep->GetSessionName().c_str(), sessionId));
    if (ep->GetSessionLevelConnection()) {
        std::string addr = useLocalAddress || !media ? local : media->GetAddress();
        if (!ep->GetIceSupport()) {
            int port = media ? media->GetPort() : 0;
            ep->TranslateAddress(addr, port);
        }
        if (media && media->IsOnHold())
            addr = v6 ? "::" : "0.0.0.0";
        appendLine(out, format("c=%s %s %s", "IN", ipv, addr.c_str()));
    }
    appendLine(out, "t=0 0");
    if (ep->GetIceSupport() && ep->GetStunStack()) {
        std::string pwd, ufrag;
        ep->GetStunStack()->GetIcePassword(pwd);
        ep->GetStunStack()->GetIceUfrag(ufrag);
        appendLine(out, "a=ice-pwd:" + pwd);
        appendLine(out, "a=ice-ufrag:" + ufrag);
    }
}

int MediaDescription::WriteSdpMedia(std::string& out, XPEndPoint* ep, bool offer)
{
    out.clear();
    const bool v6 = ep->IsIPv6();
    const char* ipv = v6 ? "IP6" : "IP4";
    std::vector<std::string> written;
    int m = 0;
    for (MediaDescription* e = First(); e; e = e->Next()) {
        if (xpEqualNoCase(e->encodingName, "fake"))
            continue;
        bool seen = false;
        for (const auto& t : written)
            seen = seen || xpEqualNoCase(t, e->mediaType);
        if (seen)
            continue;
        written.push_back(e->mediaType);
        ++m;
        // Stream address and port, through the cached or a new translation.
        std::string a = e->address;
        int p = e->port;
        if (!e->publicAddress.empty() && (e->publicAddress != a || e->publicPort == p)) {
            a = e->publicAddress;
            p = e->publicPort;
        } else {
            ep->TranslateAddress(a, p);
            e->publicAddress = a;
            e->publicPort = p;
            if (ep->GetIceSupport()) {
                a = e->address;
                p = e->port;
            }
        }
        std::string formats = format("m=%s %d %s", e->mediaType.c_str(), p, e->transport.c_str());
        std::string attributes;
        // Formats marked decode-only (a list not negotiated yet: an offer) are left out beside
        // formats that send; a medium of nothing else is offered receive-only. An agreed list
        // offered again (a re-INVITE's) leaves out its agreed decode-only formats the same way.
        const bool receiveOnly = !SendsMediaType(e->mediaType);
        auto leftOut = [offer](const MediaDescription* q) { return q->decodeOnly || (offer && q->agreedDecodeOnly); };
        bool decodeOnly = false;
        for (MediaDescription* q = First(); q; q = q->Next())
            decodeOnly = decodeOnly || (leftOut(q) && q->mediaType == e->mediaType);
        bool onceCrypto = false, onceAccept = false, oncePath = false, onceSelector = false, onceControl = false,
             onceBandwidth = false, onceDirection = false, onceSilence = false, oncePtime = false, firstRtp = true;
        for (MediaDescription* q = First(); q; q = q->Next()) {
            if (!xpEqualNoCase(q->mediaType, e->mediaType) || xpEqualNoCase(q->encodingName, "fake") ||
                (leftOut(q) && !receiveOnly))
                continue;
            const std::string& en = q->encodingName;
            if (xpEqualNoCase(en, "t38")) {
                formats += " t38";
                appendLine(attributes, format("a=T38FaxVersion:%d", q->t38FaxVersion == -1 ? 0 : q->t38FaxVersion));
                appendLine(attributes,
                           format("a=T38MaxBitRate:%d", q->t38MaxBitRate == -1 ? 14400 : q->t38MaxBitRate));
                if (q->t38FillBitRemoval != -1)
                    appendLine(attributes, format("a=T38FaxFillBitRemoval:%d", q->t38FillBitRemoval));
                if (q->t38TranscodingMmr != -1)
                    appendLine(attributes, format("a=T38FaxTranscodingMMR:%d", q->t38TranscodingMmr));
                if (q->t38TranscodingJbig != -1)
                    appendLine(attributes, format("a=T38FaxTranscodingJBIG:%d", q->t38TranscodingJbig));
                appendLine(attributes, format("a=T38FaxMaxBuffer:%d", q->t38MaxBuffer == -1 ? 200 : q->t38MaxBuffer));
                appendLine(attributes,
                           format("a=T38FaxMaxDatagram:%d", q->t38MaxDatagram == -1 ? 72 : q->t38MaxDatagram));
                appendLine(attributes, q->t38UdpEc == 0 ? "a=T38FaxUdpEC:t38UDPFEC" : "a=T38FaxUdpEC:t38UDPRedundancy");
                appendLine(attributes, q->t38RateManagement == 0 ? "a=T38FaxRateManagement:localTCF"
                                                                 : "a=T38FaxRateManagement:transferredTCF");
                continue;
            }
            if (xpEqualNoCase(en, "im")) {
                formats += " null";
                continue;
            }
            if (xpEqualNoCase(en, "msrp")) {
                formats += " *";
                if (!q->acceptTypes.empty())
                    appendLine(attributes, "a=accept-types:" + q->acceptTypes);
                if (!q->path.empty())
                    appendLine(attributes, "a=path:" + q->path);
                if (!q->fileSelector.empty()) {
                    appendLine(attributes, "a=file-selector:" + q->fileSelector);
                    appendLine(attributes, "a=file-disposition:attachment");
                }
                continue;
            }
            if (xpEqualNoCase(en, "tbcp")) {
                formats += " TBCP";
                if (!q->fmtp.empty())
                    appendLine(attributes, "a=fmtp:TBCP " + q->fmtp);
                continue;
            }
            formats += format(" %d", q->payloadType);
            if (!en.empty())
                appendLine(attributes, format("a=rtpmap:%d %s", q->payloadType, en.c_str()));
            if (!q->fmtp.empty())
                appendLine(attributes, format("a=fmtp:%d %s", q->payloadType, q->fmtp.c_str()));
            if (!q->crypto.empty() && !onceCrypto) {
                onceCrypto = true;
                appendLine(attributes, "a=crypto:" + q->crypto);
            }
            if (ep->GetIceSupport() && firstRtp) {
                q->ClearCandidates();
                q->AddCandidate(format("%d %s %d %s %d typ host generation 0", m, "udp", 0x3E3E0000 + (256 - m),
                                       q->address.c_str(), q->port)
                                    .c_str());
                if (q->publicAddress != q->address || q->publicPort != q->port)
                    q->AddCandidate(format("%d %s %d %s %d typ srflx raddr %s rport %d", m, "udp",
                                           0x7E7E0000 + (256 - m), q->publicAddress.c_str(), q->publicPort,
                                           q->address.c_str(), q->port)
                                        .c_str());
                for (const auto& c : q->candidates)
                    appendLine(attributes, "a=candidate:" + c);
            }
            if (!q->iceUfrag.empty())
                appendLine(attributes, "a=ice-ufrag:" + q->iceUfrag);
            if (!q->icePwd.empty())
                appendLine(attributes, "a=ice-pwd:" + q->icePwd);
            if (!q->fingerprint.empty())
                appendLine(attributes, "a=fingerprint:" + q->fingerprint);
            if (q->setup == 1)
                appendLine(attributes, "a=setup:passive");
            else if (q->setup > 1)
                appendLine(attributes, "a=setup:active");
            if (q->mid >= 0)
                appendLine(attributes, format("a=mid:%d", q->mid));
            appendLine(attributes, "a=rtcp-mux");
            if (!q->msid.empty())
                appendLine(attributes, "a=msid:" + q->msid);
            if (!q->acceptTypes.empty() && !onceAccept) {
                onceAccept = true;
                appendLine(attributes, "a=accept-types:" + q->acceptTypes);
            }
            if (!q->path.empty() && !oncePath) {
                oncePath = true;
                appendLine(attributes, "a=path:" + q->path);
            }
            if (!q->fileSelector.empty() && !onceSelector) {
                onceSelector = true;
                appendLine(attributes, "a=file-selector:" + q->fileSelector);
                appendLine(attributes, "a=file-disposition:attachment");
            }
            if (!q->control.empty() && !onceControl) {
                onceControl = true;
                appendLine(attributes, "a=control:" + q->control);
            }
            if (q->bandwidth != 0 && !onceBandwidth) {
                onceBandwidth = true;
                appendLine(attributes, format("b=AS:%d", q->bandwidth));
            }
            if (!onceDirection) {
                onceDirection = true;
                if (e->hold)
                    appendLine(attributes, "a=sendonly");
                else
                    appendLine(attributes, q->direction == 1 || (decodeOnly && receiveOnly) ? "a=recvonly"
                                           : q->direction == 2 ? "a=sendonly"
                                           : q->direction == 3 ? "a=inactive"
                                                               : "a=sendrecv");
            }
            if (q->silenceSupp != -1 && !onceSilence) {
                onceSilence = true;
                appendLine(attributes, q->silenceSupp == 1 ? "a=silenceSupp:on - - - -" : "a=silenceSupp:off - - - -");
            }
            if (!oncePtime && q->mediaType.find("audio") != std::string::npos && q->ptime != -1 &&
                xpFindNoCase(en, "telephone-event") == std::string_view::npos) {
                oncePtime = true;
                appendLine(attributes, format("a=maxptime:%d", q->maxPtime == -1 ? q->ptime : q->maxPtime));
                appendLine(attributes, format("a=ptime:%d", q->ptime));
            }
            firstRtp = false;
        }
        appendLine(out, formats);
        if (!ep->GetSessionLevelConnection())
            appendLine(out, format("c=%s %s %s", "IN", ipv, e->hold ? (v6 ? "::" : "0.0.0.0") : a.c_str()));
        out += attributes;
    }
    return m;
}

// ---- parser --------------------------------------------------------------------------------

namespace {

std::vector<std::string_view> sdpLines(std::string_view body)
{
    std::vector<std::string_view> out;
    size_t pos = 0;
    while (pos < body.size()) {
        size_t end = body.find('\n', pos);
        if (end == std::string_view::npos)
            end = body.size();
        std::string_view l = body.substr(pos, end - pos);
        while (!l.empty() && (l.back() == '\r' || l.back() == ' ' || l.back() == '\t'))
            l.remove_suffix(1);
        while (!l.empty() && (l.front() == ' ' || l.front() == '\t'))
            l.remove_prefix(1);
        if (l.size() > MD_TEXT_MAX)
            l = l.substr(0, MD_TEXT_MAX);
        out.push_back(l);
        pos = end + 1;
    }
    return out;
}

std::string_view nthField(std::string_view v, int n)
{
    int index = 0;
    size_t i = 0;
    while (i < v.size()) {
        while (i < v.size() && v[i] == ' ')
            ++i;
        const size_t start = i;
        while (i < v.size() && v[i] != ' ')
            ++i;
        if (start < i && ++index == n)
            return v.substr(start, i - start);
    }
    return {};
}

// Attribute searches of one media section: its own lines first, then the session lines.
struct section {
    const std::vector<std::string_view>* lines;
    size_t sessionBegin, sessionEnd, begin, end;

    template <typename F>
    bool each(F&& f) const
    {
        for (size_t i = begin; i < end; ++i)
            if (f((*lines)[i]))
                return true;
        for (size_t i = sessionBegin; i < sessionEnd; ++i)
            if (f((*lines)[i]))
                return true;
        return false;
    }
    // The value after the first line beginning with the prefix; false when none.
    bool value(std::string_view prefix, std::string_view& out) const
    {
        return each([&](std::string_view l) {
            if (!xpStartsNoCase(l, prefix))
                return false;
            out = l.substr(prefix.size());
            return true;
        });
    }
    bool has(std::string_view line) const
    {
        return each([&](std::string_view l) { return xpEqualNoCase(l, line); });
    }
    // The value of "prefix<pt> <value>"; false when no line names the payload type.
    bool forPayload(std::string_view prefix, int pt, std::string_view& out) const
    {
        return each([&](std::string_view l) {
            if (!xpStartsNoCase(l, prefix))
                return false;
            std::string_view rest = l.substr(prefix.size());
            int32_t v = 0;
            const size_t blank = rest.find(' ');
            if (!xpReadDecimal(rest.substr(0, blank), v) || v != pt)
                return false;
            out = blank == std::string_view::npos ? std::string_view() : rest.substr(blank + 1);
            while (!out.empty() && out.front() == ' ')
                out.remove_prefix(1);
            return true;
        });
    }
    int number(std::string_view prefix, int absent) const
    {
        std::string_view v;
        int32_t n = 0;
        return value(prefix, v) && xpReadDecimal(v, n) ? n : absent;
    }
};

} // namespace

MediaDescription* parseSdp(const char* text)
{
    if (!text)
        return nullptr;
    const std::vector<std::string_view> lines = sdpLines(text);
    size_t v = 0;
    while (v < lines.size() && !xpStartsNoCase(lines[v], "v="))
        ++v;
    if (v >= lines.size())
        return nullptr;
    size_t c = v;
    while (c < lines.size() && !xpStartsNoCase(lines[c], "c="))
        ++c;
    if (c >= lines.size())
        return nullptr;
    std::string address(nthField(lines[c].substr(2), 3));
    const bool hold = address == "0.0.0.0" || address == "::";
    size_t firstM = v + 1;
    while (firstM < lines.size() && !xpStartsNoCase(lines[firstM], "m="))
        ++firstM;
    // The session-level address, when the session part has one.
    std::string sessionAddress = address;
    bool sessionHasC = false;
    for (size_t i = v; i < firstM; ++i)
        if (xpStartsNoCase(lines[i], "c=")) {
            sessionAddress = std::string(nthField(lines[i].substr(2), 3));
            sessionHasC = true;
            break;
        }
    MediaDescription* last = nullptr;
    int stream = 0;
    for (size_t m = firstM; m < lines.size(); ++stream) {
        size_t next = m + 1;
        while (next < lines.size() && !xpStartsNoCase(lines[next], "m="))
            ++next;
        const section s{&lines, v, firstM, m + 1, next};
        std::string_view mv = lines[m].substr(2);
        while (!mv.empty() && mv.front() == ' ')
            mv.remove_prefix(1);
        std::string current = sessionHasC ? sessionAddress : address;
        for (size_t i = m + 1; i < next; ++i)
            if (xpStartsNoCase(lines[i], "c=")) {
                current = std::string(nthField(lines[i].substr(2), 3));
                break;
            }
        const std::string mediaType(nthField(mv, 1));
        int32_t port = 0;
        const bool portOk = xpReadDecimal(nthField(mv, 2), port) && port >= 0 && port <= 65535;
        const std::string transport(nthField(mv, 3));
        for (int f = 4;; ++f) {
            const std::string_view token = nthField(mv, f);
            if (token.empty())
                break;
            if (!portOk)
                continue; // a port outside 0-65535 drops the stream's formats
            MediaDescription* e = nullptr;
            std::string_view val;
            if (token == "*") {
                e = new MediaDescription("msrp", mediaType.c_str(), transport.c_str(), 0, 0, current.c_str(), port, "",
                                         last);
                if (s.value("a=accept-types:", val))
                    e->SetAcceptTypes(std::string(val).c_str());
                if (s.value("a=path:", val))
                    e->SetPath(std::string(val).c_str());
                if (s.value("a=file-selector:", val))
                    e->SetFileSelector(std::string(val).c_str());
            } else if (xpEqualNoCase(token, "null")) {
                e = new MediaDescription("im", mediaType.c_str(), transport.c_str(), 0, 0, current.c_str(), port, "",
                                         last);
            } else if (xpEqualNoCase(token, "t38")) {
                e = new MediaDescription("t38", mediaType.c_str(), transport.c_str(), 0, 0, current.c_str(), port, "",
                                         last);
                int udpEc = -1, rate = -1;
                if (s.value("a=T38FaxUdpEC:", val))
                    udpEc = xpEqualNoCase(val, "t38UDPFEC") ? 0 : 1;
                if (s.value("a=T38FaxRateManagement:", val))
                    rate = xpEqualNoCase(val, "transferredTCF") ? 1 : 0;
                e->SetT38(s.number("a=T38FaxVersion:", -1), s.number("a=T38MaxBitRate:", -1),
                          s.number("a=T38FaxFillBitRemoval:", -1), s.number("a=T38FaxTranscodingMMR:", -1),
                          s.number("a=T38FaxTranscodingJBIG:", -1), rate, s.number("a=T38FaxMaxBuffer:", -1),
                          s.number("a=T38FaxMaxDatagram:", -1), udpEc);
            } else {
                int32_t pt = 0;
                if (!xpReadDecimal(token, pt) || pt < 0 || pt > 127)
                    continue; // not a payload type: that format only is dropped
                std::string encoding, fmtp;
                if (s.forPayload("a=rtpmap:", pt, val))
                    encoding.assign(val);
                if (s.forPayload("a=fmtp:", pt, val))
                    fmtp.assign(val);
                int ptime = s.number("a=ptime:", -1);
                int maxPtime = s.number("a=maxptime:", -1);
                if (ptime < -1 || ptime > 10000)
                    ptime = -1;
                if (maxPtime < -1 || maxPtime > 10000)
                    maxPtime = -1;
                e = new MediaDescription(encoding.c_str(), mediaType.c_str(), transport.c_str(), ptime, pt,
                                         current.c_str(), port, fmtp.c_str(), last);
                e->SetMaxPtime(maxPtime);
                // Of several offered attributes the first one the media engine can take, so
                // that the answer and the media use that one; else the first.
                std::string_view crypto;
                bool anyCrypto = false;
                s.each([&](std::string_view l) {
                    if (!xpStartsNoCase(l, "a=crypto:"))
                        return false;
                    if (!anyCrypto)
                        crypto = l.substr(9);
                    anyCrypto = true;
                    if (!srtpCryptoAttributeUsable(l.substr(9)))
                        return false;
                    crypto = l.substr(9);
                    return true;
                });
                if (anyCrypto)
                    e->SetCrypto(std::string(crypto).c_str());
                s.each([&](std::string_view l) {
                    if (xpStartsNoCase(l, "a=candidate:")) {
                        std::string_view cand = l.substr(12);
                        const size_t blank = cand.find(' ');
                        cand = blank == std::string_view::npos ? std::string_view() : cand.substr(blank + 1);
                        e->AddCandidate(std::string(cand).c_str());
                    }
                    return false;
                });
                if (s.value("a=accept-types:", val))
                    e->SetAcceptTypes(std::string(val).c_str());
                if (s.value("a=path:", val))
                    e->SetPath(std::string(val).c_str());
                if (s.value("a=file-selector:", val))
                    e->SetFileSelector(std::string(val).c_str());
                if (s.value("a=control:", val))
                    e->SetControl(std::string(val).c_str());
                // 3: inactive (RFC 3264 §6.1), neither side sends.
                e->SetDirection(s.has("a=sendrecv")   ? 0
                                : s.has("a=recvonly") ? 1
                                : s.has("a=sendonly") ? 2
                                : s.has("a=inactive") ? 3
                                                      : 0);
                const int bandwidth = s.number("b=AS:", 0);
                e->SetBandwidth(bandwidth > 0 ? bandwidth : 0);
                const int tias = s.number("b=TIAS:", 0);
                e->SetTiasBandwidth(tias > 0 ? tias : 0);
                if (s.value("a=silenceSupp:", val))
                    e->SetSilenceSupp(xpStartsNoCase(val, "on") ? 1 : 0);
            }
            e->SetHold(hold);
            e->SetStream(stream);
            last = e;
        }
        m = next;
    }
    return last;
}

} // namespace vq

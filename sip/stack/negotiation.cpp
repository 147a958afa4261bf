// SDP offer/answer: the common media of a local and a remote list.
#include "media/srtpCryptoAttribute.h"
#include "sip/stack/MediaDescription.h"
#include "sip/stack/XPTransaction.h"
#include "sip/stack/xpText.h"

#include <string>
#include <string_view>
#include <vector>

namespace vq {

namespace {

struct codecName {
    std::string name;
    int clock = 8000;
    int channels = 1;
};

codecName splitEncoding(const std::string& encoding)
{
    codecName c;
    const size_t a = encoding.find('/');
    c.name = encoding.substr(0, a);
    if (a != std::string::npos) {
        const std::string_view rest = std::string_view(encoding).substr(a + 1);
        const size_t b = rest.find('/');
        int32_t v = 0;
        if (xpReadDecimal(rest.substr(0, b), v))
            c.clock = v;
        if (b != std::string_view::npos && xpReadDecimal(rest.substr(b + 1), v))
            c.channels = v;
    }
    // Codec families whose variants match each other: the name up to its first dash.
    const size_t dash = c.name.find('-');
    if (dash != std::string::npos && xpFindNoCase(c.name, "g726") == std::string_view::npos &&
        xpFindNoCase(c.name, "telephone-event") == std::string_view::npos)
        c.name.resize(dash + 1);
    return c;
}

std::string_view firstField(const std::string& n) { return std::string_view(n).substr(0, n.find('/')); }

// EVRC and EVRC-B listed in their header-free form (EVRC0, EVRCB0) also take RFC 3558's
// interleaved and bundled format (EVRC, EVRCB): one stack receives every layout, by the name the
// call agrees on.
bool isEvrcFormatOf(std::string_view listed, std::string_view offered)
{
    return (xpEqualNoCase(listed, "evrc0") && xpEqualNoCase(offered, "evrc")) ||
           (xpEqualNoCase(listed, "evrcb0") && xpEqualNoCase(offered, "evrcb"));
}

bool isTransportPair(const std::string& a)
{
    return xpEqualNoCase(a, "RTP/AVP") || xpEqualNoCase(a, "RTP/SAVP");
}

} // namespace

bool MediaDescription::SendsMediaType(const std::string& type)
{
    for (MediaDescription* e = First(); e; e = e->Next())
        if (e->mediaType == type && !e->decodeOnly && !e->agreedDecodeOnly &&
            !xpStartsNoCase(e->encodingName, "telephone-event") && !xpStartsNoCase(e->encodingName, "cn"))
            return true;
    return false;
}

bool MediaDescription::Matches(MediaDescription* r, bool matchPayloadType)
{
    if (!r || !xpEqualNoCase(mediaType, r->mediaType))
        return false;
    if (!xpEqualNoCase(transport, r->transport) && xpFindNoCase(transport, r->transport) == std::string_view::npos &&
        xpFindNoCase(r->transport, transport) == std::string_view::npos &&
        !(isTransportPair(transport) && isTransportPair(r->transport)))
        return false;
    for (const char* special : {"im", "tbcp", "t38", "msrp", "fake"})
        if (xpEqualNoCase(encodingName, special))
            return true;
    if (IsRed() && r->IsRed()) {
        int count = 0;
        MediaDescription* l = FindByPayloadType(GetRedFirstPayloadType(count));
        MediaDescription* rr = r->FindByPayloadType(r->GetRedFirstPayloadType(count));
        return l && rr && xpEqualNoCase(firstField(l->encodingName), firstField(rr->encodingName));
    }
    if (matchPayloadType)
        return payloadType == r->payloadType;
    if (payloadType == r->payloadType && payloadType < 96)
        return true;
    const codecName a = splitEncoding(encodingName);
    const codecName b = splitEncoding(r->encodingName);
    if (!xpEqualNoCase(a.name, b.name) && !isEvrcFormatOf(a.name, b.name) && !isEvrcFormatOf(b.name, a.name))
        return false;
    if (xpEqualNoCase(a.name, "telephone-event"))
        return a.clock == b.clock;
    return a.clock == b.clock && a.channels == b.channels;
}

MediaDescription* MediaDescription::Negotiate(MediaDescription* remote, bool sdpMimic, bool matchPayloadType,
                                              bool ignorePortZero, bool symmetricRfc2833)
{
    if (!remote)
        return nullptr;
    int audioCount = 2, videoCount = 2;
    bool teTaken = false, cnTaken = false, redAudio = false, redVideo = false, audio = false, video = false;
    std::vector<std::string> otherTaken;
    MediaDescription* answer = nullptr;
    for (MediaDescription* r = remote->First(); r; r = r->Next()) {
        for (MediaDescription* l = First(); l; l = l->Next()) {
            if (!(ignorePortZero || (l->port > 0 && r->port > 0)) || !l->Matches(r, matchPayloadType))
                continue;
            // Secure media on both sides: the answer takes the offered crypto attribute with
            // its tag and suite and our own key (RFC 4568); an attribute we cannot take leaves
            // the pair out, so that an offer of unknown suites only finds no common media.
            std::string crypto;
            if (!l->crypto.empty() && !r->crypto.empty() && !srtpAnswerCryptoAttribute(r->crypto, l->crypto, crypto))
                continue;
            bool take = false;
            bool tePair = false;
            const std::string& t = l->mediaType;
            if (xpStartsNoCase(l->encodingName, "telephone-event") && !teTaken) {
                tePair = teTaken = take = true;
            } else if (xpStartsNoCase(l->encodingName, "cn")) {
                take = !cnTaken;
                cnTaken = true;
            } else if (l->IsRed() && t == "audio" && !redAudio) {
                if (audioCount > 0)
                    --audioCount;
                else
                    redAudio = true;
                take = true;
            } else if (l->IsRed() && t == "video" && !redVideo) {
                if (videoCount > 0)
                    --videoCount;
                else
                    redVideo = true;
                take = true;
            } else if (t == "audio" && !audio) {
                if (audioCount > 0)
                    --audioCount;
                else
                    audio = true;
                take = true;
            } else if (t == "video" && !video) {
                if (videoCount > 0)
                    --videoCount;
                else
                    video = true;
                take = true;
            } else if (t == "image" || t == "x-ms-message" || t == "message" || t == "application") {
                bool marked = false;
                for (const auto& o : otherTaken)
                    marked = marked || o == t;
                if (!marked) {
                    otherTaken.push_back(t);
                    take = true;
                }
            }
            // The offerer's payload types are adopted, also into the local list.
            if ((tePair && symmetricRfc2833) || (!tePair && !matchPayloadType))
                l->payloadType = r->payloadType;
            if (!take)
                continue;
            MediaDescription* n;
            if (!sdpMimic) {
                n = l->Clone();
            } else {
                n = r->Clone();
                n->hold = l->hold;
                n->address = l->address;
                n->movePort(l->port);
                n->basePort = l->basePort;
                n->publicAddress = l->publicAddress;
                n->publicPort = l->publicPort;
                n->crypto = l->crypto;
                n->acceptTypes = l->acceptTypes;
                n->path = l->path;
                n->fmtp = l->fmtp;
                n->CopyCandidates(l);
                n->fileSelector = l->fileSelector;
                if (tePair && !symmetricRfc2833)
                    n->payloadType = l->payloadType;
            }
            // A list agreed before (a dialog's, answering a re-offer) still only decodes them.
            n->decodeOnly = l->decodeOnly || l->agreedDecodeOnly;
            // The format offered, under its own name.
            if (isEvrcFormatOf(firstField(l->encodingName), firstField(r->encodingName)))
                n->encodingName = r->encodingName;
            if (!crypto.empty())
                n->crypto = crypto;
            // A peer that speaks plain RTP (no secure profile, no key) is answered in plain RTP:
            // the layer offers SRTP but takes what it is offered (RFC 3264 §6, RFC 4568 §7.1.1).
            if (r->crypto.empty() && xpFindNoCase(r->transport, "SAVP") == std::string::npos &&
                xpFindNoCase(n->transport, "SAVP") != std::string::npos) {
                n->transport = r->transport;
                n->crypto.clear();
            }
            if (n->ptime == 0)
                n->ptime = 20;
            else if (n->ptime == -1)
                n->ptime = r->ptime != -1 ? r->ptime : l->ptime != -1 ? l->ptime : 20;
            if (r->direction == 1)
                n->direction = 2;
            else if (r->direction == 2)
                n->direction = 1;
            else if (r->direction == 3)
                n->direction = 3;
            if (answer)
                n->InsertAfter(answer);
            answer = n;
        }
    }
    if (!answer)
        return nullptr;
    // Checks on the answer as a whole.
    bool message = false, media = false;
    for (MediaDescription* e = answer->First(); e; e = e->Next()) {
        message = message || e->mediaType == "x-ms-message" || e->mediaType == "message";
        media = media || e->mediaType == "video" || e->mediaType == "audio" || e->mediaType == "image";
    }
    if (message)
        return answer;
    if (!media) {
        DeleteWholeList(answer);
        return nullptr;
    }
    if (answer->Count() == 1 && answer->mediaType == "audio" && xpStartsNoCase(answer->encodingName, "telephone-event")) {
        DeleteWholeList(answer);
        return nullptr;
    }
    MediaDescription* cn = nullptr;
    bool narrowband = false;
    for (MediaDescription* e = answer->First(); e; e = e->Next()) {
        const std::string_view f = firstField(e->encodingName);
        if (!cn && xpStartsNoCase(e->encodingName, "cn"))
            cn = e;
        for (const char* base : {"g722", "g728", "g726", "aal2-g726", "pcmu", "pcma"})
            narrowband = narrowband || xpEqualNoCase(f, base);
    }
    if (cn && !narrowband) {
        MediaDescription* held = static_cast<MediaDescription*>(cn == answer ? (cn->GetPrev() ? cn->GetPrev() : cn->GetNext()) : answer);
        cn->Unlink();
        delete cn;
        answer = held;
        if (!answer)
            return nullptr;
    }
    // Final order: the remote media types in order of first appearance, no payload type twice.
    std::vector<std::string> types;
    for (MediaDescription* r = remote->First(); r; r = r->Next()) {
        bool seen = false;
        for (const auto& t : types)
            seen = seen || t == r->mediaType;
        if (!seen)
            types.push_back(r->mediaType);
    }
    MediaDescription* result = nullptr;
    for (const auto& t : types) {
        // Formats the local side only decodes go behind those it sends; with none that sends, the
        // media is received only, which an offer that will not send itself cannot take.
        bool decodeOnly = false;
        for (MediaDescription* e = answer->First(); e; e = e->Next())
            decodeOnly = decodeOnly || (e->mediaType == t && e->decodeOnly);
        const bool sends = answer->SendsMediaType(t);
        if (decodeOnly && !sends) {
            MediaDescription* offered = remote->FindByMediaType(t.c_str());
            if (offered && offered->direction == 1) {
                DeleteWholeList(answer);
                if (result)
                    DeleteWholeList(result);
                return nullptr;
            }
            for (MediaDescription* e = answer->First(); e; e = e->Next())
                if (e->mediaType == t)
                    e->direction = 1;
        }
        std::vector<int> used;
        for (int pass = 0; pass < 2; ++pass) {
            for (MediaDescription* e = answer->First(); e; e = e->Next()) {
                if (e->mediaType != t || (decodeOnly && sends ? e->decodeOnly != (pass == 1) : pass == 1))
                    continue;
                bool dup = false;
                for (int pt : used)
                    dup = dup || pt == e->payloadType;
                if (dup)
                    continue;
                used.push_back(e->payloadType);
                MediaDescription* c = e->Clone();
                if (result)
                    c->InsertAfter(result);
                result = c;
            }
        }
    }
    DeleteWholeList(answer);
    for (MediaDescription* e = result ? result->First() : nullptr; e; e = e->Next()) {
        e->agreedDecodeOnly = e->decodeOnly;
        e->decodeOnly = false;
    }
    return result;
}

bool MediaDescription::IsSameMediaSet(MediaDescription* other, bool matchPayloadType)
{
    if (!other || other->Count() != Count())
        return false;
    for (MediaDescription* e = First(); e; e = e->Next()) {
        bool found = false;
        for (MediaDescription* o = other->First(); o && !found; o = o->Next())
            found = e->Matches(o, matchPayloadType);
        if (!found)
            return false;
    }
    return true;
}

} // namespace vq

/*
 * Builds, copies and searches the linked lists of SDP formats, keeps count of the ports those
 * lists occupy, and turns codec indices into rtpmap names. The list-wide methods start at First(),
 * so they can be called on whichever element is at hand. Port changes go through movePort, and
 * construction, deletion and LendListPorts report to the same mediaPortCount, which keeps its
 * numbers right without a recount. Copies are made by Clone, on which the list-cloning methods
 * rest; a cloned list belongs to the caller and ends with DeleteWholeList.
 */
#include "sip/stack/MediaDescription.h"

#include "sip/stack/xpText.h"
#include "sip/stack/XPTransaction.h"

#include <cctype>
#include <cstdio>
#include <cstring>

namespace vq {

namespace {

std::string lowerText(const char* t)
{
    std::string s = t ? t : "";
    for (char& c : s)
        c = xpLower(c);
    return s;
}

// "pcmu/8000" gives "pcmu"; without a slash the whole name is kept. The view points into the
// argument, whose text must outlive the result.
std::string_view firstField(std::string_view name) { return name.substr(0, name.find('/')); }

} // namespace

bool mediaPortCount::Holds(int port) const
{
    std::lock_guard<std::mutex> g(lock);
    return held.count(port) != 0;
}

size_t mediaPortCount::Size() const
{
    std::lock_guard<std::mutex> g(lock);
    return held.size();
}

void mediaPortCount::take(int port)
{
    std::lock_guard<std::mutex> g(lock);
    ++held[port];
}

// A port is freed when its last holder lets go: with two holders the first release leaves 1 and
// the port still counts as held. A port that is not in the map is ignored.
void mediaPortCount::release(int port)
{
    std::lock_guard<std::mutex> g(lock);
    const auto it = held.find(port);
    if (it != held.end() && --it->second <= 0)
        held.erase(it);
}

std::string MediaDescription::cut(const char* t)
{
    std::string s = t ? t : "";
    if (s.size() > MD_TEXT_MAX)
        s.resize(MD_TEXT_MAX);
    return s;
}

// The base port starts as the port and the maximum packet time as ptime. The media type is stored
// in lower case. Without previous, the element stands alone and is lent to no count.
MediaDescription::MediaDescription(const char* en, const char* mt, const char* tr, int pt_, int payload,
                                   const char* addr, int p, const char* f, MediaDescription* previous)
    : BasicObject(nullptr, 0, nullptr, 0, "", false), encodingName(cut(en)), mediaType(cut(lowerText(mt).c_str())),
      transport(cut(tr)), address(cut(addr)), port(p), basePort(p), payloadType(payload), ptime(pt_), maxPtime(pt_),
      fmtp(cut(f))
{
    if (previous) {
        InsertAfter(previous);
        // The new element joins the count its neighbour reports to and takes its port there, so a
        // lent list stays fully counted as it grows.
        lentTo = previous->lentTo;
        if (lentTo)
            lentTo->take(port);
    }
}

MediaDescription::~MediaDescription()
{
    // Gives the port back, so the count an element is lent to must outlive the element.
    if (lentTo)
        lentTo->release(port);
}

void MediaDescription::movePort(int p)
{
    // An unchanged port is left alone: releasing and taking it again would let another thread's
    // Holds see it as free in between.
    if (lentTo && p != port) {
        lentTo->release(port);
        lentTo->take(p);
    }
    port = p;
}

void MediaDescription::LendListPorts(mediaPortCount* count)
{
    // Elements already lent to this count are skipped, so a second call does not count their ports
    // twice. The others leave their old count before they take their port in the new one; with
    // null they end up in none.
    for (MediaDescription* e = First(); e; e = e->Next()) {
        if (e->lentTo == count)
            continue;
        if (e->lentTo)
            e->lentTo->release(e->port);
        e->lentTo = count;
        if (count)
            count->take(e->port);
    }
}

void MediaDescription::DeleteWholeList(MediaDescription* list)
{
    if (!list)
        return;
    list->DeleteList();
    delete list;
}

MediaDescription* MediaDescription::Clone() const
{
    // The clone is built without a neighbour, so it is in no list and lent to no count. Fields
    // that the constructor does not take are copied one by one below; a new field of the class has
    // to be added here to travel with a clone. The msid, ICE credentials, fingerprint, setup,
    // rtcpMux and mid keep their initial values in the clone.
    auto* c = new MediaDescription(encodingName.c_str(), mediaType.c_str(), transport.c_str(), ptime, payloadType,
                                   address.c_str(), port, fmtp.c_str(), nullptr);
    c->t38FaxVersion = t38FaxVersion;
    c->t38MaxBitRate = t38MaxBitRate;
    c->t38FillBitRemoval = t38FillBitRemoval;
    c->t38TranscodingMmr = t38TranscodingMmr;
    c->t38TranscodingJbig = t38TranscodingJbig;
    c->t38RateManagement = t38RateManagement;
    c->t38MaxBuffer = t38MaxBuffer;
    c->t38MaxDatagram = t38MaxDatagram;
    c->t38UdpEc = t38UdpEc;
    c->maxPtime = maxPtime;
    c->crypto = crypto;
    c->path = path;
    c->fileSelector = fileSelector;
    c->acceptTypes = acceptTypes;
    c->hold = hold;
    c->direction = direction;
    c->decodeOnly = decodeOnly;
    c->agreedDecodeOnly = agreedDecodeOnly;
    c->publicAddress = publicAddress;
    c->publicPort = publicPort;
    c->silenceSupp = silenceSupp;
    c->control = control;
    c->bandwidth = bandwidth;
    c->tiasBandwidth = tiasBandwidth;
    // The constructor set the base to the current port, which after AdvancePort is no longer the
    // start of the range: with base 5000 and port 5004 the clone must still wrap to 5000.
    c->basePort = basePort;
    c->portCount = portCount;
    c->portStep = portStep;
    c->stream = stream;
    c->CopyCandidates(this);
    return c;
}

// One walk serves both choices: the first eligible stream is remembered, and the walk ends early
// at a format the answer shares. With stream 0 offering pcmu, stream 1 offering opus and an answer
// of opus the result is 1; with an answer of gsm it is 0. A null answer also gives the first
// stream, a null offer -1.
int MediaDescription::AnsweredStream(MediaDescription* offered, MediaDescription* answer, const std::string& type)
{
    auto ofType = [&](MediaDescription* e) { return xpEqualNoCase(e->mediaType, type); };
    // A format of the answer: the same name (without its rate), or the same static payload type
    // where a side names none. Telephone events go with any audio stream, so they choose none.
    auto answered = [&](MediaDescription* e) {
        if (xpFindNoCase(e->encodingName, "telephone-event") != std::string::npos)
            return false;
        for (MediaDescription* a = answer ? answer->First() : nullptr; a; a = a->Next()) {
            if (!ofType(a))
                continue;
            const std::string_view mine = firstField(a->encodingName), theirs = firstField(e->encodingName);
            // The conditional binds last: names decide when both sides have one, else the payload
            // types must be equal and below 96, since numbers from 96 up are dynamic and have no
            // fixed meaning. "pcmu/8000" matches "PCMU", and payload type 8 without a name matches
            // 8.
            if (!mine.empty() && !theirs.empty() ? xpEqualNoCase(mine, theirs)
                                                 : e->payloadType < 96 && e->payloadType == a->payloadType)
                return true;
        }
        return false;
    };
    int first = -1;
    for (MediaDescription* e = offered ? offered->First() : nullptr; e; e = e->Next()) {
        // A stream with port 0 is disabled (RFC 3264 §6): it stays so and is never the one taken.
        if (!ofType(e) || e->stream < 0 || e->port == 0)
            continue;
        if (first < 0)
            first = e->stream;
        if (answered(e))
            return e->stream;
    }
    return first;
}

// Returns the last clone, since a list is held by its last element. The order is kept, and the
// clones count no ports until LendListPorts is called on them.
MediaDescription* MediaDescription::CloneList()
{
    MediaDescription* last = nullptr;
    for (MediaDescription* e = First(); e; e = e->Next()) {
        MediaDescription* c = e->Clone();
        if (last)
            c->InsertAfter(last);
        last = c;
    }
    return last;
}

MediaDescription* MediaDescription::CloneMediaKind(bool imageOnly)
{
    MediaDescription* last = nullptr;
    for (MediaDescription* e = First(); e; e = e->Next()) {
        const std::string& t = e->mediaType;
        const bool take = imageOnly ? xpEqualNoCase(t, "image")
                                    : (xpEqualNoCase(t, "audio") || xpEqualNoCase(t, "video") ||
                                       xpEqualNoCase(t, "application"));
        if (!take)
            continue;
        MediaDescription* c = e->Clone();
        if (last)
            c->InsertAfter(last);
        last = c;
    }
    return last;
}

// Ownership depends on cloneAll: false gives an element of this very list, which stays the list's;
// true gives a new list for the caller, by its first element and not its last as CloneList does.
// Null means that the list has no element of the type.
MediaDescription* MediaDescription::FindOrCloneByMediaType(const char* name, bool cloneAll)
{
    if (!cloneAll)
        return FindByMediaType(name);
    MediaDescription* first = nullptr;
    MediaDescription* last = nullptr;
    for (MediaDescription* e = First(); e; e = e->Next()) {
        if (!xpEqualNoCase(e->mediaType, name ? name : ""))
            continue;
        MediaDescription* c = e->Clone();
        if (last)
            c->InsertAfter(last);
        else
            first = c;
        last = c;
    }
    return first;
}

void MediaDescription::SetSilenceSupp(int v)
{
    if (xpEqualNoCase(mediaType, "audio"))
        silenceSupp = v;
}

void MediaDescription::SetT38(int version, int maxBitRate, int fillBitRemoval, int transcodingMmr,
                              int transcodingJbig, int rateManagement, int maxBuffer, int maxDatagram, int udpEc)
{
    t38FaxVersion = version;
    t38MaxBitRate = maxBitRate;
    t38FillBitRemoval = fillBitRemoval;
    t38TranscodingMmr = transcodingMmr;
    t38TranscodingJbig = transcodingJbig;
    t38RateManagement = rateManagement;
    t38MaxBuffer = maxBuffer;
    t38MaxDatagram = maxDatagram;
    t38UdpEc = udpEc;
}

void MediaDescription::SetListAddress(const char* a)
{
    for (MediaDescription* e = First(); e; e = e->Next())
        e->SetAddress(a);
}

void MediaDescription::SetListOnHold(bool on)
{
    for (MediaDescription* e = First(); e; e = e->Next())
        e->hold = on;
}

void MediaDescription::AdvanceListPort(int step)
{
    for (MediaDescription* e = First(); e; e = e->Next())
        e->AdvancePort(step);
}

// With a port range the step argument is ignored and the port cycles: base 5000, step 2 and count
// 3 give 5000, 5002, 5004 and then 5000 again, as 5006 reaches 5000 + 2 * 3. Without a range the
// port moves by step and does not wrap. The base stays put in both cases, unlike with SetPort.
void MediaDescription::AdvancePort(int step)
{
    int p = port;
    if (portCount != 0 && portStep != 0) {
        p += portStep;
        if (p >= basePort + portStep * portCount)
            p = basePort;
    } else {
        p += step;
    }
    movePort(p);
}

int MediaDescription::Count() { return GetCount(); }

MediaDescription* MediaDescription::FindByMediaType(const char* name)
{
    for (MediaDescription* e = First(); e; e = e->Next())
        if (xpEqualNoCase(e->mediaType, name ? name : ""))
            return e;
    return nullptr;
}

MediaDescription* MediaDescription::FindByEncoding(const char* name)
{
    for (MediaDescription* e = First(); e; e = e->Next())
        if (xpEqualNoCase(firstField(e->encodingName), name ? name : ""))
            return e;
    return nullptr;
}

MediaDescription* MediaDescription::FindByPayloadType(int pt)
{
    for (MediaDescription* e = First(); e; e = e->Next())
        if (e->payloadType == pt)
            return e;
    return nullptr;
}

// A disabled stream counts too: one port of 0 in the list makes the result 0.
int MediaDescription::GetLowestPort()
{
    int lowest = 65535;
    for (MediaDescription* e = First(); e; e = e->Next())
        if (e->port < lowest)
            lowest = e->port;
    return lowest;
}

bool MediaDescription::IsRed() const { return xpEqualNoCase(firstField(encodingName), "red"); }

bool MediaDescription::IsSameTarget(const MediaDescription* other) const
{
    return other && port == other->port && xpEqualNoCase(address, other->address);
}

bool MediaDescription::IsFirstOfMediaType(const char* name) { return xpEqualNoCase(First()->mediaType, name); }

// Moves one element, the first of its type; further formats of that type keep their places. The
// old first element is fetched before the unlinking, as the place to insert at. False means that
// the type is not in the list, which is then unchanged.
bool MediaDescription::MoveMediaTypeToFront(const char* name)
{
    MediaDescription* first = First();
    if (xpEqualNoCase(first->mediaType, name))
        return true;
    MediaDescription* e = FindByMediaType(name);
    if (!e)
        return false;
    e->Unlink();
    // Unlink keeps the element's own links for reading; it is linked afresh before the first.
    e->InsertBefore(first);
    return true;
}

int MediaDescription::GetAudioPort()
{
    MediaDescription* e = FindByMediaType("audio");
    return e ? e->port : 0;
}

int MediaDescription::GetVideoPort()
{
    MediaDescription* e = FindByMediaType("video");
    return e ? e->port : 0;
}

const char* MediaDescription::GetAudioAddress()
{
    MediaDescription* e = FindByMediaType("audio");
    return e ? e->address.c_str() : nullptr;
}

const char* MediaDescription::GetVideoAddress()
{
    MediaDescription* e = FindByMediaType("video");
    return e ? e->address.c_str() : nullptr;
}

// For an fmtp of "96/97/98" count becomes 3 and the result 96. An empty fmtp gives 0 and 0; a
// first part that is not a decimal number gives 0 with the count still set.
int MediaDescription::GetRedFirstPayloadType(int& count) const
{
    count = 0;
    if (fmtp.empty())
        return 0;
    count = 1;
    for (char c : fmtp)
        if (c == '/')
            ++count;
    int32_t v = 0;
    return xpReadDecimal(std::string_view(fmtp).substr(0, fmtp.find('/')), v) ? v : 0;
}

// The foundation is the line's position, counted from 1, so text must begin with the component
// that follows it. Lines beyond MD_MAX_CANDIDATES are dropped without a sign to the caller.
void MediaDescription::AddCandidate(const char* text)
{
    if (candidates.size() >= MD_MAX_CANDIDATES)
        return;
    std::string line = std::to_string(candidates.size() + 1) + " " + (text ? text : "");
    if (line.size() > MD_TEXT_MAX)
        line.resize(MD_TEXT_MAX);
    candidates.push_back(std::move(line));
}

const char* MediaDescription::GetCandidate(uint32_t i) const
{
    return i < candidates.size() ? candidates[i].c_str() : nullptr;
}

namespace {

// Fields count from 1 and a run of blanks separates like one: field 2 of "a  b c" is "b". Too few
// fields give an empty text.
std::string fieldOf(const std::string& line, int n)
{
    int index = 0;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && line[i] == ' ')
            ++i;
        const size_t start = i;
        while (i < line.size() && line[i] != ' ')
            ++i;
        if (start < i && ++index == n)
            return line.substr(start, i - start);
    }
    return std::string();
}

} // namespace

std::string MediaDescription::GetCandidateAddress(uint32_t i) const
{
    // A candidate line reads foundation, component, transport, priority, address, port, so the
    // address is field 5 and the port field 6.
    return i < candidates.size() ? fieldOf(candidates[i], 5) : std::string();
}

int MediaDescription::GetCandidatePort(uint32_t i) const
{
    int32_t v = 0;
    return i < candidates.size() && xpReadDecimal(fieldOf(candidates[i], 6), v) ? v : 0;
}

void MediaDescription::CopyCandidates(const MediaDescription* other)
{
    candidates.clear();
    if (!other || other == this)
        return;
    // The other's lines carry their foundation numbers already; AddCandidate numbers them afresh.
    for (const std::string& c : other->candidates) {
        const size_t blank = c.find(' ');
        AddCandidate(blank == std::string::npos ? "" : c.c_str() + blank + 1);
    }
}

// ---- codec names ---------------------------------------------------------------------------

char* sdpCodecRtpmap(bool lowerCase, char* buffer, size_t capacity, int index, int sub, bool variant)
{
    // Codecs whose name and rate depend on the index alone; the switch below handles those that
    // may also need sub or variant. The spelling's case does not matter, since the whole text is
    // recased at the end.
    static const struct {
        int index;
        const char* name;
        int clock;
    } simple[] = {
        {0, "g723", 8000},      {1, "g729", 8000},        {2, "iLBC", 8000},      {3, "speex", 8000},
        {4, "g728", 8000},      {5, "g722", 8000},        {7, "amr", 8000},       {9, "gsm", 8000},
        {10, "pcmu", 8000},     {11, "pcma", 8000},       {12, "h263", 90000},    {13, "h264", 90000},
        {14, "mpv", 90000},     {15, "mp4v-es", 90000},   {16, "theora", 90000},  {19, "gsm-efr", 8000},
        {20, "g729e", 8000},    {21, "g729d", 8000},      {22, "lpc", 8000},      {23, "h261", 90000},
        {26, "g7221", 16000},   {27, "amr-wb", 16000},    {32, "g718", 32000},    {33, "vp8", 90000},
        {35, "lpc10", 8000},    {38, "h265", 90000},
    };
    if (!buffer || capacity == 0)
        return nullptr;
    char text[64] = {0};
    bool found = false;
    for (const auto& s : simple)
        if (s.index == index) {
            std::snprintf(text, sizeof text, "%s/%d", s.name, s.clock);
            found = true;
        }
    if (!found) {
        found = true;
        switch (index) {
        case 6:
            std::snprintf(text, sizeof text, "%s-%d/%d", variant ? "aal2-g726" : "g726", sub, 8000);
            break;
        case 8:
            std::snprintf(text, sizeof text, "%s%s/8000", variant ? "evrcb" : "evrc",
                          sub == 0 ? "0" : sub == 1 ? "1" : "");
            break;
        case 17:
            std::snprintf(text, sizeof text, "%s/90000", sub == 0 ? "mpa" : "mpa-robust");
            break;
        case 18:
            std::snprintf(text, sizeof text, "%s/90000", sub == 0 ? "h263-1998" : "h263-2000");
            break;
        case 24:
            std::snprintf(text, sizeof text, "tbcp");
            break;
        case 25:
            std::snprintf(text, sizeof text, "red/%d", sub == 0 ? 8000 : 90000);
            break;
        case 28:
            std::snprintf(text, sizeof text, "cn/%d", sub == 0 ? 8000 : 16000);
            break;
        case 29:
            std::snprintf(text, sizeof text, "x-msrta/%d", sub == 0 ? 16000 : 8000);
            break;
        case 30:
            // RFC 6416: LATM audio is MP4A-LATM.
            std::snprintf(text, sizeof text, "mp4a-latm/%d", sub == 0 ? 16000 : 8000);
            break;
        case 31:
            std::snprintf(text, sizeof text, "silk/%d", sub == 0 ? 8000 : 16000);
            break;
        case 36:
            std::snprintf(text, sizeof text, "isac/%d", sub == 0 ? 16000 : 32000);
            break;
        case 34:
            // RFC 7587: an Opus rtpmap always names 48000 and two channels, whatever is sent.
            std::snprintf(text, sizeof text, "opus/48000/2");
            break;
        case 37:
            std::snprintf(text, sizeof text, "evs/16000/%d", variant ? 2 : 1);
            break;
        case 100:
            // 0 and 1 are short codes for 8000 and 16000; another value is the clock rate itself,
            // so 48000 gives "telephone-event/48000".
            if (sub == 0)
                std::snprintf(text, sizeof text, "telephone-event/8000");
            else if (sub == 1)
                std::snprintf(text, sizeof text, "telephone-event/16000");
            else
                std::snprintf(text, sizeof text, "telephone-event/%d", sub);
            break;
        default:
            found = false;
        }
    }
    if (!found)
        return nullptr;
    for (char* c = text; *c; ++c)
        *c = lowerCase ? char(std::tolower(static_cast<unsigned char>(*c)))
                       : char(std::toupper(static_cast<unsigned char>(*c)));
    std::snprintf(buffer, capacity, "%s", text);
    return buffer;
}

} // namespace vq

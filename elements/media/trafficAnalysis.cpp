/*
 * Reads a pcap capture once from front to back and writes an HTML report on the SIP sessions and
 * RTP streams found in its IPv4 UDP packets. For each packet, run hands SIP text to sipStep, which
 * advances a small state machine per dialog, and also follows the payload as a possible RTP stream
 * keyed by SSRC. Only after the last packet does writeReport join the two, by comparing stream
 * endpoints with the addresses and ports the SDP bodies announced. The dialogs, the report and the
 * latest packet time are shared state that run resets at its start.
 */
#include "elements/media/trafficAnalysis.h"

#include "core/util/addressText.h"
#include "core/util/textConversion.h"
#include "framework/util/addresses.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>

namespace vq {

namespace {

// The magics are compared after a little-endian read, so this value means the file was written
// little-endian and the swapped one means big-endian. The pcapng number reads the same in both
// byte orders.
constexpr uint32_t pcapMagic = 0xa1b2c3d4;
constexpr uint32_t pcapMagicSwapped = 0xd4c3b2a1;
constexpr uint32_t pcapngMagic = 0x0a0d0d0a;
constexpr uint32_t linkEthernet = 1;
constexpr uint32_t linkCooked = 113;
constexpr uint32_t linkCooked2 = 276;

// Assembling the value byte by byte makes the result independent of the host's byte order and of
// the pointer's alignment. File headers use this one; packet fields are in network order and use
// be16 and be32.
uint32_t le32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
uint16_t be16(const uint8_t* p) {
    return uint16_t(p[0] << 8 | p[1]);
}
uint32_t be32(const uint8_t* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

std::string trim(const std::string& text) {
    size_t b = 0, e = text.size();
    while (b < e && (text[b] == ' ' || text[b] == '\t' || text[b] == '\r')) ++b;
    while (e > b && (text[e - 1] == ' ' || text[e - 1] == '\t' || text[e - 1] == '\r')) --e;
    return text.substr(b, e - b);
}

// Expects a name already in lower case. Both spellings of a header end up under one key, so "i"
// and "Call-ID" are both found as "call-id"; a name outside the table comes back unchanged.
std::string compactToFull(const std::string& name) {
    static const std::map<std::string, std::string> compact = {
        {"i", "call-id"}, {"f", "from"}, {"t", "to"}, {"c", "content-type"}, {"l", "content-length"},
        {"m", "contact"}, {"v", "via"}};
    auto found = compact.find(name);
    return found == compact.end() ? name : found->second;
}

// "user@host" of a From or To value ("name" <sip:user@host>;tag=x, or sip:user@host;tag=x).
std::string uriKey(const std::string& value) {
    std::string uri = value;
    const size_t open = uri.find('<');
    if (open != std::string::npos) {
        const size_t close = uri.find('>', open);
        // Without a closing bracket, everything after the opening one is taken.
        uri = uri.substr(open + 1, close == std::string::npos ? std::string::npos : close - open - 1);
    } else {
        // With no brackets the parameters follow the URI directly and are cut at the first
        // semicolon. The tag must stay out of the key: the first INVITE has no To tag but its
        // answer does, and the two would otherwise land in different dialogs.
        uri = trim(uri.substr(0, uri.find(';')));
    }
    std::string user, host;
    uriGetUser(uri.c_str(), user);
    uriGetHost(uri.c_str(), host);
    return user + "@" + host;
}

std::string centred(const std::string& inner) {
    return "<center><div>" + inner + "</div></center>";
}

// A zero or negative count gives an empty string, which endpointLine relies on when its two texts
// are wider than the line.
std::string repeat(const std::string& piece, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += piece;
    return out;
}

// The endpoint line of a section: the first text, a filler, the second text.
std::string endpointLine(const std::string& first, const std::string& second, const std::string& firstColour,
                         const std::string& secondColour) {
    // Pads the line to 60 columns: two texts of 13 characters each leave 34 blanks. The sum is
    // turned into an int first so that the difference can go below zero instead of wrapping.
    const int filler = 60 - int(first.size() + second.size());
    return "<center><div><h2><font color=" + firstColour + "><tt>" + first + repeat("&#160;", filler) +
           "<font color=" + secondColour + ">" + second + "</tt></h2><center><div>\n";
}

struct streamFigures {
    double first = 0, last = 0;
    uint32_t lost = 0;
    double delta = 0;
};

// Derives the loss and timing of one direction. A direction without a stream keeps all zeros, and
// writeReport takes a zero time as "no marker". Times and sequences are filled in pairs by run, so
// checking one for emptiness covers both.
streamFigures figures(const sipDialogRecord::direction& d) {
    streamFigures f;
    if (!d.found || d.times.empty()) return f;
    f.first = *std::min_element(d.times.begin(), d.times.end());
    f.last = *std::max_element(d.times.begin(), d.times.end());
    // Minimum and maximum are used because packets can arrive out of order, so the first and last
    // entries need not be the extremes.
    const uint32_t low = *std::min_element(d.sequences.begin(), d.sequences.end());
    const uint32_t high = *std::max_element(d.sequences.begin(), d.sequences.end());
    // Numbers spanned minus packets counted: 100, 101 and 103 span 4 with 3 received, so 1 is
    // lost.
    f.lost = (high - low + 1) - d.count;
    // Mean gap in milliseconds; n packets have n - 1 gaps, hence the guard against dividing by
    // zero. Arrivals at 0.00, 0.02 and 0.04 s give 20 ms.
    if (d.count > 1) f.delta = (d.times.back() - d.times.front()) / double(d.count - 1) * 1000.0;
    return f;
}

std::string streamLine(const char* name, const sipDialogRecord::direction& d, const streamFigures& f) {
    char delta[64];
    std::snprintf(delta, sizeof delta, "%f", f.delta);
    return "<center><div><h2><font color=brown><tt>" + std::string(name) + " count:" +
           std::to_string(d.found ? d.count : 0u) + " lost:" + std::to_string(f.lost) + " delta:" + delta + "ms" +
           "</b></tt></span></h2></div></center>";
}

} // namespace

std::string htmlEscape(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&#39;"; break;
        // Control characters, line breaks included, become dots so that a label stays on one line.
        // The cast keeps bytes from 0x80 up from counting as negative and being replaced too.
        default: out += (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) ? '.' : c;
        }
    }
    return out;
}

std::string ladderLine(const std::string& label, double time, const std::string& colour, bool toTheRight) {
    const size_t length = label.size() + 2;
    // Dashes on each side bring the label and its two blanks to about 40 columns: "INVITE" takes
    // 8, leaving 16 per side, while an odd remainder such as that of "BYE" ends one column short.
    // The comparison comes first because the unsigned subtraction would wrap for a long label.
    const int k = length >= 40 ? 0 : int(40 - length) / 2;
    const std::string s = repeat("&#8212;", k) + " " + htmlEscape(label) + " " + repeat("&#8212;", k);
    char stamp[64];
    std::snprintf(stamp, sizeof stamp, "%6.3f", time);
    const std::string line = toTheRight ? std::string(stamp) + " " + s + "&#9658;" : "&#9668;" + s + " " + stamp;
    return "<h2 style='color:" + colour + ";'><tt>" + line + "</tt></h2></div></center>\n";
}

// Takes the full lower-case name, as parse stores it. An absent header and an empty one both give
// an empty string.
std::string sipMessageView::header(const std::string& lowerName) const {
    auto found = headers.find(lowerName);
    return found == headers.end() ? std::string() : found->second;
}

// Splits one datagram into start line, headers and body, and returns false when the start line is
// not SIP. An empty method afterwards marks a response, which is how sipStep tells the two kinds
// apart. After false, some fields may already be filled, so the result must be checked before
// reading them.
bool sipMessageView::parse(const std::string& text) {
    method.clear();
    reason.clear();
    code = 0;
    headers.clear();
    body.clear();
    size_t lineEnd = text.find('\n');
    const std::string first = trim(text.substr(0, lineEnd));
    // In "SIP/2.0 200 OK" the code occupies positions 8 to 10, position 11 must be a blank, and
    // the reason starts at 12. A fourth digit is therefore refused.
    if (first.rfind("SIP/2.0 ", 0) == 0) {
        if (first.size() < 11) return false;
        for (size_t i = 8; i < 11; ++i)
            if (first[i] < '0' || first[i] > '9') return false;
        code = (first[8] - '0') * 100 + (first[9] - '0') * 10 + (first[10] - '0');
        if (first.size() > 11 && first[11] != ' ') return false;
        reason = first.size() > 12 ? first.substr(12) : std::string();
    } else {
        const size_t blank = first.find(' ');
        const size_t last = first.rfind(' ');
        // A request line needs two separate blanks, as in "INVITE sip:bob@host SIP/2.0"; when the
        // first and last blank coincide, a part is missing.
        if (blank == std::string::npos || blank == 0 || last == blank || first.substr(last + 1) != "SIP/2.0")
            return false;
        method = first.substr(0, blank);
        for (char c : method)
            if (!(c >= 'A' && c <= 'Z') && c != '-' && c != '_') return false;
    }
    size_t at = lineEnd == std::string::npos ? text.size() : lineEnd + 1;
    while (at < text.size()) {
        lineEnd = text.find('\n', at);
        const size_t end = lineEnd == std::string::npos ? text.size() : lineEnd;
        const std::string line = trim(text.substr(at, end - at));
        at = lineEnd == std::string::npos ? text.size() : lineEnd + 1;
        if (line.empty()) {
            // The first empty line ends the headers. The rest is kept untrimmed, line breaks
            // included, because sdpFirstMedia splits it into lines itself.
            body = text.substr(at);
            break;
        }
        const size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        const std::string name = compactToFull(toLowerCopy(trim(line.substr(0, colon))));
        // Only the first colon separates name from value, so the colons inside a SIP URI survive.
        headers.emplace(name, trim(line.substr(colon + 1)));
    }
    return true;
}

// Finds where the first media stream of an SDP body is to be received. Failing on the port leaves
// both outputs untouched, whereas a body with a port but no connection line sets the port, empties
// the address and returns false.
bool sdpFirstMedia(const std::string& body, std::string& address, uint16_t& port) {
    std::string sessionAddress, mediaAddress;
    bool inMedia = false, done = false;
    int mediaPort = -1;
    size_t at = 0;
    while (at < body.size() && !done) {
        size_t end = body.find('\n', at);
        if (end == std::string::npos) end = body.size();
        std::string line = body.substr(at, end - at);
        at = end + 1;
        removeChar(line, '\r');
        if (line.rfind("m=", 0) == 0) {
            // A second media line ends the scan, so later connection lines cannot replace the
            // address of the first stream.
            if (inMedia) break;
            inMedia = true;
            const size_t blank = line.find(' ');
            if (blank == std::string::npos) return false;
            // For "m=audio 49170 RTP/AVP 0" the number after the first blank is 49170; conversion
            // stops at the first character that is no digit. The range check makes the later
            // narrowing to 16 bits lossless.
            const long value = std::strtol(line.c_str() + blank + 1, nullptr, 10);
            if (value < 0 || value > 65535) return false;
            mediaPort = int(value);
        } else if (line.rfind("c=", 0) == 0) {
            // The address follows the second blank. When there is no first blank the search starts
            // at the end of the line and finds nothing, which skips the line.
            const size_t second = line.find(' ', line.find(' ') == std::string::npos ? line.size() : line.find(' ') + 1);
            if (second == std::string::npos) continue;
            std::string value = trim(line.substr(second + 1));
            value = value.substr(0, value.find('/'));
            (inMedia ? mediaAddress : sessionAddress) = value;
        }
    }
    if (mediaPort < 0) return false;
    // A connection line inside the media section takes precedence over the session-wide one.
    address = mediaAddress.empty() ? sessionAddress : mediaAddress;
    port = uint16_t(mediaPort);
    return !address.empty();
}

// Files one SIP message under its dialog and moves that dialog's state. The states are 0 nothing
// yet, 1 INVITE seen, 2 answered with 200, 3 acknowledged, 4 BYE seen, 5 BYE answered, 6 REGISTER
// seen, 7 REGISTER answered. INVITE, 180, 200, ACK, BYE, 200 thus walks 1, 1, 2, 3, 4, 5.
void trafficAnalysis::sipStep(const std::string& payload, double t, const std::string& srcIp,
                              const std::string& dstIp, uint16_t srcPort, uint16_t dstPort) {
    sipMessageView message;
    if (!message.parse(payload)) return;
    const std::string callId = message.header("call-id");
    const std::string from = message.header("from");
    const std::string to = message.header("to");
    if (callId.empty() || from.empty() || to.empty()) return;
    const std::string key = callId + "?" + uriKey(from) + "?" + uriKey(to);
    // An existing record is returned as it is, so the endpoints set below remain those of the
    // dialog's first message, whichever way later ones travel.
    auto [entry, added] = dialogs.try_emplace(key);
    sipDialogRecord& record = entry->second;
    if (added) {
        record.sourceIp = srcIp;
        record.destinationIp = dstIp;
        record.sourcePort = srcPort;
        record.destinationPort = dstPort;
    }
    sipMessageRecord item;
    item.time = t;
    item.method = message.method;
    if (message.method.empty()) item.status = std::to_string(message.code) + " " + message.reason;
    record.callId = callId;
    record.fromUri = uriKey(from);
    record.toUri = uriKey(to);

    std::string sdp;
    // Compared as a prefix, so a content type with parameters after it still counts.
    if (toLowerCopy(message.header("content-type")).rfind("application/sdp", 0) == 0) sdp = message.body;
    const bool request = !message.method.empty();
    switch (record.state) {
    case 0:
        if (request && message.method == "INVITE") {
            record.state = 1;
            if (!sdp.empty()) sdpFirstMedia(sdp, record.offerAddress, record.offerPort);
        } else if (request && message.method == "REGISTER") {
            record.state = 6;
            const std::string expires = message.header("expires");
            // Without the header the registration lasts the protocol's default hour.
            record.expiry = t + (expires.empty() ? 3600 : toInt(expires.c_str()));
        }
        break;
    case 1:
        if (!request && message.code == 200) {
            record.state = 2;
            if (!sdp.empty()) sdpFirstMedia(sdp, record.answerAddress, record.answerPort);
        }
        break;
    case 2:
        if (request && message.method == "ACK") {
            record.state = 3;
            // Stays set after the BYE, so a finished call still shows its media endpoints and
            // markers.
            record.established = true;
        }
        break;
    case 3:
        if (request && message.method == "BYE") record.state = 4;
        break;
    case 4:
        if (!request && message.code == 200) record.state = 5;
        break;
    case 6:
        if (!request && message.code == 200) record.state = 7;
        break;
    default: break;
    }
    // Messages that move no state, such as provisional answers, are recorded too and appear in the
    // ladder.
    record.messages.push_back(std::move(item));
}

// Returns false, with the reason in message, only when the file header is refused. A file that
// cannot be opened gives true and a report holding just its heading. The caller's stream map is
// emptied first and receives confirmed streams only.
bool trafficAnalysis::run(const std::string& path, captureStreamMap& streams, const progressHook& progress) {
    report.clear();
    message.clear();
    dialogs.clear();
    latest = 0;
    streams.clear();

    FILE* file = std::fopen(path.c_str(), "rb");
    if (!file) {
        writeReport(streams);
        return true;
    }
    // Closes the file on every way out below, including the early returns; it is created after the
    // null check because fclose needs a valid handle.
    struct closer {
        FILE* f;
        ~closer() { std::fclose(f); }
    } closeAtEnd{file};

    struct stat info {};
    // A size of 0, also used when fstat fails, switches the progress calls off and so prevents a
    // division by zero.
    const uint64_t fileSize = fstat(fileno(file), &info) == 0 ? uint64_t(info.st_size) : 0;
    uint8_t header[24];
    if (std::fread(header, 1, sizeof header, file) != sizeof header) {
        message = path + ": too short for a capture file";
        return false;
    }
    const uint32_t magic = le32(header);
    if (magic == pcapngMagic) {
        message = path + ": pcapng files are not read; save the capture in the pcap format";
        return false;
    }
    if (magic == pcapMagicSwapped) {
        message = path + ": big-endian capture files are not read";
        return false;
    }
    if (magic != pcapMagic) {
        message = path + ": not a pcap capture file (or one with nanosecond time stamps)";
        return false;
    }
    // The link type is the last field of the 24-byte file header and fixes how many bytes precede
    // the IP header in each frame.
    const uint32_t linkType = le32(header + 20);
    size_t linkHeader = 0;
    if (linkType == linkEthernet) linkHeader = 14;
    else if (linkType == linkCooked) linkHeader = 16;
    else if (linkType == linkCooked2) linkHeader = 20;
    else {
        message = path + ": link type " + std::to_string(linkType) + " is not read (Ethernet and Linux cooked only)";
        return false;
    }

    // Holds every candidate by SSRC; an entry reaches the caller's map only once enough packets
    // have confirmed it.
    captureStreamMap local;
    std::vector<uint8_t> frame;
    uint64_t consumed = 0;
    uint8_t record[16];
    // A missing or cut-off record header ends the loop normally, so a truncated capture is still
    // reported up to that point.
    while (std::fread(record, 1, sizeof record, file) == sizeof record) {
        const double t = double(le32(record)) + double(le32(record + 4)) / 1000000.0;
        latest = std::max(latest, t);
        const uint32_t captured = le32(record + 8);
        consumed += uint64_t(captured) + 16;
        // A cut-off last record announces more bytes than the file holds, hence the cap at 100.
        if (progress && fileSize) progress(int(std::min<uint64_t>(100, consumed * 100 / fileSize)));
        // Oversized records are stepped over rather than read, so a bad length cannot force a huge
        // allocation; their time has already counted towards latest.
        if (captured > maxRecordBytes) {
            if (std::fseek(file, long(captured), SEEK_CUR) != 0) break;
            continue;
        }
        frame.resize(captured);
        if (captured && std::fread(frame.data(), 1, captured, file) != captured) break;
        const uint8_t* f = frame.data();

        // The link header: network protocol and the source (and destination) link address.
        if (captured < linkHeader) continue;
        uint16_t protocol = 0;
        const uint8_t* sourceMac = nullptr;
        const uint8_t* destinationMac = nullptr;
        // Ethernet has the destination address at 0, the source at 6 and the protocol at 12. The
        // first cooked format has the address at 6 and the protocol at 14, the second the protocol
        // at 0 and the address at 12.
        if (linkType == linkEthernet) {
            protocol = be16(f + 12);
            sourceMac = f + 6;
            destinationMac = f;
        } else if (linkType == linkCooked) {
            protocol = be16(f + 14);
            sourceMac = f + 6;
        } else {
            protocol = be16(f);
            sourceMac = f + 12;
        }
        if (protocol != 0x0800) continue;
        const uint8_t* ip = f + linkHeader;
        const size_t ipBytes = captured - linkHeader;
        if (ipBytes < 20 || (ip[0] >> 4) != 4) continue;
        // The low four bits count 32-bit words: 5 means 20 bytes, the smallest valid IPv4 header.
        const size_t ihl = size_t(ip[0] & 0x0f) * 4;
        // Protocol 17 is UDP. Requiring the IP header plus 8 bytes of UDP header keeps the payload
        // size computed below from wrapping.
        if (ihl < 20 || ip[9] != 17 || ipBytes < ihl + 8) continue;
        std::string srcIp, dstIp, srcMac, dstMac;
        ipv4ToText(ip + 12, srcIp);
        ipv4ToText(ip + 16, dstIp);
        macToText(sourceMac, srcMac, true, false);
        // Cooked headers carry only the sender's link address, so the source text then stands for
        // both.
        if (destinationMac) macToText(destinationMac, dstMac, true, false);
        else dstMac = srcMac;
        const uint16_t srcPort = be16(ip + ihl);
        const uint16_t dstPort = be16(ip + ihl + 2);
        const uint8_t* payload = ip + ihl + 8;
        const size_t payloadBytes = ipBytes - ihl - 8;

        if (payloadBytes) {
            const std::string text(reinterpret_cast<const char*>(payload), payloadBytes);
            // The search is a cheap filter; sipStep parses the start line and drops text that is
            // not a SIP message.
            if (text.find("SIP/2.0") != std::string::npos) sipStep(text, t, srcIp, dstIp, srcPort, dstPort);
        }
        // 12 bytes is the fixed RTP header, with the sequence number at 2 and the SSRC at 8. Any
        // payload this long feeds a candidate, and the packet count needed for confirmation does
        // the sorting.
        if (payloadBytes < 12) continue;
        const uint16_t sequence = be16(payload + 2);
        const uint32_t ssrc = be32(payload + 8);
        // Indexing creates a null pointer for a new SSRC; the first packet then fixes the stream's
        // endpoints.
        auto& stream = local[ssrc];
        if (!stream) {
            stream = std::make_shared<captureStreamInfo>();
            stream->sourceIp = srcIp;
            stream->destinationIp = dstIp;
            stream->sourcePort = srcPort;
            stream->destinationPort = dstPort;
            stream->source = srcIp + ":" + std::to_string(srcPort);
            stream->destination = dstIp + ":" + std::to_string(dstPort);
            stream->sourceMac = srcMac;
            stream->destinationMac = dstMac;
            stream->ssrc = ssrc;
            stream->lastSequence = sequence;
            stream->count = 1;
            stream->times.push_back(t);
            stream->sequences.push_back(sequence);
            continue;
        }
        captureStreamInfo& s = *stream;
        // An immediate repeat of the last number is ignored, so it adds neither to the count nor
        // to the times.
        if (sequence == uint16_t(s.lastSequence)) continue;
        // The 16-bit number is followed across a wrap: the step to the nearest value counts.
        const uint32_t previous = s.sequences.back();
        // The signed 16-bit difference picks the shorter way round: 0 after 65535 is a step of +1
        // and is stored as 65536, and a late 65535 after that is -1 and is stored as 65535.
        // Without this, a wrap would look like a huge loss in figures.
        const int16_t step = int16_t(uint16_t(sequence - uint16_t(previous)));
        s.sequences.push_back(previous + uint32_t(int32_t(step)));
        s.times.push_back(t);
        s.lastSequence = sequence;
        ++s.count;
        if (!s.confirmed && s.count - 1 > confirmAfter) {
            s.confirmed = true;
            // Both maps share the same object, so packets counted after confirmation also show in
            // the caller's entry.
            streams[ssrc] = stream;
        }
    }
    writeReport(streams);
    return true;
}

void trafficAnalysis::writeReport(const captureStreamMap& streams) {
    report += "<center><div><h1><font color=red><tt><b>Traffic Analysis</b></tt></span></h1></div></center><hr>";
    int number = 0;
    for (auto& [key, record] : dialogs) {
        // Dialogs that never showed an INVITE or REGISTER are left out and use up no session
        // number.
        if (record.state == 0) continue;
        ++number;
        report += "<center><div><h1><font color=blue><tt><b>Session #" + std::to_string(number) +
                  "</b></tt></span></h1></div></center>";
        report += "<center><div><h2><font color=brown><tt>" + htmlEscape(key) + "</tt></span></h2></div></center>";
        // States 3, 5 and 7 are the completed ones; a dialog that stopped between them falls to
        // the default.
        switch (record.state) {
        case 3: report += centred("<h1><font color=green><tt>call established</b></tt></span></h1>"); break;
        case 5: report += centred("<h1><font color=green><tt>call finished</b></tt></span></h1>"); break;
        case 7:
            report += centred("<h1><font color=green><tt>session registered</b></tt></span></h1>");
            // Judged against the newest time stamp of the whole capture, not only of this dialog.
            if (latest > record.expiry)
                report += centred("<h2><font color=red><tt>but expired!</b></tt></span></h2>");
            break;
        default: report += centred("<h1><font color=red><tt>bad state!</b></tt></span></h1>");
        }
        streamFigures forward, reverse;
        if (record.state == 3 || record.state == 5) {
            for (const auto& [ssrc, stream] : streams) {
                sipDialogRecord::direction* d = nullptr;
                // Forward runs from the offered to the answered address and reverse the other way;
                // addresses are compared as text and ports must match too. If several streams fit
                // one direction, the last one met stays.
                if (stream->sourceIp == record.offerAddress && stream->sourcePort == record.offerPort &&
                    stream->destinationIp == record.answerAddress && stream->destinationPort == record.answerPort)
                    d = &record.forward;
                else if (stream->sourceIp == record.answerAddress && stream->sourcePort == record.answerPort &&
                         stream->destinationIp == record.offerAddress && stream->destinationPort == record.offerPort)
                    d = &record.reverse;
                if (!d) continue;
                d->found = true;
                d->ssrc = ssrc;
                d->count = stream->count;
                d->times = stream->times;
                d->sequences = stream->sequences;
            }
            forward = figures(record.forward);
            reverse = figures(record.reverse);
            report += streamLine("src1", record.forward, forward);
            report += streamLine("src2", record.reverse, reverse);
        }
        report += "<hr>";
        report += endpointLine(record.sourceIp + ":" + std::to_string(record.sourcePort),
                               record.destinationIp + ":" + std::to_string(record.destinationPort), "green",
                               "purple");
        if (record.established)
            report += endpointLine(htmlEscape(record.offerAddress) + ":" + std::to_string(record.offerPort),
                                   htmlEscape(record.answerAddress) + ":" + std::to_string(record.answerPort),
                                   "olive", "maroon") +
                      "<center><div>";
        // All ladder times are relative to the dialog's first message.
        const double t0 = record.messages.empty() ? 0 : record.messages.front().time;
        struct marker {
            double time;
            const char* colour;
            bool right;
            bool found;
            bool written = false;
        } markers[4] = {{forward.first, "olive", true, record.forward.found},
                        {reverse.first, "maroon", false, record.reverse.found},
                        {forward.last, "olive", true, record.forward.found},
                        {reverse.last, "maroon", false, record.reverse.found}};
        for (const sipMessageRecord& m : record.messages) {
            report += "<center><div>";
            if (record.established)
                for (marker& k : markers) {
                    // A marker is written once, just before the first message later than it. With
                    // INVITE at 10.0, media from 12.5 and BYE at 15.0, the row reads 2.500 and
                    // stands above BYE. Media times not after the first message, or with no later
                    // message, get no row.
                    if (k.written || !k.found || k.time == 0 || !(k.time > t0) || !(k.time < m.time)) continue;
                    k.written = true;
                    report += ladderLine("MEDIA", k.time - t0, k.colour, k.right);
                }
            if (!m.method.empty()) report += ladderLine(m.method, m.time - t0, "green", true);
            else report += ladderLine(m.status, m.time - t0, "purple", false);
        }
        report += "<hr>";
    }
}

} // namespace vq

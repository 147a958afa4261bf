#include "applayers/header.h"

#include "core/msg.h"
#include "core/util/textConversion.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace vq {

namespace {

// One line of the text from pos: its end and the start of the next line. A line ends at CR LF,
// LF CR, a lone LF or a lone CR; a CR as the last byte may still be followed by its LF, so the
// line counts as incomplete. 1: a line; 0: incomplete; -1: longer than the header line limit.
int readLine(const std::string& text, size_t pos, size_t& end, size_t& next)
{
    const size_t limit = std::min(text.size(), pos + header::maxHeaderLine + 1);
    const char* from = text.data() + pos;
    const void* lf = std::memchr(from, '\n', limit - pos);
    const void* cr = std::memchr(from, '\r', lf ? size_t(static_cast<const char*>(lf) - from) : limit - pos);
    const char* stop = cr ? static_cast<const char*>(cr) : lf ? static_cast<const char*>(lf) : text.data() + limit;
    const size_t e = size_t(stop - text.data());
    if (e - pos > header::maxHeaderLine)
        return -1;
    if (e == text.size())
        return 0;
    end = e;
    if (text[e] == '\r') {
        if (e + 1 == text.size())
            return 0;
        next = text[e + 1] == '\n' ? e + 2 : e + 1;
    } else {
        next = e + 1 < text.size() && text[e + 1] == '\r' ? e + 2 : e + 1;
    }
    return 1;
}

std::string_view trimBlanks(std::string_view v)
{
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t'))
        v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t'))
        v.remove_suffix(1);
    return v;
}

// A decimal length of at most maxBuffer; false for anything else (no digits, a sign, other
// characters, too large).
bool readLength(std::string_view v, long& out)
{
    v = trimBlanks(v);
    if (v.empty())
        return false;
    uint64_t value = 0;
    for (char c : v) {
        if (c < '0' || c > '9')
            return false;
        value = value * 10 + uint64_t(c - '0');
        if (value > header::maxBuffer)
            return false;
    }
    out = long(value);
    return true;
}

// The status of a length that readLength refused: 413 for digits only (too large), else 400.
int lengthFault(std::string_view v)
{
    v = trimBlanks(v);
    const bool digits = !v.empty() && std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; });
    return digits ? 413 : 400;
}

} // namespace

header::header(const std::string& name) : protocol(name) {}

header::~header() { unfollow(); }

bool header::addressToString(std::span<const uint8_t>, std::string&) { return false; }
bool header::stringToAddress(const std::string&, std::span<uint8_t>) { return false; }

int header::getIndex(std::string& key, msg& packet)
{
    key = "header";
    return protocol::getIndex(key, packet);
}

int header::sendDown(std::unique_ptr<msg> packet)
{
    protocol* below = getLower();
    if (!below || !packet)
        return 0;
    packet->setProtocol("header");
    return below->down(this, std::move(packet));
}

bool header::onRefused(msg&, int)
{
    return false;
}

int header::onMessage(msg& packet)
{
    log(7, "%s: %s->%s %s", "header::onMessage", packet.getL3Source().c_str(), packet.getL3Destination().c_str(),
        reinterpret_cast<const char*>(packet.getData(-1)));
    return 1;
}

bool header::init()
{
    if (protocol* t = findLower("tcp"); t && !followedTcp) {
        subscribe("Disconnected", t);
        followedTcp = t;
        followedTcpNumber = t->getInstanceId();
    }
    return protocol::init();
}

void header::unfollow()
{
    // The tcp layer may have gone first; its number tells whether it still exists.
    if (followedTcp && protocol::findByInstance(followedTcpNumber) == followedTcp)
        unsubscribe("Disconnected", followedTcp);
    followedTcp = nullptr;
}

size_t header::pendingBytes()
{
    std::lock_guard g(buffersMutex);
    size_t n = 0;
    for (const auto& b : buffers)
        n += b.text.size();
    return n;
}

void header::onNotification(const std::string& name, protocol*, void* data)
{
    if (name != "Disconnected" || !data)
        return;
    std::lock_guard g(buffersMutex);
    buffers.remove_if([data](const buffer& b) { return b.connection == data; });
}

header::framing header::frame(const std::string& text, bool datagram)
{
    framing f;
    size_t pos = 0;
    long length = -1;
    bool chunked = false;
    size_t end = 0, next = 0;
    // The header block, line by line, up to the empty line.
    for (;;) {
        const int got = readLine(text, pos, end, next);
        if (got < 0) {
            f.length = -1;
            f.status = pos == 0 ? 414 : 400;
            return f;
        }
        if (got == 0) {
            f.unframed = length < 0 && !chunked;
            return f;
        }
        std::string_view line(text.data() + pos, end - pos);
        pos = next;
        if (line.empty())
            break;
        // A GET or HEAD request carries no body unless a Content-Length says so.
        if (line.substr(0, 3) == "GET" || line.substr(0, 5) == "HEAD ")
            length = 0;
        const size_t colon = line.find(':');
        if (colon == std::string_view::npos)
            continue;
        std::string_view name = line.substr(0, colon);
        if (name.find(' ') != std::string_view::npos)
            continue;
        std::string_view value = line.substr(colon + 1);
        if (equalsNoCase(name, "Content-Length") || equalsNoCase(name, "l")) {
            if (!readLength(value, length)) {
                f.length = -1;
                f.status = lengthFault(value);
                return f;
            }
        } else if (equalsNoCase(name, "Transfer-Encoding") && trimBlanks(value) == "chunked") {
            chunked = true;
        }
    }
    f.headerLength = long(pos);
    if (!chunked) {
        if (length < 0) {
            if (!datagram) {
                f.unframed = true;
                return f;
            }
            length = long(text.size() - pos);
        }
        if (text.size() - pos < size_t(length))
            return f;
        f.length = long(pos) + length;
        return f;
    }
    // Chunks: a hexadecimal size line (an extension after ';' is ignored), the data and the
    // line after it, until the size 0 and the line that ends the body.
    for (;;) {
        const int got = readLine(text, pos, end, next);
        if (got <= 0) {
            f.length = got;
            f.status = 400;
            return f;
        }
        std::string_view line = trimBlanks(std::string_view(text.data() + pos, end - pos));
        uint64_t size = 0;
        size_t digits = 0;
        for (; digits < line.size(); ++digits) {
            const int v = hexDigitValue(static_cast<unsigned char>(line[digits]));
            if (v < 0)
                break;
            size = size * 16 + uint64_t(v);
            if (size > maxBuffer) {
                f.length = -1;
                f.status = 413;
                return f;
            }
        }
        if (digits == 0 || (digits < line.size() && line[digits] != ';' && line[digits] != ' ')) {
            f.length = -1;
            f.status = 400;
            return f;
        }
        pos = next;
        if (size > 0) {
            if (text.size() - pos < size)
                return f;
            pos += size;
        }
        const int after = readLine(text, pos, end, next);
        if (after <= 0) {
            f.length = after;
            f.status = 400;
            return f;
        }
        pos = next;
        if (size == 0) {
            f.length = long(pos);
            return f;
        }
    }
}

bool header::deliver(std::string& text, msg& packet, bool datagram, int& status)
{
    for (;;) {
        // Line breaks in front of a message (a keep-alive, the end of the last one) are no part
        // of it.
        const size_t start = text.find_first_not_of("\r\n");
        text.erase(0, start == std::string::npos ? text.size() : start);
        if (text.empty())
            return true;
        const framing f = frame(text, datagram);
        if (f.length < 0) {
            status = f.status ? f.status : 400;
            return false;
        }
        if (f.length == 0) {
            status = 413;
            return !(f.unframed && text.size() > maxUnframed);
        }
        const long n = f.length;
        log(7, "%s: dataLen %ld", "header::sendUp", n);
        packet.setData(text.data(), int(n));
        // The message ends in a NUL for readers of C text.
        packet.setLength(int(n) + 1);
        char* data = reinterpret_cast<char*>(packet.getData(-1));
        data[n] = 0;
        packet.setLength(int(n));
        packet.setBody(data + f.headerLength);
        packet.setBodyLength(int(n - f.headerLength));
        if (logs(7))
            log(7, "%s: traffic from %s:%s to %s:%s", "header::sendUp", packet.getL3Source().c_str(),
                packet.getL4Source().c_str(), packet.getL3Destination().c_str(), packet.getL4Destination().c_str());
        onMessage(packet);
        text.erase(0, size_t(n));
    }
}

int header::sendUp(msg& packet)
{
    const int length = packet.getLength(-1);
    if (length <= 0) {
        log(7, "%s: empty packet!", "header::sendUp");
        return 2;
    }
    const char* data = reinterpret_cast<const char*>(packet.getData(-1));
    if (length == 4 && std::string_view(data, 4) == "\r\n\r\n") {
        log(7, "%s: empty sequence! dropping", "header::sendUp");
        return 2;
    }
    protocol* below = getLower();
    const bool datagram = below && below->baseObject::getName() == "udp";
    int status = 0;
    if (datagram) {
        std::string text(data, size_t(length));
        if (!deliver(text, packet, true, status) || !text.empty())
            log(7, "%s: incomplete datagram of %d bytes dropped", "header::sendUp", length);
        return 2;
    }
    const std::string key = packet.getL3Source() + "/" + packet.getL4Source() + "/" + packet.getL3Destination() +
                            "/" + packet.getL4Destination();
    std::string text;
    void* connection = packet.getConnection();
    // The connection's text goes; when the layer answers that, the rest of the connection goes too.
    auto refuse = [&](int why) {
        if (!onRefused(packet, why))
            return;
        std::lock_guard g(buffersMutex);
        if (buffers.size() >= maxBuffers)
            buffers.pop_front();
        buffers.push_back(buffer{key, connection, std::string(), true});
    };
    {
        std::lock_guard g(buffersMutex);
        auto it = std::find_if(buffers.begin(), buffers.end(), [&](const buffer& b) { return b.key == key; });
        if (it != buffers.end()) {
            if (it->refused)
                return 2;
            text = std::move(it->text);
            buffers.erase(it);
        }
    }
    if (text.size() + size_t(length) > maxBuffer) {
        log(7, "%s: got garbage, removing all (%zu bytes over the limit)", "header::sendUp",
            text.size() + size_t(length) - maxBuffer);
        refuse(413);
        return 2;
    }
    text.append(data, size_t(length));
    if (!deliver(text, packet, false, status)) {
        log(7, "%s: got garbage, removing all", "header::sendUp");
        refuse(status);
        return 2;
    }
    if (!text.empty()) {
        log(7, "%s: data still pending", "header::sendUp");
        std::lock_guard g(buffersMutex);
        if (buffers.size() >= maxBuffers)
            buffers.pop_front();
        buffers.push_back(buffer{key, connection, std::move(text)});
    }
    return 2;
}

} // namespace vq

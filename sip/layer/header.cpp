#include "sip/layer/header.h"

#include "core/msg.h"
#include "sip/stack/XPTransaction.h"
#include "sip/stack/xpText.h"

#include <algorithm>
#include <cctype>

namespace vq {

header::header(const std::string& name) : protocol(name) {}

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

int header::onMessage(msg& packet)
{
    log(7, "%s: %s", "header::onMessage", reinterpret_cast<const char*>(packet.getData(-1)));
    return 1;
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

long header::messageLength(const std::string& text)
{
    // Header block line by line: the body length, or chunked transfer, up to the empty line.
    size_t pos = 0;
    long length = 0;
    bool chunked = false;
    bool first = true;
    for (;;) {
        const size_t end = text.find('\n', pos);
        if (end == std::string::npos)
            return text.size() - pos > maxHeaderLine ? -1 : 0;
        std::string_view line(text.data() + pos, end - pos);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        if (line.size() > maxHeaderLine)
            return -1;
        pos = end + 1;
        if (line.empty()) {
            if (first)
                continue; // line breaks before a message
            break;
        }
        if (first && xpStartsNoCase(line, "GET"))
            length = 0;
        first = false;
        const size_t colon = line.find(':');
        if (colon == std::string_view::npos)
            continue;
        std::string_view name = line.substr(0, colon);
        while (!name.empty() && name.back() == ' ')
            name.remove_suffix(1);
        std::string_view value = line.substr(colon + 1);
        if (xpEqualNoCase(name, "Content-Length") || xpEqualNoCase(name, "l")) {
            int32_t v = 0;
            if (!xpReadLength(value, v) || v < 0 || size_t(v) > maxBuffer)
                return -1;
            length = v;
        } else if (xpEqualNoCase(name, "Transfer-Encoding") &&
                   xpFindNoCase(value, "chunked") != std::string_view::npos) {
            chunked = true;
        }
    }
    if (!chunked)
        return text.size() - pos >= size_t(length) ? long(pos + size_t(length)) : 0;
    // Chunks: a hexadecimal size line, the data and a line break, until the size 0 and the
    // empty line after it.
    for (;;) {
        const size_t end = text.find('\n', pos);
        if (end == std::string::npos)
            return 0;
        size_t size = 0;
        size_t i = pos;
        int digits = 0;
        for (; i < end && std::isxdigit(static_cast<unsigned char>(text[i])) && digits < 8; ++i, ++digits)
            size = size * 16 + size_t(std::isdigit(static_cast<unsigned char>(text[i])) ? text[i] - '0'
                                                                                        : (text[i] | 0x20) - 'a' + 10);
        if (digits == 0 || size > maxBuffer)
            return -1;
        pos = end + 1;
        if (size == 0) {
            const size_t last = text.find('\n', pos);
            return last == std::string::npos ? 0 : long(last + 1);
        }
        if (text.size() < pos + size)
            return 0;
        pos += size;
        const size_t lineEnd = text.find('\n', pos);
        if (lineEnd == std::string::npos)
            return 0;
        pos = lineEnd + 1;
    }
}

bool header::deliver(std::string& text, msg& packet)
{
    for (;;) {
        if (text.empty())
            return true;
        const long n = messageLength(text);
        if (n < 0)
            return false;
        if (n == 0)
            return true;
        packet.setData(text.data(), int(n));
        // The message ends in a NUL for readers of C text.
        packet.setLength(int(n) + 1);
        packet.getData(-1)[n] = 0;
        packet.setLength(int(n));
        onMessage(packet);
        text.erase(0, size_t(n));
    }
}

int header::sendUp(msg& packet)
{
    const int length = packet.getLength(-1);
    if (length <= 0)
        return 2;
    const char* data = reinterpret_cast<const char*>(packet.getData(-1));
    if (length == 4 && std::string_view(data, 4) == "\r\n\r\n") {
        log(7, "%s: empty sequence! dropping", "header::sendUp");
        return 2;
    }
    protocol* below = getLower();
    const bool datagram = below && below->baseObject::getName() == "udp";
    if (datagram) {
        std::string text(data, size_t(length));
        if (!deliver(text, packet) || !text.empty())
            log(7, "%s: incomplete datagram of %d bytes dropped", "header::sendUp", length);
        return 2;
    }
    const std::string key = packet.getL3Source() + "/" + packet.getL4Source() + "/" + packet.getL3Destination() +
                            "/" + packet.getL4Destination();
    std::string text;
    {
        std::lock_guard g(buffersMutex);
        auto it = std::find_if(buffers.begin(), buffers.end(), [&](const buffer& b) { return b.key == key; });
        if (it != buffers.end()) {
            text = std::move(it->text);
            buffers.erase(it);
        }
    }
    text.append(data, size_t(length));
    void* connection = packet.getConnection();
    if (!deliver(text, packet)) {
        log(7, "%s: got garbage, removing all", "header::sendUp");
        return 2;
    }
    if (text.size() > maxBuffer) {
        log(7, "%s: got garbage, removing all", "header::sendUp");
        return 2;
    }
    if (!text.empty()) {
        std::lock_guard g(buffersMutex);
        if (buffers.size() >= maxBuffers)
            buffers.pop_front();
        buffers.push_back(buffer{key, connection, std::move(text)});
    }
    return 2;
}

} // namespace vq

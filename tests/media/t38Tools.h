#pragma once
// Test helpers for the T.38 stack: a stack that records what its engine reports, fax pages made
// from pixel rows, and UDPTL datagrams read and written independently of the product's coder.
#include "media/fax/UDPTLStack.h"
#include "media/fax/faxPageServices.h"
#include "mediatools/g3Coder.h"

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

namespace vq::test {

using Bytes = std::vector<uint8_t>;

// While it lives, pages are sent as they are given: the fax page tools that another test of the
// process registered (the agent registers them with its layer types) are put aside.
class plainFaxPages {
public:
    plainFaxPages() : saved(getFaxPageServices()) { setFaxPageServices(faxPageServices{}); }
    ~plainFaxPages() { setFaxPageServices(saved); }
    plainFaxPages(const plainFaxPages&) = delete;
    plainFaxPages& operator=(const plainFaxPages&) = delete;

private:
    faxPageServices saved;
};

// A stack that keeps its received pages, the end of its fax and every log line.
class recordingFaxStack : public UDPTLStack {
public:
    recordingFaxStack(const char* name, int localPort, const char* remoteAddress, int remotePort)
        : UDPTLStack(name, localPort, remoteAddress, remotePort, 2)
    {
        echo = std::getenv("VQ_T38_DEBUG") != nullptr;
    }
    ~recordingFaxStack() override
    {
        StopTimer();
        StopPacketThread();
    }
    void OnPageReceived(const uint8_t* octets, int length) override
    {
        std::lock_guard<std::mutex> g(mutex);
        pages.emplace_back(octets, octets + length);
    }
    void OnFaxDone(bool success) override
    {
        std::lock_guard<std::mutex> g(mutex);
        ++doneCount;
        lastSuccess = success;
    }
    void OnSendECMImage(T30Engine*) override { ++ecmImages; }
    void OnSendNonECMImage(T30Engine*) override { ++nonEcmImages; }
    void OnReceiveECMImage(T30Engine*) override { ++ecmImages; }
    void OnReceiveNonECMImage(T30Engine*) override { ++nonEcmImages; }
    void WriteLogLine(const std::string& line) override
    {
        std::lock_guard<std::mutex> g(mutex);
        lines.push_back(line);
        if (echo)
            std::fprintf(stderr, "%s\n", line.c_str());
    }
    bool logged(const std::string& text)
    {
        std::lock_guard<std::mutex> g(mutex);
        for (const std::string& l : lines)
            if (l.find(text) != std::string::npos)
                return true;
        return false;
    }
    int count(const std::string& text)
    {
        std::lock_guard<std::mutex> g(mutex);
        int n = 0;
        for (const std::string& l : lines)
            if (l.find(text) != std::string::npos)
                ++n;
        return n;
    }
    int done()
    {
        std::lock_guard<std::mutex> g(mutex);
        return doneCount;
    }

    std::mutex mutex;
    std::vector<Bytes> pages;
    std::vector<std::string> lines;
    int doneCount = 0;
    bool lastSuccess = false;
    bool echo = false;
    // Image phases the engine reported (under the engine lock).
    std::atomic<int> ecmImages{0};
    std::atomic<int> nonEcmImages{0};
};

// A test page of 1728 pixels by `rows` lines: one bit per pixel, most significant first, 1 black.
// Every line holds enough black and white runs to meet the minimum scan time when coded.
inline Bytes testPixels(int rows)
{
    const int stride = 1728 / 8;
    Bytes bits(size_t(stride * rows), 0);
    for (int y = 0; y < rows; ++y)
        for (int x = 0; x < 1728; ++x) {
            const bool black = ((x / 9 + y) % 3 == 0) || (x > 100 + 7 * y && x < 140 + 7 * y);
            if (black)
                bits[size_t(y * stride + x / 8)] |= uint8_t(0x80 >> (x % 8));
        }
    return bits;
}

// The pixels coded as MH lines, each led by an EOL, without the closing RTC.
inline Bytes mhLines(const Bytes& pixels)
{
    Bytes out;
    convertFaxPage(FaxForm::BIT, pixels.data(), pixels.size(), FaxForm::MH, out, FaxCodingOptions{});
    // The coder closes the page with six byte-aligned EOLs (00 01 each).
    if (out.size() >= 12)
        out.resize(out.size() - 12);
    return out;
}

// MH page data decoded back to pixels (1728 wide).
inline Bytes mhToPixels(const Bytes& mh)
{
    Bytes out;
    convertFaxPage(FaxForm::MH, mh.data(), mh.size(), FaxForm::BIT, out, FaxCodingOptions{});
    return out;
}

// ---- UDPTL written and read here, apart from the product's coder --------------------------------

inline void putLength(Bytes& out, size_t n)
{
    if (n < 128) {
        out.push_back(uint8_t(n));
    } else {
        out.push_back(uint8_t(0x80 | (n >> 8)));
        out.push_back(uint8_t(n));
    }
}

// seq, the primary IFP, then the secondaries (newest first).
inline Bytes udptlDatagram(uint16_t seq, const Bytes& primary, const std::vector<Bytes>& secondaries = {})
{
    Bytes out{uint8_t(seq >> 8), uint8_t(seq)};
    putLength(out, primary.size());
    out.insert(out.end(), primary.begin(), primary.end());
    out.push_back(0x00);
    out.push_back(uint8_t(secondaries.size()));
    for (const Bytes& s : secondaries) {
        putLength(out, s.size());
        out.insert(out.end(), s.begin(), s.end());
    }
    return out;
}

struct parsedDatagram {
    bool ok = false;
    uint16_t seq = 0;
    Bytes primary;
    std::vector<Bytes> secondaries;
};

inline parsedDatagram parseDatagram(const uint8_t* d, size_t n)
{
    parsedDatagram p;
    size_t at = 2;
    auto length = [&](size_t& len) {
        if (at >= n)
            return false;
        if (d[at] & 0x80) {
            if (at + 1 >= n)
                return false;
            len = size_t(d[at] & 0x7F) << 8 | d[at + 1];
            at += 2;
        } else {
            len = d[at++];
        }
        return len <= n - at;
    };
    if (n < 2)
        return p;
    p.seq = uint16_t(d[0] << 8 | d[1]);
    size_t len = 0;
    if (!length(len))
        return p;
    p.primary.assign(d + at, d + at + len);
    at += len;
    if (at + 2 > n || d[at] != 0)
        return p;
    const size_t count = d[at + 1];
    at += 2;
    for (size_t k = 0; k < count; ++k) {
        if (!length(len))
            return p;
        p.secondaries.emplace_back(d + at, d + at + len);
        at += len;
    }
    p.ok = at == n;
    return p;
}

// IFPs as T.38 writes them.
inline Bytes indicatorIFP(int value)
{
    return Bytes{uint8_t((value & 0x0F) << 1)};
}

inline Bytes dataIFP(int rate, const std::vector<std::pair<int, Bytes>>& fields)
{
    Bytes out{uint8_t(0xC0 | ((rate & 0x0F) << 1)), uint8_t(fields.size())};
    for (const auto& [type, data] : fields) {
        out.push_back(uint8_t((data.empty() ? 0 : 0x80) | (type << 4)));
        if (!data.empty()) {
            out.push_back(uint8_t((data.size() - 1) >> 8));
            out.push_back(uint8_t(data.size() - 1));
            out.insert(out.end(), data.begin(), data.end());
        }
    }
    return out;
}

} // namespace vq::test

#pragma once
// Building H.264 NAL units bit by bit for the decoder tests, capturing the decoder's trace, and
// streams made by ffmpeg with libx264 as the peer.
#include "codecs/h264/CDecoderH264.h"
#include "codecs/h264/H264DecoderApi.h"
#include "codecs/h264/h264DecTrace.h"
#include "common/commandTools.h"

#include <cstdint>
#include <cmath>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vq::test {

class BitWriter {
public:
    BitWriter& u(int n, uint32_t v) {
        for (int i = n - 1; i >= 0; --i) bit((v >> i) & 1);
        return *this;
    }
    BitWriter& ue(uint32_t v) {
        const uint64_t code = uint64_t(v) + 1;
        int len = 0;
        while ((code >> len) > 1) ++len;
        for (int i = 0; i < len; ++i) bit(0);
        for (int i = len; i >= 0; --i) bit((code >> i) & 1);
        return *this;
    }
    BitWriter& se(int32_t v) { return ue(v > 0 ? uint32_t(2 * int64_t(v) - 1) : uint32_t(-2 * int64_t(v))); }
    // rbsp_trailing_bits
    BitWriter& trailing() {
        bit(1);
        while (count_ % 8) bit(0);
        return *this;
    }
    std::vector<uint8_t> bytes() const { return bytes_; }

private:
    void bit(int b) {
        if (count_ % 8 == 0) bytes_.push_back(0);
        if (b) bytes_.back() |= uint8_t(0x80 >> (count_ % 8));
        ++count_;
    }
    std::vector<uint8_t> bytes_;
    size_t count_ = 0;
};

// A NAL unit as an RFC 3984 single NAL unit packet: the header byte, then the RBSP with
// emulation-prevention bytes inserted.
inline std::vector<uint8_t> nalUnit(uint8_t header, const std::vector<uint8_t>& rbsp) {
    std::vector<uint8_t> out{header};
    int zeros = 0;
    for (uint8_t b : rbsp) {
        if (zeros >= 2 && b <= 3) {
            out.push_back(3);
            zeros = 0;
        }
        out.push_back(b);
        zeros = b == 0 ? zeros + 1 : 0;
    }
    return out;
}

inline std::vector<uint8_t> withStartCode(const std::vector<uint8_t>& nal) {
    std::vector<uint8_t> out{0, 0, 0, 1};
    out.insert(out.end(), nal.begin(), nal.end());
    return out;
}

struct SpsFields {
    uint32_t id = 0;
    uint32_t profile = 66;
    uint32_t level = 30;
    uint32_t log2MaxFrameNumMinus4 = 0; // MaxFrameNum 16
    uint32_t pocType = 2;
    uint32_t log2MaxPocLsbMinus4 = 0;
    std::vector<int32_t> refFrameOffsets; // POC type 1
    int32_t offsetForNonRefPic = 0;
    uint32_t numRefFrames = 1;
    bool gapsAllowed = false;
    uint32_t widthMbsMinus1 = 10; // 176 x 144
    uint32_t heightMbsMinus1 = 8;
};

inline std::vector<uint8_t> spsNal(const SpsFields& f) {
    BitWriter w;
    w.u(8, f.profile).u(8, 0xC0).u(8, f.level).ue(f.id).ue(f.log2MaxFrameNumMinus4).ue(f.pocType);
    if (f.pocType == 0) w.ue(f.log2MaxPocLsbMinus4);
    if (f.pocType == 1) {
        w.u(1, 0).se(f.offsetForNonRefPic).se(0).ue(uint32_t(f.refFrameOffsets.size()));
        for (int32_t o : f.refFrameOffsets) w.se(o);
    }
    w.ue(f.numRefFrames).u(1, f.gapsAllowed).ue(f.widthMbsMinus1).ue(f.heightMbsMinus1);
    w.u(1, 1).u(1, 1).u(1, 0).u(1, 0).trailing(); // frame_mbs_only, direct_8x8, no cropping, no VUI
    return nalUnit(0x67, w.bytes());
}

struct PpsFields {
    uint32_t id = 0;
    uint32_t spsId = 0;
    bool cabac = false;
    bool picOrderPresent = false;
    uint32_t numRefIdxMinus1 = 0;
    bool deblockingControl = false;
    bool redundantPicCnt = false;
};

inline std::vector<uint8_t> ppsNal(const PpsFields& f) {
    BitWriter w;
    w.ue(f.id).ue(f.spsId).u(1, f.cabac).u(1, f.picOrderPresent).ue(0); // one slice group
    w.ue(f.numRefIdxMinus1).ue(0).u(3, 0).se(0).se(0).se(0);
    w.u(1, f.deblockingControl).u(1, 0).u(1, f.redundantPicCnt).trailing();
    return nalUnit(0x68, w.bytes());
}

struct SliceFields {
    uint8_t nalHeader = 0x65; // IDR, nal_ref_idc 3
    uint32_t firstMb = 0;
    uint32_t sliceType = 7; // I
    uint32_t ppsId = 0;
    uint32_t frameNum = 0;
    int frameNumBits = 4;
    uint32_t pocLsb = 0;
    int pocLsbBits = 0; // 0: POC type 1 or 2, nothing coded
    uint32_t redundantPicCnt = 0;
    bool redundantPresent = false;
    std::vector<std::pair<uint32_t, uint32_t>> reordering; // (idc, value) without the final 3
    bool longTermReference = false;                        // IDR
    std::vector<std::vector<uint32_t>> marking;             // operations with their operands
    int32_t qpDelta = 0;
};

inline std::vector<uint8_t> sliceNal(const SliceFields& f) {
    BitWriter w;
    w.ue(f.firstMb).ue(f.sliceType).ue(f.ppsId).u(f.frameNumBits, f.frameNum);
    const uint8_t type = f.nalHeader & 0x1F;
    if (type == 5) w.ue(0);
    if (f.pocLsbBits) w.u(f.pocLsbBits, f.pocLsb);
    if (f.redundantPresent) w.ue(f.redundantPicCnt);
    if (f.sliceType % 5 == 0) {
        w.u(1, 0); // no override
        w.u(1, !f.reordering.empty());
        if (!f.reordering.empty()) {
            for (auto [idc, value] : f.reordering) w.ue(idc).ue(value);
            w.ue(3);
        }
    }
    if (f.nalHeader & 0x60) {
        if (type == 5) {
            w.u(1, 0).u(1, f.longTermReference);
        } else {
            w.u(1, !f.marking.empty());
            if (!f.marking.empty()) {
                for (const auto& op : f.marking)
                    for (uint32_t v : op) w.ue(v);
                w.ue(0);
            }
        }
    }
    w.se(f.qpDelta);
    // No macroblock data: the slice ends at once, leaving the picture to later slices.
    w.trailing();
    return nalUnit(f.nalHeader, w.bytes());
}

// SEI NAL unit from (payloadType, payload bytes) messages.
inline std::vector<uint8_t> seiNal(const std::vector<std::pair<uint32_t, std::vector<uint8_t>>>& messages) {
    BitWriter w;
    for (const auto& [type, bytes] : messages) {
        uint32_t t = type;
        for (; t >= 255; t -= 255) w.u(8, 255);
        w.u(8, t);
        size_t s = bytes.size();
        for (; s >= 255; s -= 255) w.u(8, 255);
        w.u(8, uint32_t(s));
        for (uint8_t b : bytes) w.u(8, b);
    }
    w.trailing();
    return nalUnit(0x06, w.bytes());
}

// Collects the trace lines of the decoder while it lives.
class TraceCapture {
public:
    TraceCapture() {
        std::lock_guard<std::mutex> lock(mutex());
        lines().clear();
        h264DecSetTraceSink(&TraceCapture::sink);
    }
    ~TraceCapture() { h264DecSetTraceSink(nullptr); }
    std::vector<std::string> all() const {
        std::lock_guard<std::mutex> lock(mutex());
        return lines();
    }
    size_t count(const std::string& text) const {
        size_t n = 0;
        for (const auto& l : all()) n += l.find(text) != std::string::npos;
        return n;
    }
    void clear() {
        std::lock_guard<std::mutex> lock(mutex());
        lines().clear();
    }

private:
    static void sink(int32_t, const char* line) {
        std::lock_guard<std::mutex> lock(mutex());
        lines().push_back(line);
    }
    static std::mutex& mutex() {
        static std::mutex m;
        return m;
    }
    static std::vector<std::string>& lines() {
        static std::vector<std::string> l;
        return l;
    }
};

// One decoder through the table, with helpers to feed it.
class TestDecoder {
public:
    explicit TestDecoder(uint32_t features = 0) {
        ProcessorInfo cpu;
        cpu.features = features;
        handle = h264DecoderApi.create(kFourccI420, 704, 576, &cpu, nullptr);
    }
    ~TestDecoder() { h264DecoderApi.destroy(handle); }
    TestDecoder(const TestDecoder&) = delete;
    TestDecoder& operator=(const TestDecoder&) = delete;

    int32_t decode(const std::vector<uint8_t>& nal, uint32_t timestamp = 0) {
        H264InputBuffer in{nal.data(), int32_t(nal.size()), timestamp};
        picture = nullptr;
        return h264DecoderApi.decode(handle, &in, &picture);
    }
    CDecoderH264& d() { return *static_cast<CDecoderH264*>(handle); }

    void* handle = nullptr;
    H264OutputPicture* picture = nullptr;
};

// Splits an Annex B byte stream at its start codes into NAL units without their start codes.
inline std::vector<std::vector<uint8_t>> splitAnnexB(const std::string& stream) {
    std::vector<std::vector<uint8_t>> units;
    const auto* s = reinterpret_cast<const uint8_t*>(stream.data());
    const size_t n = stream.size();
    size_t i = 0;
    auto startCodeAt = [&](size_t p) { return p + 3 <= n && s[p] == 0 && s[p + 1] == 0 && s[p + 2] == 1; };
    while (i < n && !startCodeAt(i)) ++i;
    while (i < n) {
        size_t begin = i + 3;
        size_t end = begin;
        while (end < n && !startCodeAt(end)) ++end;
        size_t last = end;
        while (last > begin && s[last - 1] == 0) --last; // the next start code's leading zero
        if (last > begin) units.emplace_back(s + begin, s + last);
        i = end;
    }
    return units;
}

// A test pattern coded by ffmpeg with libx264; empty when ffmpeg is not there.
inline std::vector<std::vector<uint8_t>> x264Stream(int width, int height, int frames, const std::string& profile) {
    if (!haveTool("ffmpeg")) return {};
    const std::string command = "ffmpeg -hide_banner -loglevel error -f lavfi -i testsrc=size=" +
                                std::to_string(width) + "x" + std::to_string(height) +
                                ":rate=25 -frames:v " + std::to_string(frames) +
                                " -c:v libx264 -profile:v " + profile + " -pix_fmt yuv420p -f h264 - 2>/dev/null";
    return splitAnnexB(commandOutput(command));
}

// A decoded picture's planes as one I420 block.
inline std::string toI420(const H264OutputPicture& p) {
    std::string out;
    for (int i = 0; i < 3; ++i) {
        const H264PlaneDesc& plane = p.planes[i];
        for (int y = 0; y < plane.height; ++y)
            out.append(reinterpret_cast<const char*>(plane.pixels + ptrdiff_t(y) * plane.stride), size_t(plane.width));
    }
    return out;
}

// Peak signal-to-noise ratio of two pictures of equal size in dB; 99 for equal pictures.
inline double psnr(const std::string& a, const std::string& b) {
    if (a.size() != b.size() || a.empty()) return 0;
    double sum = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        const double d = double(uint8_t(a[i])) - double(uint8_t(b[i]));
        sum += d * d;
    }
    return sum == 0 ? 99 : 10 * std::log10(255.0 * 255.0 * double(a.size()) / sum);
}

// Thread services of std::thread and auto-reset events made of a mutex and a condition variable.
class TestThreadServices {
public:
    static const ThreadServices* table() {
        static const ThreadServices services{&createThread, &destroyThread, &createEvent, &wait, &signal, &closeEvent};
        return &services;
    }
    static size_t liveThreads() {
        std::lock_guard<std::mutex> lock(registryMutex());
        return threads().size();
    }

private:
    struct Event {
        std::mutex mutex;
        std::condition_variable cv;
        bool set = false;
    };
    static std::mutex& registryMutex() {
        static std::mutex m;
        return m;
    }
    static std::map<uint32_t, std::unique_ptr<Event>>& events() {
        static std::map<uint32_t, std::unique_ptr<Event>> e;
        return e;
    }
    static std::map<void*, std::thread>& threads() {
        static std::map<void*, std::thread> t;
        return t;
    }
    static Event& event(uint32_t id) {
        std::lock_guard<std::mutex> lock(registryMutex());
        return *events().at(id);
    }
    static void createThread(void* worker, void (*function)(void*)) {
        std::lock_guard<std::mutex> lock(registryMutex());
        threads()[worker] = std::thread(function, worker);
    }
    static void destroyThread(void* worker) {
        std::thread t;
        {
            std::lock_guard<std::mutex> lock(registryMutex());
            t = std::move(threads().at(worker));
            threads().erase(worker);
        }
        t.join();
    }
    static uint32_t createEvent() {
        std::lock_guard<std::mutex> lock(registryMutex());
        static uint32_t next = 1;
        events()[next] = std::make_unique<Event>();
        return next++;
    }
    static void wait(uint32_t id) {
        Event& e = event(id);
        std::unique_lock<std::mutex> lock(e.mutex);
        e.cv.wait(lock, [&] { return e.set; });
        e.set = false;
    }
    static void signal(uint32_t id) {
        Event& e = event(id);
        std::lock_guard<std::mutex> lock(e.mutex);
        e.set = true;
        e.cv.notify_one();
    }
    static void closeEvent(uint32_t id) {
        std::lock_guard<std::mutex> lock(registryMutex());
        events().erase(id);
    }
};

} // namespace vq::test

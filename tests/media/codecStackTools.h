#pragma once
// Test helpers for the speech codec stacks: a test tone, the decode of one payload through the
// stack's packet entry, raw files for ffmpeg, the spectral peak and the SNR of a decoded signal,
// and a stand-in coder for the stacks whose coder is attached from outside.
#include "media/RTPData.h"
#include "media/RTPStack.h"
#include "media/SpeechFrameEngine.h"

#include "common/commandTools.h"
#include "rtpStackTools.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace vq::test {

using Samples = std::vector<int16_t>;

// A 1000-Hz sine at -10 dBFS.
inline Samples sine(int count, int rate, double hz = 1000)
{
    Samples s(static_cast<size_t>(count));
    const double amplitude = 32767 * std::pow(10.0, -10 / 20.0);
    for (int i = 0; i < count; ++i)
        s[size_t(i)] = int16_t(std::lround(amplitude * std::sin(2 * M_PI * hz * i / rate)));
    return s;
}

// Decodes one payload as the receive path does: wrapped in an RTP packet, through DecodeBuffer.
inline Samples decodePayload(RTPStack& stack, const uint8_t* payload, int length, int pt = 0)
{
    Bytes packet = rtpDatagram(1, 0, pt, length);
    if (length > 0)
        std::memcpy(packet.data() + 12, payload, size_t(length));
    Samples out(RTP_DECODE_CAPACITY);
    const int n = stack.DecodeBuffer(packet.data(), int32_t(packet.size()), out.data());
    out.resize(size_t(std::max(0, n)));
    return out;
}
inline Samples decodePayload(RTPStack& stack, const Bytes& payload, int pt = 0)
{
    return decodePayload(stack, payload.data(), int(payload.size()), pt);
}

// Decodes a payload handed over as it is (no RTP header), straight to OnDecode.
inline Samples decodeWrapped(RTPStack& stack, const Bytes& payload)
{
    RTPData packet(&stack, nullptr, 0, nullptr);
    packet.SetPayload(payload.data(), int(payload.size()));
    Samples out(RTP_DECODE_CAPACITY);
    const int n = stack.OnDecode(&packet, out.data());
    out.resize(size_t(std::max(0, n)));
    return out;
}

inline void writeBytes(const std::string& path, const void* data, size_t size)
{
    std::ofstream(path, std::ios::binary).write(static_cast<const char*>(data), std::streamsize(size));
}
inline Bytes readBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), {});
}
inline Samples readSamples(const std::string& path)
{
    const Bytes b = readBytes(path);
    Samples s(b.size() / 2);
    std::memcpy(s.data(), b.data(), s.size() * 2);
    return s;
}

// Runs ffmpeg quietly; its messages (empty when all went well).
inline std::string ffmpeg(const std::string& arguments)
{
    return commandOutput("ffmpeg -nostdin -hide_banner -loglevel error -y " + arguments + " 2>&1");
}

// The frequency (Hz, 5-Hz steps from 100 Hz to rate/2) with the most energy.
inline double peakFrequency(const Samples& s, int rate)
{
    double best = 0, bestPower = -1;
    for (double f = 100; f < rate / 2.0; f += 5) {
        const double w = 2 * M_PI * f / rate;
        double re = 0, im = 0;
        for (size_t i = 0; i < s.size(); ++i) {
            re += s[i] * std::cos(w * double(i));
            im += s[i] * std::sin(w * double(i));
        }
        if (re * re + im * im > bestPower) {
            bestPower = re * re + im * im;
            best = f;
        }
    }
    return best;
}

// SNR in dB of decoded against reference over [from, from+length) of the reference, at the
// codec delay (0 to maxLag samples) and level that fit best.
inline double snrDb(const Samples& reference, const Samples& decoded, size_t from, size_t length, int maxLag = 200)
{
    double best = -1000;
    for (int lag = 0; lag <= maxLag; ++lag) {
        if (from + length + size_t(lag) > decoded.size() || from + length > reference.size())
            break;
        double xy = 0, yy = 0, xx = 0;
        for (size_t i = 0; i < length; ++i) {
            const double x = reference[from + i], y = decoded[from + i + size_t(lag)];
            xy += x * y;
            yy += y * y;
            xx += x * x;
        }
        if (yy == 0)
            continue;
        const double gain = xy / yy;
        const double noise = xx - 2 * gain * xy + gain * gain * yy;
        best = std::max(best, 10 * std::log10(xx / std::max(noise, 1e-9)));
    }
    return best;
}

// A stand-in coder: a frame's octets are its first samples' low bytes (frame[0] is 0 for a
// silent frame when silence frames are on, which then codes silenceBytes octets); decoding
// writes each octet as a sample. It counts its starts and stops.
class standInEngine : public SpeechFrameEngine {
public:
    explicit standInEngine(int speechBytes, int silenceBytes = 0) : speechBytes(speechBytes), silenceBytes(silenceBytes)
    {
    }
    bool Start(int rateIndex, bool silenceFrames) override
    {
        ++starts;
        startedRate = rateIndex;
        silence = silenceFrames;
        return !refuse;
    }
    void Stop() override { ++stops; }
    int EncodeFrame(const int16_t* samples, int count, uint8_t* frame, int maxBytes, int) override
    {
        bool quiet = silence;
        for (int i = 0; i < count && quiet; ++i)
            quiet = samples[i] == 0;
        const int n = std::min(maxBytes, quiet ? silenceBytes : speechBytes);
        for (int i = 0; i < n; ++i)
            frame[i] = uint8_t(samples[i]);
        return n;
    }
    void DecodeFrame(const uint8_t* frame, int bytes, int16_t* samples, int count) override
    {
        frames.push_back(bytes);
        for (int i = 0; i < count; ++i)
            samples[i] = i < bytes ? frame[i] : -1;
    }
    int speechBytes, silenceBytes;
    bool silence = false;
    bool refuse = false;
    int startedRate = -1;
    // Shared with the test after the stack took ownership.
    int starts = 0, stops = 0;
    std::vector<int> frames;
};

} // namespace vq::test

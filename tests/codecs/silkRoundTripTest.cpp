// Speech through our encoder and decoder, measured beside libopus's speech mode at the same rate:
// espeak-ng speaks two sentences, then 2 s of digital silence, then the sentences again.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "codecs/silk/silkCodec.h"
#include "common/commandTools.h"
#include "common/tempFolder.h"

using namespace vq;
using vq::test::haveTool;

namespace {

std::vector<int16_t> readRaw(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    std::vector<int16_t> x(bytes.size() / 2);
    for (size_t i = 0; i < x.size(); ++i)
        x[i] = static_cast<int16_t>(static_cast<uint8_t>(bytes[2 * i])
            | (static_cast<uint8_t>(bytes[2 * i + 1]) << 8));
    return x;
}

void writeRaw(const std::string& path, const std::vector<int16_t>& x)
{
    std::ofstream f(path, std::ios::binary);
    for (int16_t v : x) {
        const char b[2] = {static_cast<char>(v & 0xFF), static_cast<char>((v >> 8) & 0xFF)};
        f.write(b, 2);
    }
}

// Sentences, silence, sentences at the given rate; empty when the tools are missing.
std::vector<int16_t> speech(const std::string& dir, int rate, size_t* silenceFrom)
{
    const std::string wav = dir + "/speech.wav";
    const std::string raw = dir + "/speech" + std::to_string(rate) + ".raw";
    if (std::system(("espeak-ng -v en -s 150 -w " + wav
                        + " 'The quick brown fox jumps over the lazy dog. "
                          "A speech codec keeps the voice clear at a low bit rate.'")
                        .c_str())
        != 0)
        return {};
    // Repeatable: sox seeds its dither afresh in every run unless told otherwise.
    if (std::system(("sox -R " + wav + " -t raw -r " + std::to_string(rate)
                        + " -e signed -b 16 -c 1 " + raw)
                        .c_str())
        != 0)
        return {};
    std::vector<int16_t> s = readRaw(raw);
    s.resize((s.size() / static_cast<size_t>(rate / 50)) * static_cast<size_t>(rate / 50));
    std::vector<int16_t> x = s;
    *silenceFrom = x.size();
    x.insert(x.end(), static_cast<size_t>(2 * rate), 0);
    x.insert(x.end(), s.begin(), s.end());
    return x;
}

struct codedStream {
    std::vector<std::vector<uint8_t>> packets;  // one per 20 ms, empty when not sent
    std::vector<int16_t> decoded;
};

codedStream encodeAndDecode(const std::vector<int16_t>& x, int rate, int bitRate, int complexity)
{
    codedStream out;
    int size = 0;
    silkGetEncoderSize(&size);
    std::unique_ptr<uint64_t[]> encMemory(new uint64_t[(static_cast<size_t>(size) + 7) / 8]);
    auto* enc = reinterpret_cast<silkEncoderState*>(encMemory.get());
    silkEncoderSettings readBack {};
    silkInitEncoder(enc, &readBack);
    silkGetDecoderSize(&size);
    std::unique_ptr<uint64_t[]> decMemory(new uint64_t[(static_cast<size_t>(size) + 7) / 8]);
    auto* dec = reinterpret_cast<silkDecoderState*>(decMemory.get());
    silkInitDecoder(dec);

    const silkEncoderSettings s {rate, 16000, rate / 50, bitRate, 10, complexity, 1, 1};
    const size_t frame = static_cast<size_t>(rate / 50);
    for (size_t at = 0; at + frame <= x.size(); at += frame) {
        uint8_t payload[silkMaxPacketBytes];
        int16_t bytes = silkMaxPacketBytes;
        EXPECT_EQ(silkEncode(enc, &s, x.data() + at, static_cast<int>(frame), payload, &bytes), 0);
        out.packets.emplace_back(payload, payload + bytes);
        silkDecoderSettings ds {rate, 0, 0, 0, 0};
        int16_t pcm[silkMaxOutputFrame];
        int16_t count = 0;
        EXPECT_EQ(silkDecode(dec, &ds, bytes == 0 ? 1 : 0, payload, bytes, pcm, &count), 0);
        out.decoded.insert(out.decoded.end(), pcm, pcm + count);
    }
    return out;
}

// libopus's speech mode at the same rate and with the same loss and FEC settings, through ffmpeg;
// empty when that fails.
std::vector<int16_t> anchor(const std::string& dir, const std::vector<int16_t>& x, int rate,
    int bitRate)
{
    const std::string in = dir + "/in.raw", coded = dir + "/anchor.ogg", out = dir + "/anchor.raw";
    writeRaw(in, x);
    const std::string r = std::to_string(rate);
    const std::string enc = "ffmpeg -loglevel error -y -f s16le -ar " + r + " -ac 1 -i " + in
        + " -c:a libopus -application voip -frame_duration 20 -b:a " + std::to_string(bitRate)
        + " -packet_loss 10 -fec 1 " + coded;
    const std::string decCmd = "ffmpeg -loglevel error -y -i " + coded + " -f s16le -ar " + r
        + " -ac 1 " + out;
    if (std::system(enc.c_str()) != 0 || std::system(decCmd.c_str()) != 0)
        return {};
    return readRaw(out);
}

// The delay (samples, 0..60 ms) at which y follows x best.
int bestDelay(const std::vector<int16_t>& x, const std::vector<int16_t>& y, int rate)
{
    int best = 0;
    double bestScore = -1e300;
    for (int d = 0; d <= 60 * rate / 1000; ++d) {
        double c = 0, e = 1;
        for (size_t i = 0; i + static_cast<size_t>(d) < y.size() && i < x.size(); ++i) {
            c += static_cast<double>(x[i]) * y[i + static_cast<size_t>(d)];
            e += static_cast<double>(y[i + static_cast<size_t>(d)]) * y[i + static_cast<size_t>(d)];
        }
        const double score = c / std::sqrt(e);
        if (score > bestScore) {
            bestScore = score;
            best = d;
        }
    }
    return best;
}

struct quality {
    double lsdDb;
    double snrDb;
};

// In-place radix-2 FFT; the size is a power of two.
void fft(std::vector<std::complex<double>>& a)
{
    const size_t n = a.size();
    for (size_t i = 1, j = 0; i < n; ++i) {
        size_t bit = n >> 1;
        for (; j & bit; bit >>= 1)
            j ^= bit;
        j ^= bit;
        if (i < j)
            std::swap(a[i], a[j]);
    }
    for (size_t len = 2; len <= n; len <<= 1) {
        const std::complex<double> w = std::polar(1.0, -2 * 3.14159265358979 / static_cast<double>(len));
        for (size_t i = 0; i < n; i += len) {
            std::complex<double> wk = 1;
            for (size_t k = 0; k < len / 2; ++k) {
                const std::complex<double> u = a[i + k];
                const std::complex<double> v = a[i + k + len / 2] * wk;
                a[i + k] = u + v;
                a[i + k + len / 2] = u - v;
                wk *= w;
            }
        }
    }
}

// Power spectrum of one Hann-windowed 20 ms frame, zero-padded to a power of two.
std::vector<double> powerSpectrum(const double* x, int n, size_t size)
{
    std::vector<std::complex<double>> a(size, 0.0);
    for (int i = 0; i < n; ++i)
        a[static_cast<size_t>(i)] = x[i] * (0.5 - 0.5 * std::cos(2 * 3.14159265358979 * i / n));
    fft(a);
    std::vector<double> p(size / 2);
    for (size_t k = 0; k < size / 2; ++k)
        p[k] = std::norm(a[k]);
    return p;
}

// Log-spectral distance (0-7 kHz, 20 ms frames that hold speech) and SNR over those frames,
// after aligning y to x.
quality measure(const std::vector<int16_t>& x, const std::vector<int16_t>& yIn, int rate)
{
    const int d = bestDelay(x, yIn, rate);
    std::vector<double> xs(x.begin(), x.end());
    std::vector<double> y(x.size(), 0.0);
    for (size_t i = 0; i < x.size() && i + static_cast<size_t>(d) < yIn.size(); ++i)
        y[i] = yIn[i + static_cast<size_t>(d)];
    const int n = rate / 50;
    size_t size = 1;
    while (size < static_cast<size_t>(n))
        size <<= 1;
    const size_t bins = std::min(size / 2 - 1, static_cast<size_t>(7000) * size / static_cast<size_t>(rate));
    std::vector<double> energies;
    for (size_t at = 0; at + static_cast<size_t>(n) <= x.size(); at += static_cast<size_t>(n)) {
        double e = 0;
        for (int i = 0; i < n; ++i)
            e += xs[at + static_cast<size_t>(i)] * xs[at + static_cast<size_t>(i)];
        energies.push_back(e);
    }
    const double loudest = *std::max_element(energies.begin(), energies.end());
    double lsdSum = 0, signal = 0, noise = 0;
    int frames = 0;
    for (size_t f = 0; f < energies.size(); ++f) {
        if (energies[f] < loudest * 1e-4)
            continue;
        const size_t at = f * static_cast<size_t>(n);
        const std::vector<double> X = powerSpectrum(&xs[at], n, size);
        const std::vector<double> Y = powerSpectrum(&y[at], n, size);
        double sq = 0;
        for (size_t k = 1; k <= bins; ++k) {
            const double diff = 10 * std::log10((X[k] + 1) / (Y[k] + 1));
            sq += diff * diff;
        }
        lsdSum += std::sqrt(sq / static_cast<double>(bins));
        for (int i = 0; i < n; ++i) {
            const double a = xs[at + static_cast<size_t>(i)];
            const double b = y[at + static_cast<size_t>(i)];
            signal += a * a;
            noise += (a - b) * (a - b);
        }
        ++frames;
    }
    return {frames ? lsdSum / frames : 99.0, 10 * std::log10(signal / (noise + 1))};
}

struct rateCase {
    int rate;
    int bitRate;
};

TEST(SilkRoundTrip, SpeechQualityMatchesTheAnchorWithDtxAndFec)
{
    if (!haveTool("espeak-ng") || !haveTool("sox") || !haveTool("ffmpeg"))
        GTEST_SKIP() << "espeak-ng, sox or ffmpeg is not installed";
    const vq::test::tempDir dir;
    for (const rateCase c : {rateCase {16000, 30000}, rateCase {8000, 20000}}) {
        SCOPED_TRACE(c.rate);
        size_t silenceFrom = 0;
        const std::vector<int16_t> x = speech(dir.path.string(), c.rate, &silenceFrom);
        ASSERT_FALSE(x.empty());
        const codedStream ours = encodeAndDecode(x, c.rate, c.bitRate, 2);
        const std::vector<int16_t> ref = anchor(dir.path.string(), x, c.rate, c.bitRate);
        ASSERT_FALSE(ref.empty());
        const quality q = measure(x, ours.decoded, c.rate);
        const quality a = measure(x, ref, c.rate);
        std::printf("%d Hz %d bit/s: ours LSD %.2f dB SNR %.2f dB; libopus LSD %.2f dB SNR %.2f dB\n",
            c.rate, c.bitRate, q.lsdDb, q.snrDb, a.lsdDb, a.snrDb);
        EXPECT_LE(q.lsdDb, a.lsdDb + 1.5);
        EXPECT_GE(q.snrDb, a.snrDb - 4.0);

        // Bit rate, DTX in the silence, LBRR on speech.
        const size_t frame = static_cast<size_t>(c.rate / 50);
        const size_t silenceFirst = silenceFrom / frame + 10;  // after the hangover
        const size_t silenceLast = (silenceFrom + 2 * static_cast<size_t>(c.rate)) / frame;
        size_t bytes = 0, silent = 0, silentEmpty = 0, speechPackets = 0, withLbrr = 0;
        for (size_t i = 0; i < ours.packets.size(); ++i) {
            const std::vector<uint8_t>& p = ours.packets[i];
            bytes += p.size();
            if (i >= silenceFirst && i < silenceLast) {
                ++silent;
                silentEmpty += p.empty();
                continue;
            }
            if (p.empty())
                continue;
            silkPacketInfo info {};
            silkGetPacketInfo(p.data(), static_cast<int>(p.size()), &info);
            EXPECT_EQ(info.corrupt, 0);
            if (!info.vadFlags[0])
                continue;
            ++speechPackets;
            if (info.lbrrFlag == 0)
                continue;
            uint8_t lbrr[silkMaxPacketBytes];
            int16_t lbrrBytes = 0;
            silkExtractLbrr(p.data(), static_cast<int>(p.size()), 1, lbrr, &lbrrBytes);
            ASSERT_GT(lbrrBytes, 0);
            int size = 0;
            silkGetDecoderSize(&size);
            std::unique_ptr<uint64_t[]> memory(new uint64_t[(static_cast<size_t>(size) + 7) / 8]);
            auto* dec = reinterpret_cast<silkDecoderState*>(memory.get());
            silkInitDecoder(dec);
            silkDecoderSettings ds {c.rate, 0, 0, 0, 0};
            int16_t pcm[silkMaxOutputFrame];
            int16_t count = 0;
            EXPECT_EQ(silkDecode(dec, &ds, 0, lbrr, lbrrBytes, pcm, &count), 0);
            EXPECT_EQ(count, static_cast<int16_t>(frame));
            ++withLbrr;
        }
        const double kbps = 8.0 * static_cast<double>(bytes) / (static_cast<double>(x.size()) / c.rate);
        std::printf("%d Hz: %.0f bit/s, %zu of %zu silence packets empty, %zu of %zu speech "
                    "packets with LBRR\n",
            c.rate, kbps, silentEmpty, silent, withLbrr, speechPackets);
        EXPECT_GE(kbps, 0.6 * c.bitRate);
        EXPECT_LE(kbps, 1.15 * c.bitRate);
        EXPECT_GE(silentEmpty * 10, silent * 6);
        EXPECT_GE(withLbrr * 10, speechPackets * 3);
    }
}

// The speech material is made afresh in every run, and the quality figures above are only
// comparable between runs when it comes out the same each time; the encoder then gives the same
// packets for it, whether its state is fresh, was used by an earlier stream, or another encoder
// works beside it.
TEST(SilkRoundTrip, OneInputGivesOnePacketStreamInEveryRun)
{
    if (!haveTool("espeak-ng") || !haveTool("sox"))
        GTEST_SKIP() << "espeak-ng or sox is not installed";
    const vq::test::tempDir first, second;
    size_t silenceFrom = 0;
    const std::vector<int16_t> x = speech(first.path.string(), 16000, &silenceFrom);
    ASSERT_FALSE(x.empty());
    EXPECT_TRUE(x == speech(second.path.string(), 16000, &silenceFrom))
        << "the speech material differs between two runs";

    const std::vector<std::vector<uint8_t>> alone = encodeAndDecode(x, 16000, 30000, 2).packets;
    const silkEncoderSettings s {16000, 16000, 320, 30000, 10, 2, 1, 1};
    int size = 0;
    silkGetEncoderSize(&size);
    std::vector<std::unique_ptr<uint64_t[]>> memory;
    silkEncoderState* enc[2];
    for (silkEncoderState*& e : enc) {
        memory.emplace_back(new uint64_t[(static_cast<size_t>(size) + 7) / 8]);
        e = reinterpret_cast<silkEncoderState*>(memory.back().get());
        silkEncoderSettings readBack {};
        ASSERT_EQ(silkInitEncoder(e, &readBack), 0);
    }
    // The first encoder takes the material backwards first, so that its state holds another
    // stream when it is initialised again.
    const std::vector<int16_t> reversed(x.rbegin(), x.rend());
    for (size_t at = 0; at + 320 <= reversed.size(); at += 320) {
        uint8_t payload[silkMaxPacketBytes];
        int16_t bytes = silkMaxPacketBytes;
        silkEncode(enc[0], &s, reversed.data() + at, 320, payload, &bytes);
    }
    silkEncoderSettings readBack {};
    ASSERT_EQ(silkInitEncoder(enc[0], &readBack), 0);
    // Both encoders take each frame in turn.
    std::vector<std::vector<uint8_t>> interleaved[2];
    for (size_t at = 0; at + 320 <= x.size(); at += 320)
        for (int k = 0; k < 2; ++k) {
            uint8_t payload[silkMaxPacketBytes];
            int16_t bytes = silkMaxPacketBytes;
            EXPECT_EQ(silkEncode(enc[k], &s, x.data() + at, 320, payload, &bytes), 0);
            interleaved[k].emplace_back(payload, payload + bytes);
        }
    EXPECT_TRUE(interleaved[0] == alone) << "a reused encoder differs from a fresh one";
    EXPECT_TRUE(interleaved[1] == alone) << "two encoders side by side differ from one alone";
}

TEST(SilkRoundTrip, EveryComplexityDecodesAndDelayedDecisionIsNoWorse)
{
    if (!haveTool("espeak-ng") || !haveTool("sox"))
        GTEST_SKIP() << "espeak-ng or sox is not installed";
    const vq::test::tempDir dir;
    size_t silenceFrom = 0;
    const std::vector<int16_t> x = speech(dir.path.string(), 16000, &silenceFrom);
    ASSERT_FALSE(x.empty());
    quality q[3];
    for (int complexity = 0; complexity < 3; ++complexity) {
        const codedStream s = encodeAndDecode(x, 16000, 30000, complexity);
        for (const std::vector<uint8_t>& p : s.packets) {
            if (p.empty())
                continue;
            silkPacketInfo info {};
            silkGetPacketInfo(p.data(), static_cast<int>(p.size()), &info);
            EXPECT_EQ(info.corrupt, 0);
        }
        q[complexity] = measure(x, s.decoded, 16000);
        std::printf("complexity %d: LSD %.2f dB SNR %.2f dB\n", complexity, q[complexity].lsdDb,
            q[complexity].snrDb);
    }
    EXPECT_LE(q[2].lsdDb, q[0].lsdDb);
}

}  // namespace

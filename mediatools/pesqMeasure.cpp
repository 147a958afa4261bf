// The measurement of ITU-T P.862 on two signals:
//  1. both are padded with 75 blocks of 4 ms (32 or 64 samples) of silence on either side, lose
//     their mean, and are brought to one listening level (the power of their 350 to 3250 Hz band
//     set to 10^7 per sample); both pass the handset's receive filter (each filter applied to a
//     whole signal in one transform, bin by bin from the recommendation's curves);
//  2. the time alignment, on the signals heard through the recommendation's alignment filter
//     (less their mean, faded in and out): a voice activity detector on the blocks marks the
//     utterances of the reference; a crude delay of the whole signal from the cross-correlation
//     of the blocks' log energies, then per utterance a crude delay within its search window
//     and a fine one from a histogram of the cross-correlation peaks of Hann-windowed frames a
//     quarter apart (the confidence being the share of the votes at the peak); an utterance of
//     over 800 ms of speech is split in two where two delays fit better than one;
//  3. in 32 ms frames (Hann window, half overlap), each frame of the degraded signal taken at its
//     utterance's delay, both signals become pitch power densities in the Bark bands; the
//     reference is equalised to the degraded signal's mean transfer function, the degraded
//     signal to the reference's short-term gain; both become loudness densities (Zwicker's law
//     over the hearing threshold);
//  4. the loudness differences less a dead zone make the symmetric disturbance of a frame (L2
//     over the bands); where the degraded signal adds power, the asymmetric one (L1). Frames
//     where the delay jumps back are skipped; runs of bad frames are realigned by the envelope
//     cross-correlation and keep the smaller disturbance. Frames are summed over split seconds of
//     20 frames (L6) and over the file (L2); the score is 4.5 - 0.1 d - 0.0309 da.
// Signals are held as floats and filtered in place; a long pair is not held twice for the
// alignment: a ten-minute pair stays under 100 MB.
#include "mediatools/pesqMeasure.h"

#include "mediatools/pesqTables.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <complex>
#include <cstdlib>
#include <map>
#include <new>
#include <numbers>
#include <utility>
#include <vector>

#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace vq {

namespace {

using cplx = std::complex<double>;
using pesqTables::bandTable;
using pesqTables::curvePoint;

constexpr long SEARCHBUFFER = 75;        // blocks of padding and of search around an utterance
constexpr long DATAPADDING_MS = 320;     // zeros after the padded signal
constexpr long MINSPEECHLGTH = 4;        // blocks: shorter bursts are no speech
constexpr long JOINSPEECHLGTH = 50;      // blocks: shorter pauses join two bursts
constexpr long MINUTTLENGTH = 50;        // blocks: the shortest utterance
constexpr long MAXNUTTERANCES = 50;
constexpr double TARGET_AVG_POWER = 1e7;
constexpr double SILENCE_OF_5_SAMPLES = 500;
constexpr double THRESHOLD_BAD_FRAMES = 30;
constexpr int FRAMES_PER_SYLLABLE = 20;
constexpr int BAD_INTERVAL_FRAMES = 5;
constexpr double ZWICKER_POWER = 0.23;

// ---- transforms ---------------------------------------------------------------------------

// Radix-2 transforms with twiddles kept per size for one measurement; the filters of the whole
// signals run in single precision (transformLong), the rest in double.
template <typename real>
class fourierOf {
public:
    using value = std::complex<real>;
    void transform(std::vector<value>& a, bool inverse) {
        const size_t n = a.size();
        if (n < 2) return;
        reorder(reinterpret_cast<real*>(a.data()), n);
        stages(a.data(), n, n, twiddles(n), inverse);
        if (inverse) scale(a.data(), n);
    }

    // The same on a stretch of any power-of-two length without a table of its size: the stages of up to
    // BLOCK points run block by block while a block is in the cache, the longer ones take their
    // twiddles from a recurrence in double, seeded afresh every SEED steps. The n points are the
    // pairs (real, imaginary) of d[0, 2n).
    void transformLong(real* d, size_t n, bool inverse) {
        if (n < 2) return;
        reorder(d, n);
        value* a = reinterpret_cast<value*>(d);
        const size_t block = std::min(n, BLOCK);
        const std::vector<value>& w = twiddles(block);
        for (size_t at = 0; at < n; at += block) stages(a + at, block, block, w, inverse);
        const double sign = inverse ? 1.0 : -1.0;
        for (size_t len = 2 * block; len <= n; len <<= 1) {
            const size_t half = len / 2;
            const std::complex<double> step = std::polar(1.0, sign * 2 * std::numbers::pi / double(len));
            for (size_t i = 0; i < n; i += len)
                for (size_t k0 = 0; k0 < half; k0 += SEED) {
                    std::complex<double> t = std::polar(1.0, sign * 2 * std::numbers::pi * double(k0) / double(len));
                    for (size_t k = k0; k < std::min(half, k0 + SEED); ++k, t = rotated(t, step))
                        butterfly(d + 2 * (i + k), d + 2 * (i + k + half), real(t.real()), real(t.imag()));
                }
        }
        if (inverse) scale(a, n);
    }

private:
    static constexpr size_t BLOCK = size_t(1) << 15, SEED = 256;

    // Bit reversal of the n points (real, imaginary) of d.
    static void reorder(real* d, size_t n) {
        for (size_t i = 1, j = 0; i < n; ++i) {
            size_t bit = n >> 1;
            for (; j & bit; bit >>= 1) j ^= bit;
            j ^= bit;
            if (i < j) {
                std::swap(d[2 * i], d[2 * j]);
                std::swap(d[2 * i + 1], d[2 * j + 1]);
            }
        }
    }
    static std::complex<double> rotated(const std::complex<double>& t, const std::complex<double>& by) {
        return {t.real() * by.real() - t.imag() * by.imag(), t.real() * by.imag() + t.imag() * by.real()};
    }
    static void butterfly(real* u, real* v, real wr, real wi) {
        const real vr = v[0] * wr - v[1] * wi, vi = v[0] * wi + v[1] * wr;
        v[0] = u[0] - vr;
        v[1] = u[1] - vi;
        u[0] += vr;
        u[1] += vi;
    }
    // The stages of lengths 2 .. n over a[0, n), whose twiddles w are those of size `size`.
    // Real arithmetic: the complex product's checks for infinities cost more than the work.
    static void stages(value* a, size_t n, size_t size, const std::vector<value>& w, bool inverse) {
        real* d = reinterpret_cast<real*>(a);
        const real* tw = reinterpret_cast<const real*>(w.data());
        const real sign = inverse ? real(-1) : real(1);
        for (size_t len = 2; len <= n; len <<= 1) {
            const size_t half = len / 2, stride = size / len;
            for (size_t i = 0; i < n; i += len)
                for (size_t k = 0; k < half; ++k)
                    butterfly(d + 2 * (i + k), d + 2 * (i + k + half), tw[2 * k * stride], sign * tw[2 * k * stride + 1]);
        }
    }
    static void scale(value* a, size_t n) {
        real* d = reinterpret_cast<real*>(a);
        const real factor = real(1.0 / double(n));
        for (size_t i = 0; i < 2 * n; ++i) d[i] *= factor;
    }
    std::vector<value>& twiddles(size_t n) {
        std::vector<value>& w = cache[n];
        if (w.empty()) {
            w.resize(n / 2);
            for (size_t k = 0; k < n / 2; ++k) {
                const std::complex<double> t = std::polar(1.0, -2 * std::numbers::pi * double(k) / double(n));
                w[k] = value(real(t.real()), real(t.imag()));
            }
        }
        return w;
    }
    std::map<size_t, std::vector<value>> cache;
};
using fourier = fourierOf<double>;

// conj(a) b without the complex product's checks for infinities.
inline cplx conjTimes(const cplx& a, const cplx& b) {
    return {a.real() * b.real() + a.imag() * b.imag(), a.real() * b.imag() - a.imag() * b.real()};
}
inline cplx times(const cplx& a, const cplx& b) {
    return {a.real() * b.real() - a.imag() * b.imag(), a.real() * b.imag() + a.imag() * b.real()};
}

// From the transform z of x + i y (two real signals), in place, the cross spectrum conj(X) Y,
// whose inverse is the cross-correlation of x and y. Bins k and n - k are made from each other.
void crossSpectrum(std::vector<cplx>& z) {
    const size_t n = z.size();
    auto bin = [](const cplx& zk, const cplx& zm) {
        const cplx x = (zk + zm) * 0.5, d = zk - zm, y(0.5 * d.imag(), -0.5 * d.real());
        return conjTimes(x, y);
    };
    for (size_t k = 0; k <= n / 2; ++k) {
        const size_t j = (n - k) % n;
        const cplx zk = z[k], zj = z[j];
        z[k] = bin(zk, std::conj(zj));
        if (j != k) z[j] = bin(zj, std::conj(zk));
    }
}

size_t powerOfTwoAtLeast(size_t n) {
    size_t p = 1;
    while (p < n) p <<= 1;
    return p;
}

// The curve's dB at hz, linear between its points and beyond its ends.
double curveDb(const curvePoint* curve, double hz) {
    const int n = pesqTables::CURVE_POINTS;
    int i = 1;
    if (hz <= curve[0].hz) i = 1;
    else if (hz >= curve[n - 1].hz) i = n - 1;
    else
        while (curve[i].hz < hz) ++i;
    const curvePoint& lo = curve[i - 1];
    const curvePoint& hi = curve[i];
    return ((hz - lo.hz) * hi.db + (hi.hz - hz) * lo.db) / (hi.hz - lo.hz);
}

// The length of the transform that filters a stretch of count samples.
size_t filterLength(size_t count) { return powerOfTwoAtLeast(std::max<size_t>(count, 4)); }

// Filters x[0, count) through the curve, relative to its value at 1 kHz, as the recommendation
// does: one transform of the whole stretch padded with zeros to a power of two, each bin scaled
// by the curve's gain at its frequency (linear in dB between the curve's points), the inverse
// transform, of which the first count samples are the output (what the zero-phase filter spreads
// before the start wraps round to the end, and from past the end to the start).
// In place: x holds filterLength(count) floats, zeros from count on; x[0, count) is the output
// and the rest is left as the transform leaves it. The real stretch is transformed as a complex
// signal of half its length (even samples real, odd samples imaginary).
void filterWhole(float* x, size_t count, const curvePoint* curve, int rate, fourierOf<float>& f) {
    const size_t n = filterLength(count), m = n / 2;
    f.transformLong(x, m, false);
    const double atOneK = curveDb(curve, 1000);
    auto gain = [&](size_t k) {
        return std::pow(10.0, (curveDb(curve, double(k) * double(rate) / double(n)) - atOneK) / 20);
    };
    // Bins 0 and n/2 of the whole spectrum are both in point 0, real.
    {
        const double y0 = gain(0) * (double(x[0]) + x[1]);
        const double ym = gain(m) * (double(x[0]) - x[1]);
        x[0] = float((y0 + ym) / 2);
        x[1] = float((y0 - ym) / 2);
    }
    // Bins k and m - k of the half-length transform give bins k and m - k of the whole spectrum,
    // in runs of RUN bins: the twiddles by recurrence from an exact start, and the gains too,
    // geometric where the run lies between two points of the curve (linear there in dB).
    constexpr size_t RUN = 256;
    const double hzPerBin = double(rate) / double(n);
    auto geometric = [&](size_t first, size_t last, double& start, double& ratio) {
        const double lo = double(std::min(first, last)) * hzPerBin, hi = double(std::max(first, last)) * hzPerBin;
        for (int p = 0; p < pesqTables::CURVE_POINTS; ++p)
            if (curve[p].hz > lo && curve[p].hz < hi) return false;
        const double db = curveDb(curve, double(first) * hzPerBin);
        start = std::pow(10.0, (db - atOneK) / 20);
        const size_t steps = first > last ? first - last : last - first;
        ratio = steps == 0 ? 1.0 : std::pow(10.0, (curveDb(curve, double(last) * hzPerBin) - db) / 20 / double(steps));
        return true;
    };
    const cplx minusHalfI(0, -0.5), plusHalfI(0, 0.5);
    const cplx step = std::polar(1.0, -2 * std::numbers::pi / double(n));
    for (size_t k0 = 1; k0 <= m / 2; k0 += RUN) {
        const size_t k1 = std::min(m / 2, k0 + RUN - 1);
        double gk = 0, rk = 1, gj = 0, rj = 1;
        const bool runK = geometric(k0, k1, gk, rk), runJ = geometric(m - k0, m - k1, gj, rj);
        cplx wk = std::polar(1.0, -2 * std::numbers::pi * double(k0) / double(n));
        for (size_t k = k0; k <= k1; ++k, wk = times(wk, step), gk *= rk, gj *= rj) {
            const size_t j = m - k;
            const cplx a(x[2 * k], x[2 * k + 1]), b(x[2 * j], x[2 * j + 1]);
            const cplx wj = -std::conj(wk);
            const cplx xk = (a + std::conj(b)) * 0.5 + times(wk, times(a - std::conj(b), minusHalfI));
            const cplx xj = (b + std::conj(a)) * 0.5 + times(wj, times(b - std::conj(a), minusHalfI));
            const cplx yk = xk * (runK ? gk : gain(k)), yj = xj * (runJ ? gj : gain(j));
            const cplx zk = (yk + std::conj(yj)) * 0.5 + times(std::conj(wk), times(yk - std::conj(yj), plusHalfI));
            const cplx zj = (yj + std::conj(yk)) * 0.5 + times(std::conj(wj), times(yj - std::conj(yk), plusHalfI));
            x[2 * k] = float(zk.real());
            x[2 * k + 1] = float(zk.imag());
            x[2 * j] = float(zj.real());
            x[2 * j + 1] = float(zj.imag());
        }
    }
    f.transformLong(x, m, true);
}

// ---- the signals --------------------------------------------------------------------------

struct setup {
    int rate;
    long ds;        // samples per block
    long alignN;    // frame of the fine alignment
    long nf;        // frame of the perceptual model
    long padding;   // zeros after the padded signal
    const bandTable* bands;
};

// A signal's samples. The storage grows to hold the transform of the whole signal while that is
// filtered, and shrinks back after it: realloc gives the end of a block back in place, where a
// vector would need a second block and a copy.
class sampleStore {
public:
    sampleStore() = default;
    sampleStore(const sampleStore& other) { *this = other; }
    sampleStore(sampleStore&& other) noexcept { swap(other); }
    sampleStore& operator=(const sampleStore& other) {
        if (this != &other) {
            resize(other.count);
            std::copy(other.begin(), other.end(), begin());
        }
        return *this;
    }
    sampleStore& operator=(sampleStore&& other) noexcept {
        sampleStore gone(std::move(other));
        swap(gone);
        return *this;
    }
    ~sampleStore() { std::free(p); }

    // New samples are zeros.
    void resize(size_t n) {
        if (n == count) return;
        if (n == 0) {
            std::free(std::exchange(p, nullptr));
            count = 0;
            return;
        }
        auto* q = static_cast<float*>(std::realloc(p, n * sizeof(float)));
        if (!q) throw std::bad_alloc();
        if (n > count) std::fill(q + count, q + n, 0.0f);
        p = q;
        count = n;
    }
    size_t size() const { return count; }
    float* data() { return p; }
    float& operator[](size_t i) { return p[i]; }
    float operator[](size_t i) const { return p[i]; }
    float* begin() { return p; }
    float* end() { return p + count; }
    const float* begin() const { return p; }
    const float* end() const { return p + count; }

private:
    void swap(sampleStore& other) noexcept {
        std::swap(p, other.p);
        std::swap(count, other.count);
    }
    float* p = nullptr;
    size_t count = 0;
};

struct signalInfo {
    sampleStore data;  // SEARCHBUFFER blocks of zeros, the samples, as many zeros, padding
    long n = 0;        // samples with both searchbuffers
    std::vector<float> vad, logVad;
};

// Writes the samples less their mean to x, then zeros up to x[length].
void lessTheirMean(std::span<const int16_t> samples, float* x, size_t length) {
    double mean = 0;
    for (int16_t v : samples) mean += v;
    mean /= double(samples.size());
    for (size_t i = 0; i < samples.size(); ++i) x[i] = float(double(samples[i]) - mean);
    std::fill(x + samples.size(), x + length, 0.0f);
}

// One signal loaded, through the level alignment and the receive filter, and padded with zeros
// to the longer signal's length (maxN with both searchbuffers); bandPower receives the power per
// sample of its own samples in the level alignment's band. The signal is filtered over its own
// length, its samples and the padding after them; the level is the power of the band over the
// longer signal's length. The transforms run in the signal's own storage, each on the samples
// written afresh.
void levelAndFilter(signalInfo& info, std::span<const int16_t> samples, long maxN, const setup& s,
                    fourierOf<float>& f, double& bandPower) {
    const size_t from = size_t(SEARCHBUFFER * s.ds);
    const size_t count = samples.size() + size_t(s.padding);
    const size_t transformed = filterLength(count), length = size_t(maxN + s.padding);
    sampleStore& x = info.data;
    x.resize(std::max(length, from + transformed));
    std::fill(x.data(), x.data() + from, 0.0f);
    float* at = x.data() + from;
    lessTheirMean(samples, at, transformed);
    filterWhole(at, count, pesqTables::levelAlignmentCurve, s.rate, f);
    double sum = 0;
    for (size_t i = 0; i < count; ++i) {
        const double v = at[i];
        sum += v * v;
    }
    bandPower = sum / double(std::max<size_t>(samples.size(), 1));
    const double power = sum / double(maxN - 2 * SEARCHBUFFER * s.ds + s.padding);
    const double scale = power > 0 ? std::sqrt(TARGET_AVG_POWER / power) : 1.0;
    lessTheirMean(samples, at, transformed);
    filterWhole(at, count, pesqTables::receiveFilterCurve, s.rate, f);
    for (size_t i = 0; i < count; ++i) at[i] = float(double(at[i]) * scale);
    std::fill(at + count, x.data() + length, 0.0f);
    x.resize(length);
    info.n = maxN;
}

// Voice activity of the 4 ms blocks: the block energy where it is speech, 0 elsewhere, and its
// log above the speech threshold.
void voiceActivity(signalInfo& info, const setup& s) {
    const long windows = info.n / s.ds;
    std::vector<float>& vad = info.vad;
    vad.assign(size_t(windows), 0.0f);
    info.logVad.assign(size_t(windows), 0.0f);
    if (windows < 3) return;
    for (long c = 0; c < windows; ++c) {
        double e = 0;
        for (long i = 0; i < s.ds; ++i) {
            const double g = info.data[size_t(c * s.ds + i)];
            e += g * g;
        }
        vad[size_t(c)] = float(e / double(s.ds));
    }
    double threshold = 0;
    for (float v : vad) threshold += v;
    threshold /= double(windows);
    float levelMin = 0;
    for (float v : vad) levelMin = std::max(levelMin, v);
    levelMin = levelMin > 0 ? levelMin * 1.0e-4f : 1.0f;
    for (float& v : vad) v = std::max(v, levelMin);

    for (int iteration = 0; iteration < 12; ++iteration) {
        double noise = 0, deviation = 0;
        long length = 0;
        for (float v : vad)
            if (v <= threshold) noise += v, ++length;
        if (length > 0) {
            noise /= double(length);
            for (float v : vad)
                if (v <= threshold) deviation += (v - noise) * (v - noise);
            deviation = std::sqrt(deviation / double(length));
        }
        threshold = 1.001 * (noise + 2.0 * deviation);
    }
    double levelNoise = 0, levelSig = 0;
    long length = 0;
    for (float v : vad) {
        if (v > threshold) levelSig += v, ++length;
        else levelNoise += v;
    }
    if (length > 0) levelSig /= double(length);
    else threshold = -1.0;
    if (length < windows) levelNoise /= double(windows - length);
    else levelNoise = 1.0;

    for (float& v : vad)
        if (v <= threshold) v = -v;
    vad[0] = -levelMin;
    vad[size_t(windows - 1)] = -levelMin;

    auto at = [&](long i) -> float& { return vad[size_t(i)]; };
    long start = 0, finish = 0;
    for (long c = 1; c < windows; ++c) {
        if (at(c) > 0 && at(c - 1) <= 0) start = c;
        if (at(c) <= 0 && at(c - 1) > 0) {
            finish = c;
            if (finish - start <= MINSPEECHLGTH)
                for (long i = start; i < finish; ++i) at(i) = -at(i);
        }
    }
    if (levelSig >= levelNoise * 1000.0) {
        for (long c = 1; c < windows; ++c) {
            if (at(c) > 0 && at(c - 1) <= 0) start = c;
            if (at(c) <= 0 && at(c - 1) > 0) {
                finish = c;
                double g = 0;
                for (long i = start; i < finish; ++i) g += at(i);
                if (g < 3.0 * threshold * double(finish - start))
                    for (long i = start; i < finish; ++i) at(i) = -at(i);
            }
        }
    }
    start = 0;
    finish = 0;
    for (long c = 1; c < windows; ++c) {
        if (at(c) > 0 && at(c - 1) <= 0) {
            start = c;
            if (finish > 0 && start - finish <= JOINSPEECHLGTH)
                for (long i = finish; i < start; ++i) at(i) = levelMin;
        }
        if (at(c) <= 0 && at(c - 1) > 0) finish = c;
    }
    start = 0;
    for (long c = 1; c < windows; ++c)
        if (at(c) > 0 && at(c - 1) <= 0) start = c;
    if (start == 0) {
        for (float& v : vad) v = std::fabs(v);
        vad[0] = -levelMin;
        vad[size_t(windows - 1)] = -levelMin;
    }
    long c = 3;
    while (c < windows - 2) {
        if (at(c) > 0 && at(c - 2) <= 0) {
            at(c - 2) = at(c) * 0.1f;
            at(c - 1) = at(c) * 0.3f;
            ++c;
        }
        if (at(c) <= 0 && at(c - 1) > 0) {
            at(c) = at(c - 1) * 0.3f;
            at(c + 1) = at(c - 1) * 0.1f;
            c += 3;
        }
        ++c;
    }
    for (float& v : vad)
        if (v < 0) v = 0;
    if (threshold <= 0) threshold = levelMin;
    for (long i = 0; i < windows; ++i)
        info.logVad[size_t(i)] = at(i) <= threshold ? 0.0f : float(std::log(at(i) / threshold));
}

// ---- the time alignment -------------------------------------------------------------------

struct utterances {
    long count = 0;
    long crude = 0;  // delay of the whole signal, samples
    std::array<long, MAXNUTTERANCES> searchStart{}, searchEnd{}, delayEst{}, delay{}, start{}, end{};
    std::array<double, MAXNUTTERANCES> confidence{};
};

class aligner {
public:
    aligner(const signalInfo& ref, const signalInfo& deg, const setup& s, fourier& f)
        : ref(ref), deg(deg), s(s), f(f) {}

    // The crude delay of reference blocks [startr, endr) from the log activity of the blocks, about
    // estimate (samples); estimate itself when nothing correlates.
    long crude(long startr, long endr, long estimate) {
        long startd = startr + estimate / s.ds;
        if (startd < 0) {
            startr = -estimate / s.ds;
            startd = 0;
        }
        const long blocks = deg.n / s.ds;
        long nr = endr - startr, nd = nr;
        if (startd + nd > blocks) nd = blocks - startd;
        long best = nr - 1;
        if (nr > 1 && nd > 1) {
            const size_t n = powerOfTwoAtLeast(size_t(std::max(nr, nd)) * 2);
            // Both in one transform: the reference as the real part, the degraded as the imaginary.
            std::vector<cplx> a(n);
            for (long i = 0; i < nr; ++i) a[size_t(i)].real(ref.logVad[size_t(startr + i)]);
            for (long i = 0; i < nd; ++i) a[size_t(i)].imag(deg.logVad[size_t(startd + i)]);
            f.transform(a, false);
            crossSpectrum(a);
            f.transform(a, true);
            double peak = 0;
            for (long j = 0; j < nr + nd - 1; ++j) {
                const long lag = j - (nr - 1);
                const double v = a[size_t((lag + long(n)) % long(n))].real();
                if (v > peak) peak = v, best = j;
            }
        }
        return (best - nr + 1) * s.ds + estimate;
    }

    // The fine delay of reference blocks [startBlock, endBlock) about estimate: the peak of the
    // smoothed histogram of the frames' correlation peaks, and the share of the votes at it. The
    // frames are laid from the start of the span.
    std::pair<long, double> fine(long startBlock, long endBlock, long estimate) {
        const long n = s.alignN;
        histogram.assign(size_t(n), 0.0);
        double total = 0;
        long startr = startBlock * s.ds, startd = startr + estimate;
        if (startd < 0) {
            startr = -estimate;
            startd = 0;
        }
        while (startd + n <= deg.n && startr + n <= endBlock * s.ds) {
            total += addVote(startr, startd);
            startr += n / 4;
            startd += n / 4;
        }
        return peak(estimate, total);
    }

    // The same with the frames laid back from the end of the span, as the second part of an
    // utterance that may be split is aligned.
    std::pair<long, double> fineFromEnd(long startBlock, long endBlock, long estimate) {
        const long n = s.alignN;
        histogram.assign(size_t(n), 0.0);
        double total = 0;
        long startr = endBlock * s.ds - n, startd = startr + estimate;
        if (startd + n > deg.n) {
            startd = deg.n - n;
            startr = startd - estimate;
        }
        while (startd >= 0 && startr >= startBlock * s.ds) {
            total += addVote(startr, startd);
            startr -= n / 4;
            startd -= n / 4;
        }
        return peak(estimate, total);
    }

    // Votes are kept while one utterance is aligned.
    void forget() { votes.clear(); }

private:
    struct vote {
        std::vector<long> bins;
        double weight = 0;
    };

    // Adds the vote of one pair of frames to the histogram; answers its weight in all.
    double addVote(long startr, long startd) {
        const vote& v = voteOf(startr, startd);
        for (long bin : v.bins) histogram[size_t(bin)] += v.weight;
        return v.weight * double(v.bins.size());
    }

    std::pair<long, double> peak(long estimate, double total) const {
        const long n = s.alignN;
        const long kernel = n / 64;
        double bestValue = 0;
        long best = 0;
        for (long i = 0; i < n; ++i) {
            double smoothed = 0;
            for (long k = -(kernel - 1); k <= kernel - 1; ++k)
                smoothed += histogram[size_t((i + k + n) % n)] * (1.0 - double(std::labs(k)) / double(kernel));
            const double value = total > 0 ? smoothed / total : 0.0;
            if (value > bestValue) bestValue = value, best = i;
        }
        if (best >= n / 2) best -= n;
        return {estimate + best, bestValue};
    }

    // A frame's vote: every lag of its correlation within 1 % of the peak gets the peak's 8th root.
    const vote& voteOf(long startr, long startd) {
        auto key = std::make_pair(startr, startd);
        auto found = votes.find(key);
        if (found != votes.end()) return found->second;
        const long n = s.alignN;
        if (window.empty()) {
            window.resize(size_t(n));
            for (long i = 0; i < n; ++i)
                window[size_t(i)] = 0.5 * (1.0 - std::cos(2 * std::numbers::pi * double(i) / double(n)));
        }
        // Both frames in one transform, the reference as the real part, the degraded signal as
        // the imaginary one.
        std::vector<cplx> a(static_cast<size_t>(n));
        for (long i = 0; i < n; ++i)
            a[size_t(i)] = cplx(ref.data[size_t(startr + i)] * window[size_t(i)], deg.data[size_t(startd + i)] * window[size_t(i)]);
        f.transform(a, false);
        crossSpectrum(a);
        f.transform(a, true);
        double peak = 0;
        for (long i = 0; i < n; ++i) peak = std::max(peak, std::fabs(a[size_t(i)].real()));
        vote v;
        const double level = peak * 0.99;
        if (peak > 0) {
            v.weight = std::pow(level, 0.125);
            for (long i = 0; i < n; ++i)
                if (std::fabs(a[size_t(i)].real()) > level) v.bins.push_back(i);
        }
        return votes.emplace(key, std::move(v)).first->second;
    }

    const signalInfo& ref;
    const signalInfo& deg;
    const setup& s;
    fourier& f;
    std::vector<double> window, histogram;
    std::map<std::pair<long, long>, vote> votes;
};

// The utterances of the reference: bursts of activity of at least MINUTTLENGTH blocks that lie
// where the degraded signal is, with their search windows.
void findUtterances(const signalInfo& ref, const signalInfo& deg, const setup& s, utterances& u) {
    const long length = ref.n / s.ds;
    const long degStart = MINUTTLENGTH - u.crude / s.ds;
    const long degEnd = (deg.n - u.crude) / s.ds - MINUTTLENGTH;
    long count = 0, thisStart = 0;
    bool speech = false;
    for (long c = 0; c < length; ++c) {
        const float v = ref.vad[size_t(c)];
        if (v > 0 && !speech) {
            speech = true;
            thisStart = c;
            u.searchStart[size_t(count)] = std::max(0L, c - SEARCHBUFFER);
            u.start[size_t(count)] = c;
        }
        if ((v == 0 || c == length - 1) && speech) {
            speech = false;
            u.searchEnd[size_t(count)] = std::min(length - 1, c + SEARCHBUFFER);
            u.end[size_t(count)] = c;
            if (c - thisStart >= MINUTTLENGTH && thisStart < degEnd && c > degStart && count < MAXNUTTERANCES - 1)
                ++count;
        }
    }
    u.count = count;
}

// The utterances' bounds meet halfway between them and stay where both signals are.
void boundUtterances(const signalInfo& deg, const setup& s, utterances& u) {
    const long length = deg.n;  // both signals have one length by now
    const long blocks = length / s.ds;
    u.start[0] = SEARCHBUFFER;
    u.end[size_t(u.count - 1)] = blocks - SEARCHBUFFER;
    for (long i = 1; i < u.count; ++i) {
        const long middle = (u.start[size_t(i)] + u.end[size_t(i - 1)]) / 2;
        u.start[size_t(i)] = middle;
        u.end[size_t(i - 1)] = middle;
    }
    if (u.start[0] * s.ds + u.delay[0] < SEARCHBUFFER * s.ds)
        u.start[0] = SEARCHBUFFER + (s.ds - 1 - u.delay[0]) / s.ds;
    const size_t last = size_t(u.count - 1);
    if (u.end[last] * s.ds + u.delay[last] > length - SEARCHBUFFER * s.ds)
        u.end[last] = (length - u.delay[last]) / s.ds - SEARCHBUFFER;
    // Where the degraded signal has the two utterances overlap, they meet halfway in it.
    for (long i = 1; i < u.count; ++i) {
        const long thisStart = u.start[size_t(i)] * s.ds + u.delay[size_t(i)];
        const long lastEnd = u.end[size_t(i - 1)] * s.ds + u.delay[size_t(i - 1)];
        if (thisStart < lastEnd) {
            const long middle = (thisStart + lastEnd) / 2;
            u.start[size_t(i)] = (middle - u.delay[size_t(i)] + s.ds - 1) / s.ds;
            u.end[size_t(i - 1)] = (middle - u.delay[size_t(i - 1)]) / s.ds;
        }
    }
}

// An utterance of enough speech split in two where two delays fit better than one; the halves
// are tried again.
void splitUtterances(const signalInfo& ref, const signalInfo& deg, const setup& s, aligner& a, utterances& u) {
    long id = 0;
    while (id < u.count && u.count < MAXNUTTERANCES) {
        a.forget();
        const size_t i = size_t(id);
        const long start = u.start[i], end = u.end[i];
        long speechStart = start;
        while (speechStart < end && ref.vad[size_t(speechStart)] <= 0) ++speechStart;
        long speechEnd = end;
        while (speechEnd > start && ref.vad[size_t(speechEnd)] <= 0) --speechEnd;
        ++speechEnd;
        const long length = speechEnd - speechStart;
        if (length < 200) {
            ++id;
            continue;
        }
        // Breakpoints every Step blocks, Pad blocks inside the speech.
        const long delta = s.alignN / (4 * s.ds);
        const long step = long((0.801 * double(length) + 40.0 * double(delta) - 1) / (40.0 * double(delta))) * delta;
        const long pad = std::max(75L, length / 10);
        // The first breakpoint always, then up to 39 more while they leave Pad blocks of speech.
        std::vector<long> points{speechStart + pad};
        while (points.size() < 40 && points.back() + step <= speechEnd - pad) points.push_back(points.back() + step);
        double best1 = 0, best2 = 0;
        long bestPoint = 0, bestEst1 = 0, bestEst2 = 0, bestDelay1 = 0, bestDelay2 = 0;
        for (long bp : points) {
            const long est1 = a.crude(start, bp, u.delayEst[i]);
            const long est2 = a.crude(bp, end, u.delayEst[i]);
            const auto [d1, c1] = a.fine(start, bp, est1);
            const auto [d2, c2] = a.fineFromEnd(bp, end, est2);
            if (std::labs(d2 - d1) >= s.ds && c1 + c2 > best1 + best2 && c1 > u.confidence[i] &&
                c2 > u.confidence[i]) {
                best1 = c1, best2 = c2;
                bestPoint = bp, bestEst1 = est1, bestEst2 = est2, bestDelay1 = d1, bestDelay2 = d2;
            }
        }
        if (!(best1 > u.confidence[i] && best2 > u.confidence[i])) {
            ++id;
            continue;
        }
        for (long j = u.count - 1; j > id; --j) {
            const size_t from = size_t(j), to = size_t(j + 1);
            u.delayEst[to] = u.delayEst[from];
            u.delay[to] = u.delay[from];
            u.confidence[to] = u.confidence[from];
            u.start[to] = u.start[from];
            u.end[to] = u.end[from];
            u.searchStart[to] = u.start[from];
            u.searchEnd[to] = u.end[from];
        }
        ++u.count;
        const size_t next = i + 1;
        u.delayEst[i] = bestEst1, u.delay[i] = bestDelay1, u.confidence[i] = best1;
        u.delayEst[next] = bestEst2, u.delay[next] = bestDelay2, u.confidence[next] = best2;
        u.searchStart[next] = u.searchStart[i];
        u.searchEnd[next] = u.searchEnd[i];
        u.start[i] = start;
        u.end[next] = end;
        if (bestDelay2 < bestDelay1) {
            u.end[i] = bestPoint;
            u.start[next] = bestPoint;
        } else {
            u.end[i] = bestPoint + (bestDelay2 - bestDelay1) / (2 * s.ds);
            u.start[next] = bestPoint - (bestDelay2 - bestDelay1) / (2 * s.ds);
        }
        if ((u.start[i] - SEARCHBUFFER) * s.ds + u.delay[i] < 0)
            u.start[i] = SEARCHBUFFER + (s.ds - 1 - u.delay[i]) / s.ds;
        if (u.end[next] * s.ds + u.delay[next] > deg.n - SEARCHBUFFER * s.ds)
            u.end[next] = (deg.n - u.delay[next]) / s.ds - SEARCHBUFFER;
    }
}

// Turns a signal into what the time alignment hears of it: its samples less their mean, faded
// in and out over a block, through the alignment filter.
void hearForAlignment(signalInfo& info, const setup& s) {
    sampleStore& x = info.data;
    const long from = SEARCHBUFFER * s.ds, to = info.n - SEARCHBUFFER * s.ds;
    if (to - from >= 2 * s.ds) {
        double sum = 0;
        for (long i = from; i < to; ++i) sum += x[size_t(i)];
        // The recommendation divides by the whole length, the silence on either side included.
        const float mean = float(sum / double(info.n));
        for (long i = from; i < to; ++i) x[size_t(i)] -= mean;
        for (long i = 0; i < s.ds; ++i) {
            const float fade = (0.5f + float(i)) / float(s.ds);
            x[size_t(from + i)] *= fade;
            x[size_t(to - 1 - i)] *= fade;
        }
    }
    const pesqTables::biquadCascade& filter = pesqTables::alignmentFilter(s.rate);
    for (int k = 0; k < filter.sections; ++k) {
        const pesqTables::biquad& q = filter.section[k];
        double z1 = 0, z2 = 0;
        for (float& v : x) {
            const double z0 = double(v) - q.a1 * z1 - q.a2 * z2;
            v = float(q.b0 * z0 + q.b1 * z1 + q.b2 * z2);
            z2 = z1;
            z1 = z0;
        }
    }
}

// The whole alignment; false when the reference holds no utterance. It turns both signals into
// what it hears of them, in place: a ten-minute pair holds no second copy.
bool align(signalInfo& ref, signalInfo& deg, const setup& s, fourier& f, utterances& u) {
    hearForAlignment(ref, s);
    hearForAlignment(deg, s);
    voiceActivity(ref, s);
    voiceActivity(deg, s);
    aligner a(ref, deg, s, f);
    u.crude = a.crude(0, ref.n / s.ds, 0);
    findUtterances(ref, deg, s, u);
    if (u.count < 1) return false;
    for (long i = 0; i < u.count; ++i) {
        const size_t k = size_t(i);
        u.delayEst[k] = a.crude(u.searchStart[k], u.searchEnd[k], u.crude);
        std::tie(u.delay[k], u.confidence[k]) = a.fine(u.searchStart[k], u.searchEnd[k], u.delayEst[k]);
        a.forget();
    }
    boundUtterances(deg, s, u);
    splitUtterances(ref, deg, s, a, u);
    return true;
}

// ---- the perceptual model ----------------------------------------------------------------

class model {
public:
    model(const signalInfo& ref, const signalInfo& deg, const utterances& u, const setup& s, fourier& f)
        : ref(ref), deg(deg), u(u), s(s), t(*s.bands), f(f), nb(size_t(t.bands)) {
        window.resize(size_t(s.nf));
        for (long i = 0; i < s.nf; ++i)
            window[size_t(i)] = 0.5 * (1.0 - std::cos(2 * std::numbers::pi * double(i) / double(s.nf)));
    }

    double score() {
        const long maxN = std::max(ref.n, deg.n);
        const long half = s.nf / 2;
        const long body = maxN - 2 * SEARCHBUFFER * s.ds + s.padding;
        long skipStart = 0;
        for (;;) {
            double sum = 0;
            for (long i = 0; i < 5; ++i) sum += std::fabs(sampleOf(ref.data, SEARCHBUFFER * s.ds + skipStart + i));
            if (sum >= SILENCE_OF_5_SAMPLES || skipStart >= maxN / 2) break;
            ++skipStart;
        }
        long skipEnd = 0;
        for (;;) {
            double sum = 0;
            for (long i = 0; i < 5; ++i)
                sum += std::fabs(sampleOf(ref.data, maxN - SEARCHBUFFER * s.ds + s.padding - 1 - skipEnd - i));
            if (sum >= SILENCE_OF_5_SAMPLES || skipEnd >= maxN / 2) break;
            ++skipEnd;
        }
        const long startFrame = skipStart / half;
        const long stopFrame = (body - skipEnd) / half - 1;
        if (stopFrame < startFrame) return pesqMeasure::FAILED;
        const size_t frames = size_t(stopFrame + 1);

        ppdRef.assign(frames * nb, 0.0f);
        ppdDeg.assign(frames * nb, 0.0f);
        std::vector<char> silent(frames);
        for (size_t fr = 0; fr < frames; ++fr) {
            const long startRef = SEARCHBUFFER * s.ds + long(fr) * half;
            const long startDeg = startRef + delayAt(startRef);
            spectrumToBands(ref.data, startRef, &ppdRef[fr * nb]);
            if (startDeg > 0 && startDeg + s.nf < maxN + s.padding) spectrumToBands(deg.data, startDeg, &ppdDeg[fr * nb]);
            silent[fr] = audible(&ppdRef[fr * nb], 1e2) < 1e7;
        }
        // The reference takes the degraded signal's mean transfer function.
        const double averageOver = double(body / half - 1);
        for (size_t b = 0; b < nb; ++b) {
            double sumRef = 0, sumDeg = 0;
            for (size_t fr = 0; fr < frames; ++fr) {
                if (silent[fr]) continue;
                const double limit = 100 * t.hearingThreshold[b];
                if (ppdRef[fr * nb + b] > limit) sumRef += ppdRef[fr * nb + b];
                if (ppdDeg[fr * nb + b] > limit) sumDeg += ppdDeg[fr * nb + b];
            }
            const double x = std::clamp((sumDeg / averageOver + 1000) / (sumRef / averageOver + 1000), 0.01, 100.0);
            for (size_t fr = 0; fr < frames; ++fr) ppdRef[fr * nb + b] = float(ppdRef[fr * nb + b] * x);
        }

        std::vector<double> disturbance(frames), asymmetric(frames), totalPowerRef(frames);
        bool badFrame = false;
        double oldScale = 1;
        for (size_t fr = 0; fr < frames; ++fr) {
            totalPowerRef[fr] = audible(&ppdRef[fr * nb], 1);
            const auto [d, a] = frameDisturbance(fr, oldScale);
            disturbance[fr] = d;
            asymmetric[fr] = a;
            badFrame = badFrame || d > THRESHOLD_BAD_FRAMES;
        }

        // Frames that the degraded signal repeats where the delay jumps back are skipped.
        for (long i = 1; i < u.count; ++i) {
            const size_t k = size_t(i);
            long frame1 = long(std::floor(double((u.start[k] - SEARCHBUFFER) * s.ds + u.delay[k]) / double(half)));
            const long j = long(std::floor(double((u.end[k - 1] - SEARCHBUFFER) * s.ds + u.delay[k - 1]) / double(half)));
            const long jump = u.delay[k] - u.delay[k - 1];
            frame1 = std::max(0L, std::min(frame1, j));
            if (jump < -half) {
                const long frame2 = ((u.start[k] - SEARCHBUFFER) * s.ds + std::labs(jump)) / half + 1;
                for (long fr = frame1; fr <= frame2; ++fr)
                    if (fr < stopFrame) disturbance[size_t(fr)] = asymmetric[size_t(fr)] = 0;
            }
        }

        if (badFrame) realignBadIntervals(frames, stopFrame, maxN, disturbance, asymmetric);

        std::vector<double> timeWeight(frames, 1.0);
        if (stopFrame + 1 > 1000) {
            const long n = (maxN - 2 * SEARCHBUFFER * s.ds) / half - 1;
            const double factor = std::min(0.5, double(n - 1000) / 5500.0);
            for (size_t fr = 0; fr < frames; ++fr) timeWeight[fr] = (1.0 - factor) + factor * double(fr) / double(n);
        }
        for (size_t fr = 0; fr < frames; ++fr) {
            const double h = std::pow((totalPowerRef[fr] + 1e5) / 1e7, 0.04);
            disturbance[fr] = std::min(disturbance[fr] / h, 45.0);
            asymmetric[fr] = std::min(asymmetric[fr] / h, 45.0);
        }
        const double d = aggregate(startFrame, stopFrame, disturbance, timeWeight);
        const double da = aggregate(startFrame, stopFrame, asymmetric, timeWeight);
        return 4.5 - 0.1 * d - 0.0309 * da;
    }

private:
    static double sampleOf(const sampleStore& x, long i) {
        return i >= 0 && size_t(i) < x.size() ? x[size_t(i)] : 0.0;
    }

    long delayAt(long startRef) const {
        long i = u.count - 1;
        while (i >= 0 && u.start[size_t(i)] * s.ds > startRef) --i;
        return i >= 0 ? u.delay[size_t(i)] : u.delay[0];
    }

    // One Hann-windowed frame's power spectrum summed into the Bark bands (pitch power density).
    void spectrumToBands(const sampleStore& x, long start, float* ppd) {
        frame.assign(size_t(s.nf), cplx(0));
        for (long i = 0; i < s.nf; ++i) frame[size_t(i)] = sampleOf(x, start + i) * window[size_t(i)];
        f.transform(frame, false);
        size_t bin = 0;
        for (size_t b = 0; b < nb; ++b) {
            double sum = 0;
            for (int i = 0; i < t.binsPerBand[b]; ++i, ++bin)
                if (bin > 0) sum += std::norm(frame[bin]);
            ppd[b] = float(sum * t.powerCorrection[b] * t.powerScale);
        }
    }

    double audible(const float* ppd, double factor) const {
        double total = 0;
        for (size_t b = 1; b < nb; ++b)
            if (ppd[b] > factor * t.hearingThreshold[b]) total += ppd[b];
        return total;
    }

    void loudness(const float* ppd, std::vector<double>& out) const {
        out.resize(nb);
        for (size_t b = 0; b < nb; ++b) {
            const double threshold = t.hearingThreshold[b];
            double h = t.centreBark[b] < 4 ? 6.0 / (t.centreBark[b] + 2) : 1.0;
            h = std::pow(std::min(h, 2.0), 0.15);
            const double power = ZWICKER_POWER * h;
            const double input = ppd[b];
            out[b] = input > threshold
                         ? std::pow(threshold / 0.5, power) * (std::pow(0.5 + 0.5 * input / threshold, power) - 1) * t.loudnessScale
                         : 0.0;
        }
    }

    double bandNorm(const std::vector<double>& x, double p) const {
        double total = 0, weight = 0;
        for (size_t b = 1; b < nb; ++b) {
            total += std::pow(std::fabs(x[b]) * t.widthBark[b], p);
            weight += t.widthBark[b];
        }
        return std::pow(total / weight, 1 / p) * weight;
    }

    // The frame's symmetric and asymmetric disturbance; the degraded signal's bands take the
    // smoothed gain (scale carries it from frame to frame).
    std::pair<double, double> frameDisturbance(size_t fr, double& oldScale) {
        float* pr = &ppdRef[fr * nb];
        float* pd = &ppdDeg[fr * nb];
        double scale = (audible(pr, 1) + 5e3) / (audible(pd, 1) + 5e3);
        if (fr > 0) scale = 0.2 * oldScale + 0.8 * scale;
        oldScale = scale;
        scale = std::clamp(scale, 3e-4, 5.0);
        for (size_t b = 0; b < nb; ++b) pd[b] = float(pd[b] * scale);
        loudness(pr, lr);
        loudness(pd, ld);
        dens.resize(nb);
        for (size_t b = 0; b < nb; ++b) {
            const double d = ld[b] - lr[b], m = 0.25 * std::min(ld[b], lr[b]);
            dens[b] = d > m ? d - m : d < -m ? d + m : 0.0;
        }
        const double symmetric = bandNorm(dens, 2);
        for (size_t b = 0; b < nb; ++b) {
            double h = std::pow((pd[b] + 50.0) / (pr[b] + 50.0), 1.2);
            h = h > 12 ? 12 : h < 3 ? 0 : h;
            dens[b] *= h;
        }
        return {symmetric, bandNorm(dens, 1)};
    }

    // The degraded sample the utterance alignment puts at reference sample i.
    float tweaked(long i, long maxN) const {
        const long nn = s.padding + maxN;
        if (i < SEARCHBUFFER * s.ds || i >= nn - SEARCHBUFFER * s.ds) return 0.0f;
        const long j = std::clamp(i + delayAt(i), SEARCHBUFFER * s.ds, nn - SEARCHBUFFER * s.ds - 1);
        return float(sampleOf(deg.data, j));
    }

    // Runs of at least five bad frames (smeared over two on either side) are realigned on their
    // envelope correlation within four frame lengths either way; their frames keep the smaller
    // disturbances.
    void realignBadIntervals(size_t frames, long stopFrame, long maxN, std::vector<double>& disturbance,
                             std::vector<double>& asymmetric) {
        const long half = s.nf / 2;
        std::vector<char> bad(frames), smeared(frames, 0);
        for (size_t fr = 0; fr < frames; ++fr) bad[fr] = disturbance[fr] > THRESHOLD_BAD_FRAMES;
        bad[0] = 0;
        constexpr long SMEAR = 2;
        for (long fr = SMEAR; fr < stopFrame - SMEAR; ++fr) {
            char left = bad[size_t(fr)], right = bad[size_t(fr)];
            for (long i = -SMEAR; i <= 0; ++i) left = std::max(left, bad[size_t(fr + i)]);
            for (long i = 0; i <= SMEAR; ++i) right = std::max(right, bad[size_t(fr + i)]);
            smeared[size_t(fr)] = std::min(left, right);
        }
        std::vector<std::pair<long, long>> intervals;  // [start, stop) frames
        long fr = 0;
        while (fr <= stopFrame) {
            while (fr <= stopFrame && !smeared[size_t(fr)]) ++fr;
            if (fr > stopFrame) break;
            const long start = fr;
            while (fr <= stopFrame && smeared[size_t(fr)]) ++fr;
            if (fr <= stopFrame && fr - start >= BAD_INTERVAL_FRAMES) intervals.emplace_back(start, fr);
        }
        constexpr long SEARCH = 4;
        const long range = SEARCH * s.nf;
        for (auto [startFrame, stopFrameOf] : intervals) {
            const long sampleStart = startFrame * half + SEARCHBUFFER * s.ds;
            const long count = (stopFrameOf - startFrame) * half + s.nf;
            double correlation = 0;
            long shift = envelopeDelay(sampleStart, count, range, maxN, correlation);
            if (correlation < 0.5) shift = 0;
            // The degraded frames of the interval again, from the realigned signal.
            double oldScale = 1;
            for (long k = startFrame; k < stopFrameOf; ++k) {
                const long startRef = SEARCHBUFFER * s.ds + k * half;
                frame.assign(size_t(s.nf), cplx(0));
                for (long i = 0; i < s.nf; ++i) {
                    const long at = startRef + i;
                    const bool inside = at >= sampleStart && at < sampleStart + count;
                    const float v = inside ? tweaked(at + shift, maxN) : tweaked(at, maxN);
                    frame[size_t(i)] = double(v) * window[size_t(i)];
                }
                f.transform(frame, false);
                size_t bin = 0;
                for (size_t b = 0; b < nb; ++b) {
                    double sum = 0;
                    for (int i = 0; i < t.binsPerBand[b]; ++i, ++bin)
                        if (bin > 0) sum += std::norm(frame[bin]);
                    ppdDeg[size_t(k) * nb + b] = float(sum * t.powerCorrection[b] * t.powerScale);
                }
                const auto [d, a] = frameDisturbance(size_t(k), oldScale);
                disturbance[size_t(k)] = std::min(disturbance[size_t(k)], d);
                asymmetric[size_t(k)] = std::min(asymmetric[size_t(k)], a);
            }
        }
    }

    // The lag within +-range where the envelope (absolute values) of the reference over
    // [start, start + count) correlates best with that of the aligned degraded signal, which is
    // taken range samples beyond the interval on either side, and that correlation normalised by
    // their powers. Blockwise, so that a long interval needs no long transform.
    long envelopeDelay(long start, long count, long range, long maxN, double& best) {
        best = 0;
        // The aligned degraded sample at start + i, its index held inside the signal.
        const long lowest = SEARCHBUFFER * s.ds, highest = maxN + s.padding - SEARCHBUFFER * s.ds - 1;
        auto degAt = [&](long i) { return tweaked(std::clamp(start + i, lowest, highest), maxN); };
        double power1 = 0, power2 = 0;
        for (long i = 0; i < count; ++i) {
            const double a = sampleOf(ref.data, start + i);
            power1 += a * a;
        }
        for (long i = -range; i < count + range; ++i) {
            const double b = degAt(i);
            power2 += b * b;
        }
        if (power1 <= 1e-6 || power2 <= 1e-6) return 0;
        const long block = 4096;
        const size_t n = powerOfTwoAtLeast(size_t(block + 2 * range));
        std::vector<double> sums(size_t(2 * range), 0.0);  // lag + range
        std::vector<cplx> a(n), b(n);
        for (long at = 0; at < count; at += block) {
            const long length = std::min(block, count - at);
            std::fill(a.begin(), a.end(), cplx(0));
            std::fill(b.begin(), b.end(), cplx(0));
            for (long i = 0; i < length; ++i) a[size_t(i)] = std::fabs(sampleOf(ref.data, start + at + i));
            // b[j] = |deg| at start + at + j - range.
            for (long j = 0; j < length + 2 * range; ++j) b[size_t(j)] = std::fabs(degAt(at + j - range));
            f.transform(a, false);
            f.transform(b, false);
            for (size_t k = 0; k < n; ++k) a[k] = conjTimes(a[k], b[k]);
            f.transform(a, true);
            for (long lag = -range; lag < range; ++lag) sums[size_t(lag + range)] += a[size_t(lag + range)].real();
        }
        const double normalisation = std::sqrt(power1 * power2);
        long shift = 0;
        for (long lag = -range; lag < range; ++lag) {
            const double h = std::fabs(sums[size_t(lag + range)]) / normalisation;
            if (h > best) best = h, shift = lag;
        }
        return shift;
    }

    // L6 over split seconds of 20 frames, half overlapping, then L2 over the file, time weighted.
    static double aggregate(long startFrame, long stopFrame, const std::vector<double>& d,
                            const std::vector<double>& weight) {
        double total = 0, weights = 0;
        for (long from = startFrame; from <= stopFrame; from += FRAMES_PER_SYLLABLE / 2) {
            double syllable = 0;
            for (long fr = from; fr < from + FRAMES_PER_SYLLABLE; ++fr)
                if (fr <= stopFrame) syllable += std::pow(d[size_t(fr)], 6.0);
            syllable = std::pow(syllable / FRAMES_PER_SYLLABLE, 1.0 / 6.0);
            const double w = weight[size_t(from - startFrame)];
            total += std::pow(w * syllable, 2.0);
            weights += std::pow(w, 2.0);
        }
        return std::sqrt(total / weights);
    }

    const signalInfo& ref;
    const signalInfo& deg;
    const utterances& u;
    const setup& s;
    const bandTable& t;
    fourier& f;
    const size_t nb;
    std::vector<double> window;
    std::vector<float> ppdRef, ppdDeg;
    std::vector<cplx> frame;
    std::vector<double> lr, ld, dens;
};

setup setupFor(int rate) {
    setup s;
    s.rate = rate;
    s.ds = rate == 8000 ? 32 : 64;
    s.alignN = rate == 8000 ? 512 : 1024;
    s.nf = s.ds * 8;
    s.padding = DATAPADDING_MS * (rate / 1000);
    s.bands = rate == 8000 ? &pesqTables::narrowband8k() : &pesqTables::narrowband16k();
    return s;
}

bool measurable(std::span<const int16_t> reference, std::span<const int16_t> degraded, int rate) {
    if (rate != 8000 && rate != 16000) return false;
    size_t shortest = size_t(rate) / 4;
    return reference.size() >= shortest && degraded.size() >= shortest;
}

// Both signals loaded, levelled, filtered and of one length.
struct preparedPair {
    signalInfo ref, deg;
    double bandPower[2] = {0, 0};  // of the reference and the degraded samples, before the levelling
};

// The power per sample in the telephone band below which a signal carries nothing audible, and
// the share of the reference's below which a degraded signal counts as silent all the same.
constexpr double SILENT_BAND_POWER = 1.0;
constexpr double NEAR_SILENCE = 1e-5;

// The heap keeps what is freed below its top, and a large block, once freed, has the allocator
// serve blocks of up to its size from the heap afterwards: what a long pair's alignment and model
// freed would stay with the process and add to the next measurement's peak. Given back here.
void returnFreedMemory() {
#ifdef __GLIBC__
    malloc_trim(0);
#endif
}

preparedPair prepare(std::span<const int16_t> reference, std::span<const int16_t> degraded, const setup& s) {
    preparedPair p;
    const long maxN = long(std::max(reference.size(), degraded.size())) + 2 * SEARCHBUFFER * s.ds;
    fourierOf<float> f;
    // One at a time: the reference is back to its length before the degraded signal's transform.
    levelAndFilter(p.ref, reference, maxN, s, f, p.bandPower[0]);
    levelAndFilter(p.deg, degraded, maxN, s, f, p.bandPower[1]);
    return p;
}

} // namespace

bool pesqMeasure::silent(std::span<const int16_t> signal, int rate) {
    if (signal.empty() || (rate != 8000 && rate != 16000)) return true;
    const setup s = setupFor(rate);
    fourierOf<float> f;
    const size_t count = signal.size() + size_t(s.padding);
    std::vector<float> x(filterLength(count));
    lessTheirMean(signal, x.data(), x.size());
    filterWhole(x.data(), count, pesqTables::levelAlignmentCurve, rate, f);
    double sum = 0;
    for (size_t i = 0; i < count; ++i) {
        const double v = x[i];
        sum += v * v;
    }
    return sum / double(signal.size()) < SILENT_BAND_POWER;
}

long pesqMeasure::delay(std::span<const int16_t> reference, std::span<const int16_t> degraded, int rate) {
    if (!measurable(reference, degraded, rate)) return 0;
    const setup s = setupFor(rate);
    fourier f;
    preparedPair p = prepare(reference, degraded, s);
    if (p.bandPower[0] < SILENT_BAND_POWER || p.bandPower[1] < SILENT_BAND_POWER) return 0;
    utterances u;
    if (!align(p.ref, p.deg, s, f, u)) return 0;
    return u.delay[0];
}

double pesqMeasure::score(std::span<const int16_t> reference, std::span<const int16_t> degraded, int rate) {
    if (!measurable(reference, degraded, rate)) return FAILED;
    const bool longPair = reference.size() + degraded.size() > size_t(rate) * 120;
    // What a long pair's measurement freed goes back to the system when it ends.
    struct giveBack {
        bool on;
        ~giveBack() {
            if (on) returnFreedMemory();
        }
    } atTheEnd{longPair};
    const setup s = setupFor(rate);
    fourier f;
    preparedPair p = prepare(reference, degraded, s);
    // Nothing to listen to in the reference: nothing to compare.
    if (p.bandPower[0] < SILENT_BAND_POWER) return FAILED;
    // Nothing audible, or nothing but noise 50 dB under the reference, arrived: without this the
    // levelling would raise a few steps of noise to the level of speech.
    if (p.bandPower[1] < std::max(SILENT_BAND_POWER, p.bandPower[0] * NEAR_SILENCE)) return SILENT;
    // The model listens to the signals as prepared, not as the alignment heard them: a pair of up
    // to two minutes is aligned on copies, a longer one is prepared again rather than held twice.
    utterances u;
    if (!longPair) {
        signalInfo ref = p.ref, deg = p.deg;
        if (!align(ref, deg, s, f, u)) return FAILED;
    } else {
        if (!align(p.ref, p.deg, s, f, u)) return FAILED;
        // Nothing of the alignment is held while the signals are filtered again.
        p = {};
        f = {};
        returnFreedMemory();
        p = prepare(reference, degraded, s);
    }
    model m(p.ref, p.deg, u, s, f);
    const double result = m.score();
    if (result == FAILED || !std::isfinite(result)) return FAILED;
    return std::clamp(result, -0.5, 4.5);
}

} // namespace vq

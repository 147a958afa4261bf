// The measurement in five steps:
//  1. both signals lose their DC and are brought to one listening level (the power of their
//     telephone band, 300 to 3400 Hz, set to 10^7 per sample);
//  2. both pass the telephone handset's receive characteristic;
//  3. the delay of the degraded signal is found: a crude value from the cross-correlation of
//     the 4 ms speech envelopes, refined to the sample by a weighted histogram of the
//     cross-correlation peaks of 64 ms frames;
//  4. in 32 ms frames (Hann window, half overlap) both signals become pitch power densities on
//     the Bark scale; the reference is equalised to the degraded signal's mean transfer
//     function, the degraded signal to the reference's short-term gain; both become loudness
//     densities (Zwicker's law over the absolute hearing threshold);
//  5. the loudness differences, less a dead zone of a quarter of the smaller loudness, make the
//     symmetric disturbance; weighted by the power ratio where the degraded signal adds
//     energy, the asymmetric one. Frames are summed over the bands (L2 and L1), over split
//     seconds of 20 frames (L6) and over the file (L2); the score is
//     4.5 - 0.1 d - 0.0309 da.
#include "mediatools/pesqMeasure.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <numbers>
#include <vector>

namespace vq {

namespace {

using cplx = std::complex<double>;

void fft(std::vector<cplx>& a, bool inverse) {
    const size_t n = a.size();
    for (size_t i = 1, j = 0; i < n; ++i) {
        size_t bit = n >> 1;
        for (; j & bit; bit >>= 1) j ^= bit;
        j ^= bit;
        if (i < j) std::swap(a[i], a[j]);
    }
    for (size_t len = 2; len <= n; len <<= 1) {
        double angle = 2 * std::numbers::pi / double(len) * (inverse ? 1 : -1);
        cplx step(std::cos(angle), std::sin(angle));
        for (size_t i = 0; i < n; i += len) {
            cplx w(1);
            for (size_t k = 0; k < len / 2; ++k) {
                cplx u = a[i + k], v = a[i + k + len / 2] * w;
                a[i + k] = u + v;
                a[i + k + len / 2] = u - v;
                w *= step;
            }
        }
    }
    if (inverse)
        for (cplx& x : a) x /= double(n);
}

size_t powerOfTwoAtLeast(size_t n) {
    size_t p = 1;
    while (p < n) p <<= 1;
    return p;
}

// Linear interpolation of a (Hz, dB) table.
double tableDb(const double (*table)[2], size_t rows, double hz) {
    if (hz <= table[0][0]) return table[0][1];
    for (size_t i = 1; i < rows; ++i)
        if (hz <= table[i][0]) {
            double t = (hz - table[i - 1][0]) / (table[i][0] - table[i - 1][0]);
            return table[i - 1][1] + t * (table[i][1] - table[i - 1][1]);
        }
    return table[rows - 1][1];
}

// The handset's receive characteristic, relative to its pass band.
constexpr double RECEIVE_FILTER[][2] = {
    {0, -200},   {50, -40},   {100, -20},  {125, -12},  {160, -6},   {200, -3},
    {250, -1.5}, {300, -0.5}, {350, 0},    {3200, 0},   {3400, -2},  {3600, -6},
    {3800, -20}, {4000, -60}, {4200, -200}, {8000, -200},
};
// The band whose power sets the listening level.
constexpr double LEVEL_FILTER[][2] = {
    {0, -500}, {250, -500}, {300, 0}, {3400, 0}, {3450, -500}, {8000, -500},
};
constexpr double TARGET_POWER = 1e7;

struct setup {
    int rate = 8000;
    size_t block = 32;      // 4 ms, the envelope's step
    size_t frame = 256;     // 32 ms
    size_t bands = 42;
    double binHz = 31.25;
    double powerScale = 0;  // spectrum power -> pitch power density
    double loudnessScale = 0;
    std::vector<size_t> edges;         // bins of each band: [edges[b], edges[b + 1])
    std::vector<double> widthBark;
    std::vector<double> threshold;     // absolute hearing threshold, as pitch power
    std::vector<double> exponent;      // Zwicker's exponent per band
};

double bark(double hz) { return 6.0 * std::asinh(hz / 600.0); }
double hzOfBark(double z) { return 600.0 * std::sinh(z / 6.0); }

double loudnessOf(double power, double threshold, double exponent, double scale) {
    if (power <= threshold) return 0.0;
    double l = scale * std::pow(threshold / 0.5, exponent) *
               (std::pow(0.5 + 0.5 * power / threshold, exponent) - 1.0);
    return l > 0 ? l : 0.0;
}

setup makeSetup(int rate) {
    setup s;
    s.rate = rate;
    s.block = rate == 8000 ? 32 : 64;
    s.frame = rate == 8000 ? 256 : 512;
    s.bands = rate == 8000 ? 42 : 49;
    s.binHz = double(rate) / double(s.frame);
    const size_t bins = s.frame / 2 + 1;
    const double top = bark(rate / 2.0);
    s.edges.assign(s.bands + 1, 0);
    s.edges[0] = 1;  // no DC
    for (size_t b = 1; b < s.bands; ++b) {
        size_t e = size_t(std::lround(hzOfBark(top * double(b) / double(s.bands)) / s.binHz));
        s.edges[b] = std::max(e, s.edges[b - 1] + 1);
    }
    s.edges[s.bands] = bins;
    for (size_t b = s.bands; b-- > 1;)  // keep every band at least one bin wide at the top
        s.edges[b] = std::min(s.edges[b], s.edges[b + 1] - 1);
    for (size_t b = 0; b < s.bands; ++b) {
        double lo = (double(s.edges[b]) - 0.5) * s.binHz, hi = (double(s.edges[b + 1]) - 0.5) * s.binHz;
        s.widthBark.push_back(bark(hi) - bark(std::max(lo, 0.0)));
        double centreHz = (lo + hi) / 2, centre = bark(centreHz);
        double khz = std::max(centreHz, 20.0) / 1000.0;
        double db = 3.64 * std::pow(khz, -0.8) - 6.5 * std::exp(-0.6 * (khz - 3.3) * (khz - 3.3)) +
                    1e-3 * std::pow(khz, 4);
        s.threshold.push_back(std::pow(10.0, db / 10.0));
        double h = centre < 4 ? std::min(6.0 / (centre + 2.0), 2.0) : 1.0;
        s.exponent.push_back(0.23 * std::pow(h, 0.15));
    }
    // A frame of a signal at the target level (Hann window: 3/8 of its power, half of the
    // spectrum) carries 79 dB of pitch power.
    double framePower = double(s.frame) * double(s.frame) * TARGET_POWER * 3.0 / 16.0;
    s.powerScale = std::pow(10.0, 7.9) / framePower;
    // 40 dB at 1 kHz is one unit of loudness.
    size_t kHz = 0;
    while (kHz + 1 < s.bands && double(s.edges[kHz + 1]) * s.binHz <= 1000.0) ++kHz;
    s.loudnessScale = 1.0 / loudnessOf(1e4, s.threshold[kHz], s.exponent[kHz], 1.0);
    return s;
}

// Removes the DC, scales the signal to the target level and applies the receive filter.
std::vector<double> prepare(std::span<const int16_t> in, const setup& s) {
    std::vector<double> x(in.begin(), in.end());
    double mean = 0;
    for (double v : x) mean += v;
    mean /= double(x.size());
    size_t n = powerOfTwoAtLeast(x.size());
    std::vector<cplx> spectrum(n);
    for (size_t i = 0; i < x.size(); ++i) spectrum[i] = x[i] - mean;
    fft(spectrum, false);
    double power = 0;
    for (size_t k = 0; k < n; ++k) {
        double hz = double(std::min(k, n - k)) * s.rate / double(n);
        power += std::norm(spectrum[k]) * std::pow(10.0, tableDb(LEVEL_FILTER, std::size(LEVEL_FILTER), hz) / 10);
    }
    power /= double(n) * double(x.size());
    double gain = power > 0 ? std::sqrt(TARGET_POWER / power) : 1.0;
    for (size_t k = 0; k < n; ++k) {
        double hz = double(std::min(k, n - k)) * s.rate / double(n);
        spectrum[k] *= gain * std::pow(10.0, tableDb(RECEIVE_FILTER, std::size(RECEIVE_FILTER), hz) / 20);
    }
    fft(spectrum, true);
    for (size_t i = 0; i < x.size(); ++i) x[i] = spectrum[i].real();
    return x;
}

// Log energy of 4 ms blocks above the signal's speech threshold (0 below it).
std::vector<double> envelope(const std::vector<double>& x, const setup& s) {
    std::vector<double> energy(x.size() / s.block);
    for (size_t b = 0; b < energy.size(); ++b) {
        double e = 0;
        for (size_t i = 0; i < s.block; ++i) e += x[b * s.block + i] * x[b * s.block + i];
        energy[b] = e / double(s.block);
    }
    if (energy.empty()) return energy;
    std::vector<double> sorted = energy;
    std::sort(sorted.begin(), sorted.end());
    double mean = 0, floor = 0;
    for (double e : sorted) mean += e;
    mean /= double(sorted.size());
    size_t low = std::max<size_t>(1, sorted.size() / 5);
    for (size_t i = 0; i < low; ++i) floor += sorted[i];
    floor /= double(low);
    double threshold = std::max({2.0 * floor, 1e-3 * mean, 1e-6});
    for (double& e : energy) e = e > threshold ? std::log(e / threshold) : 0.0;
    return energy;
}

// Cross-correlation of a and b by FFT: out[l + a.size() - 1] = sum a[i] b[i + l].
std::vector<double> correlate(const std::vector<double>& a, const std::vector<double>& b) {
    size_t n = powerOfTwoAtLeast(a.size() + b.size());
    std::vector<cplx> fa(n), fb(n);
    for (size_t i = 0; i < a.size(); ++i) fa[i] = a[i];
    for (size_t i = 0; i < b.size(); ++i) fb[i] = b[i];
    fft(fa, false);
    fft(fb, false);
    for (size_t k = 0; k < n; ++k) fa[k] = std::conj(fa[k]) * fb[k];
    fft(fa, true);
    std::vector<double> out(a.size() + b.size() - 1);
    for (size_t j = 0; j < out.size(); ++j) {
        long lag = long(j) - long(a.size() - 1);
        out[j] = fa[size_t((lag + long(n)) % long(n))].real();
    }
    return out;
}

double sampleAt(const std::vector<double>& x, long i) {
    return i >= 0 && size_t(i) < x.size() ? x[size_t(i)] : 0.0;
}

long findDelay(const std::vector<double>& ref, const std::vector<double>& deg, const setup& s) {
    std::vector<double> er = envelope(ref, s), ed = envelope(deg, s);
    long crude = 0;
    if (!er.empty() && !ed.empty()) {
        std::vector<double> c = correlate(er, ed);
        size_t best = size_t(std::max_element(c.begin(), c.end()) - c.begin());
        if (c[best] > 0) crude = (long(best) - long(er.size() - 1)) * long(s.block);
    }
    // Refinement: 64 ms frames, a quarter apart, vote for their cross-correlation peak.
    const size_t len = 2 * s.frame, half = len / 2;
    std::vector<double> window(len);
    for (size_t i = 0; i < len; ++i)
        window[i] = 0.5 - 0.5 * std::cos(2 * std::numbers::pi * double(i) / double(len));
    std::vector<double> votes(len + 1, 0.0);  // lag + half
    std::vector<double> a(len), b(len);
    for (size_t start = 0; start + len <= ref.size(); start += len / 4) {
        double ea = 0, eb = 0;
        for (size_t i = 0; i < len; ++i) {
            a[i] = ref[start + i] * window[i];
            b[i] = sampleAt(deg, long(start + i) + crude) * window[i];
            ea += a[i] * a[i];
            eb += b[i] * b[i];
        }
        if (ea < TARGET_POWER * double(len) * 1e-3 || eb <= 0) continue;  // a pause
        std::vector<double> c = correlate(a, b);
        double peak = 0;
        long lag = 0;
        for (long l = -long(half); l <= long(half); ++l) {
            double v = c[size_t(l + long(len) - 1)];
            if (v > peak) peak = v, lag = l;
        }
        if (peak <= 0) continue;
        votes[size_t(lag + long(half))] += std::pow(peak / std::sqrt(ea * eb), 0.125);
    }
    // Smoothed by a triangle of +-2 samples; no vote leaves the crude delay.
    double best = 0;
    long fine = 0;
    for (long l = -long(half); l <= long(half); ++l) {
        double v = 0;
        for (long k = -2; k <= 2; ++k) {
            long j = l + k + long(half);
            if (j >= 0 && j < long(votes.size())) v += votes[size_t(j)] * double(3 - std::abs(k));
        }
        if (v > best) best = v, fine = l;
    }
    return crude + fine;
}

// Weighted Lp norm over the bands, as the frame disturbance takes it.
double bandNorm(const std::vector<double>& d, const std::vector<double>& width, double p) {
    double sum = 0, total = 0;
    for (size_t b = 0; b < d.size(); ++b) {
        sum += std::pow(std::fabs(d[b] * width[b]), p);
        total += width[b];
    }
    return std::pow(sum / total, 1.0 / p) * total;
}

double timeNorm(const std::vector<double>& d, size_t from, size_t to, double p) {
    double sum = 0;
    for (size_t i = from; i < to; ++i) sum += std::pow(d[i], p);
    return std::pow(sum / double(to - from), 1.0 / p);
}

bool measurable(std::span<const int16_t> reference, std::span<const int16_t> degraded, int rate) {
    if (rate != 8000 && rate != 16000) return false;
    size_t shortest = size_t(rate) / 4;
    return reference.size() >= shortest && degraded.size() >= shortest;
}

} // namespace

bool pesqMeasure::silent(std::span<const int16_t> signal, int rate) {
    if (signal.empty() || rate <= 0) return true;
    double mean = 0;
    for (int16_t v : signal) mean += v;
    mean /= double(signal.size());
    // Hann-windowed 512-sample frames, half overlapping: the mean power per sample in the band.
    const size_t n = 512, hop = n / 2;
    std::vector<double> window(n);
    double windowPower = 0;
    for (size_t i = 0; i < n; ++i) {
        window[i] = 0.5 - 0.5 * std::cos(2 * std::numbers::pi * double(i) / double(n));
        windowPower += window[i] * window[i];
    }
    const size_t low = size_t(std::ceil(300.0 * double(n) / rate));
    const size_t high = std::min(n / 2, size_t(3400.0 * double(n) / rate));
    std::vector<cplx> frame(n);
    double power = 0;
    size_t frames = 0;
    for (size_t start = 0; start < signal.size(); start += hop, ++frames) {
        for (size_t i = 0; i < n; ++i)
            frame[i] = start + i < signal.size() ? (double(signal[start + i]) - mean) * window[i] : 0.0;
        fft(frame, false);
        double band = 0;
        for (size_t k = low; k <= high; ++k) band += std::norm(frame[k]);
        // Both halves of the spectrum, Parseval's 1/n, per windowed sample.
        power += 2.0 * band / double(n) / windowPower;
    }
    return power / double(frames) < 1.0;
}

long pesqMeasure::delay(std::span<const int16_t> reference, std::span<const int16_t> degraded,
                        int rate) {
    if (!measurable(reference, degraded, rate)) return 0;
    setup s = makeSetup(rate);
    return findDelay(prepare(reference, s), prepare(degraded, s), s);
}

double pesqMeasure::score(std::span<const int16_t> reference, std::span<const int16_t> degraded,
                          int rate) {
    if (!measurable(reference, degraded, rate)) return FAILED;
    if (silent(degraded, rate)) return SILENT;
    const setup s = makeSetup(rate);
    const std::vector<double> ref = prepare(reference, s), deg = prepare(degraded, s);
    const long shift = findDelay(ref, deg, s);
    const size_t hop = s.frame / 2, bins = s.frame / 2 + 1;

    // The frames where both signals are present.
    long first = std::max(0L, -shift);
    long last = std::min(long(ref.size()), long(deg.size()) - shift);  // one past
    if (last - first < long(s.frame)) return FAILED;
    const size_t frames = size_t(last - first - long(s.frame)) / hop + 1;

    std::vector<double> window(s.frame);
    for (size_t i = 0; i < s.frame; ++i)
        window[i] = 0.5 - 0.5 * std::cos(2 * std::numbers::pi * double(i) / double(s.frame));

    std::vector<std::vector<double>> ppdRef(frames, std::vector<double>(s.bands)),
        ppdDeg(frames, std::vector<double>(s.bands));
    std::vector<double> framePower(frames);
    std::vector<cplx> fr(s.frame), fd(s.frame);
    for (size_t f = 0; f < frames; ++f) {
        long start = first + long(f * hop);
        double power = 0;
        for (size_t i = 0; i < s.frame; ++i) {
            double r = ref[size_t(start) + i];
            power += r * r;
            fr[i] = r * window[i];
            fd[i] = sampleAt(deg, start + shift + long(i)) * window[i];
        }
        framePower[f] = power;
        fft(fr, false);
        fft(fd, false);
        for (size_t b = 0; b < s.bands; ++b) {
            double pr = 0, pd = 0;
            for (size_t k = s.edges[b]; k < s.edges[b + 1] && k < bins; ++k) {
                pr += std::norm(fr[k]);
                pd += std::norm(fd[k]);
            }
            ppdRef[f][b] = pr * s.powerScale;
            ppdDeg[f][b] = pd * s.powerScale;
        }
    }

    auto audible = [&](const std::vector<double>& ppd, size_t b) {
        return ppd[b] > 100.0 * s.threshold[b] ? ppd[b] : 0.0;
    };
    auto totalAudible = [&](const std::vector<double>& ppd) {
        double t = 0;
        for (size_t b = 0; b < s.bands; ++b) t += audible(ppd, b);
        return t;
    };

    // The reference takes the degraded signal's mean transfer function over the speech frames.
    std::vector<double> sumRef(s.bands, 0.0), sumDeg(s.bands, 0.0);
    size_t speech = 0;
    for (size_t f = 0; f < frames; ++f) {
        if (totalAudible(ppdRef[f]) <= 1e7) continue;
        ++speech;
        for (size_t b = 0; b < s.bands; ++b) {
            sumRef[b] += audible(ppdRef[f], b);
            sumDeg[b] += audible(ppdDeg[f], b);
        }
    }
    if (speech > 0)
        for (size_t b = 0; b < s.bands; ++b) {
            double factor = (sumDeg[b] / double(speech) + 1000.0) / (sumRef[b] / double(speech) + 1000.0);
            factor = std::clamp(factor, 0.01, 100.0);
            for (size_t f = 0; f < frames; ++f) ppdRef[f][b] *= factor;
        }

    // The degraded signal takes the reference's short-term gain, smoothed over frames.
    double gain = 1.0;
    for (size_t f = 0; f < frames; ++f) {
        double ratio = (totalAudible(ppdRef[f]) + 5e3) / (totalAudible(ppdDeg[f]) + 5e3);
        gain = f == 0 ? ratio : 0.8 * gain + 0.2 * ratio;
        gain = std::clamp(gain, 3e-4, 5.0);
        for (double& p : ppdDeg[f]) p *= gain;
    }

    std::vector<double> sym(frames), asym(frames), d(s.bands), da(s.bands);
    for (size_t f = 0; f < frames; ++f) {
        for (size_t b = 0; b < s.bands; ++b) {
            double lr = loudnessOf(ppdRef[f][b], s.threshold[b], s.exponent[b], s.loudnessScale);
            double ld = loudnessOf(ppdDeg[f][b], s.threshold[b], s.exponent[b], s.loudnessScale);
            double diff = ld - lr, dead = 0.25 * std::min(lr, ld);
            diff = diff > dead ? diff - dead : diff < -dead ? diff + dead : 0.0;
            d[b] = diff;
            double h = std::pow((ppdDeg[f][b] + 50.0) / (ppdRef[f][b] + 50.0), 1.2);
            h = h < 3.0 ? 0.0 : std::min(h, 12.0);
            da[b] = diff * h;
        }
        double weight = std::pow((framePower[f] + 1e5) / 1e7, 0.04);
        sym[f] = std::min(bandNorm(d, s.widthBark, 2.0) / weight, 45.0);
        asym[f] = std::min(bandNorm(da, s.widthBark, 1.0) / weight, 45.0);
    }

    // Split seconds of 20 frames, half overlapping; then the whole file.
    const size_t span = std::min<size_t>(20, frames), step = std::max<size_t>(1, span / 2);
    std::vector<double> splitSym, splitAsym;
    for (size_t from = 0; from + span <= frames; from += step) {
        splitSym.push_back(timeNorm(sym, from, from + span, 6.0));
        splitAsym.push_back(timeNorm(asym, from, from + span, 6.0));
    }
    double dSym = timeNorm(splitSym, 0, splitSym.size(), 2.0);
    double dAsym = timeNorm(splitAsym, 0, splitAsym.size(), 2.0);
    return std::clamp(4.5 - 0.1 * dSym - 0.0309 * dAsym, -0.5, 4.5);
}

} // namespace vq

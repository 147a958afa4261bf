#!/usr/bin/python3
"""Trains the speech codec's own bitstream tables and writes codecs/silk/silkTrainedTables.cpp.

The tables that the codec's fixed definition leaves open are made here, once, and then frozen in the
committed .cpp file (the build never runs this script; tests/codecs checks the file's structure and
a digest of its values):

- the four NLSF codebooks (vectors, per-vector rates in Q5, stage CDFs), trained by multi-stage LBG
  on NLSF vectors of espeak-ng speech (several voices of both sexes, resampled to 8, 12, 16 and
  24 kHz), keeping the fixed sizes, the fixed first stage-0 vector and the fixed CDF heads;
- the four pitch-lag CDFs, from the smoothed lag histogram of the same material, keeping their
  fixed first and last entries;
- the 144-phase interpolation table of the resampler, a windowed-sinc design fitted to its fixed
  rows, which it keeps exactly.

Needs python3-numpy and espeak-ng. Usage: tools/silkTrainTables.py [output.cpp]
"""
import os
import subprocess
import sys
import tempfile
import wave

import numpy as np

# Training text: plain prose, kept apart from anything the tests speak.
TEXT = [
    "The lighthouse keeper climbed the spiral stairs every evening at dusk, carrying a lamp, "
    "a flask of tea and an old notebook full of weather observations.",
    "Fresh bread, ripe tomatoes and a wedge of sharp cheese made the simplest lunch anyone "
    "could wish for on a windy afternoon by the harbour.",
    "Seven quick violinists rehearsed the overture twice before the conductor was satisfied "
    "with the balance between strings and brass.",
    "Would you mind closing the garden gate behind you? The goats escape whenever it is left open.",
    "Thunder rolled across the valley while the children counted the seconds between flash and boom.",
    "Measuring the river's depth in spring requires a long pole, patience and waterproof boots.",
    "A museum of clocks opened downtown, where hundreds of pendulums swing in perfect disorder.",
    "She answered the question calmly, although her voice trembled slightly at the very end.",
    "Zebras, giraffes and elephants gathered near the shrinking waterhole as the dry season peaked.",
    "Please spell your surname slowly, letter by letter, so the clerk can type it correctly.",
]
GERMAN = ["Der alte Fischer flickte seine Netze am Ufer, waehrend die Moewen laut ueber dem Boot kreisten."]
FRENCH = ["Le boulanger ouvre sa boutique avant l'aube et les premiers clients attendent deja devant la porte."]
SPANISH = ["El tren nocturno cruzo la sierra lentamente mientras los pasajeros dormian en sus literas."]

VOICES = [
    ("en", TEXT), ("en+f2", TEXT), ("en+m3", TEXT), ("en-us+f4", TEXT), ("en-us", TEXT),
    ("en+f5", TEXT[:5]), ("en+m7", TEXT[5:]), ("de", GERMAN), ("de+f3", GERMAN),
    ("fr+m2", FRENCH), ("fr+f1", FRENCH), ("es+f2", SPANISH), ("es", SPANISH),
]
RATES_KHZ = [8, 12, 16, 24]
RNG = np.random.default_rng(20261218)

# Fixed parts of the tables: sizes, start indices, first stage-0 vectors and CDF heads.
CODEBOOKS = [
    # name, order, vectors per stage, first stage-0 vector, stage-0 CDF head, training signal type
    ("nlsfVoiced10", 10, [64, 16, 8, 8, 8, 16],
     [2210, 4023, 6981, 9260, 12573, 15687, 19207, 22383, 25981, 29142], [0, 2658, 4420, 6107, 7757], 0),
    ("nlsfUnvoiced10", 10, [32, 8, 8, 8, 8, 8],
     [1877, 4646, 7712, 10745, 13964, 17028, 20239, 23182, 26471, 29287], [0, 17096, 24130, 28997, 33179], 1),
    ("nlsfVoiced16", 16, [128, 16, 8, 8, 8, 8, 8, 8, 8, 16],
     [1170, 2278, 3658, 5374, 7666, 9113, 11298, 13304, 15371, 17549, 19587, 21487, 23798, 26038, 28318, 30201],
     [0, 1449, 2749, 4022, 5267], 0),
    ("nlsfUnvoiced16", 16, [32, 8, 8, 8, 8, 8, 8, 8, 8, 8],
     [1309, 3060, 5071, 6996, 9028, 10938, 12934, 14891, 16933, 18854, 20792, 22764, 24753, 26659, 28626, 30501],
     [0, 19099, 26957, 30639, 34242], 1),
]
LAG_CDFS = {
    8: ([0, 194, 395, 608, 841], [65449, 65492, 65535]),
    12: ([0, 132, 266, 402, 542], [65445, 65490, 65535]),
    16: ([0, 106, 213, 321, 429], [65493, 65514, 65535]),
    24: ([0, 253, 505, 757, 1008], [65506, 65521, 65535]),
}
FIR_FIXED_ROWS = {0: (-647, 1884, 30078), 1: (-625, 1736, 30044), 2: (-603, 1591, 30005),
                  71: (346, -3283, 19430), 72: (350, -3286, 19194), 73: (353, -3288, 18957),
                  142: (81, -901, 2409), 143: (73, -851, 2207)}
CDF_FLOOR = 8  # every symbol keeps an interval of at least this width


def speak(voice, text, folder, n):
    path = os.path.join(folder, "u%d.wav" % n)
    subprocess.run(["espeak-ng", "-v", voice, "-s", "150", "-w", path, text], check=True)
    with wave.open(path) as w:
        rate = w.getframerate()
        data = np.frombuffer(w.readframes(w.getnframes()), dtype="<i2").astype(np.float64)
    return data, rate


def resample(x, rate_in, rate_out):
    n_out = int(round(len(x) * rate_out / rate_in))
    spectrum = np.fft.rfft(x)
    keep = min(len(spectrum), n_out // 2 + 1)
    out = np.zeros(n_out // 2 + 1, dtype=complex)
    out[:keep] = spectrum[:keep]
    return np.fft.irfft(out, n_out) * (n_out / len(x))


def lpc(frame, order):
    w = frame * np.hamming(len(frame))
    r = np.array([np.dot(w[: len(w) - k], w[k:]) for k in range(order + 1)])
    if r[0] <= 0:
        return None
    r[0] *= 1.0 + 1e-5
    r[1:] *= np.exp(-0.5 * (2 * np.pi * 60.0 / 16000.0 * np.arange(1, order + 1)) ** 2)
    a = np.zeros(order + 1)
    a[0] = 1.0
    err = r[0]
    for i in range(1, order + 1):
        k = -(r[i] + np.dot(a[1:i], r[i - 1:0:-1])) / err
        a[1:i] = a[1:i] + k * a[i - 1:0:-1]
        a[i] = k
        err *= 1.0 - k * k
        if err <= 0:
            return None
    return a * 0.995 ** np.arange(order + 1)


def lpc_to_nlsf(a):
    order = len(a) - 1
    ext = np.concatenate([a, [0.0]])
    p = ext + ext[::-1]
    q = ext - ext[::-1]
    angles = []
    for poly in (p, q):
        roots = np.roots(poly)
        ang = np.angle(roots)
        ang = ang[(ang > 1e-6) & (ang < np.pi - 1e-6)]
        angles.extend(ang.tolist())
    angles = np.sort(np.array(angles))
    if len(angles) != order:
        return None
    return np.clip(np.round(angles / np.pi * 32768.0), 1, 32767)


def pitch(frame, rate_khz, history):
    """Normalised autocorrelation pitch: (lag, strength) over 2..18 ms."""
    x = np.concatenate([history, frame])
    n = len(frame)
    seg = x[-n:]
    best, best_lag = 0.0, 0
    e0 = np.dot(seg, seg)
    for lag in range(2 * rate_khz, 18 * rate_khz + 1):
        if lag > len(x) - n:
            break
        ref = x[len(x) - n - lag: len(x) - lag]
        e1 = np.dot(ref, ref)
        if e0 <= 0 or e1 <= 0:
            continue
        c = np.dot(seg, ref) / np.sqrt(e0 * e1)
        if c > best * 1.02:
            best, best_lag = c, lag
    return best_lag, best


def analyse(utterances):
    """NLSF vectors per (order, signal type) and lag histograms per rate."""
    vectors = {(10, 0): [], (10, 1): [], (16, 0): [], (16, 1): []}
    lags = {r: [] for r in RATES_KHZ}
    for x, rate in utterances:
        for khz in RATES_KHZ:
            y = resample(x, rate, khz * 1000)
            order = 10 if khz == 8 else 16
            n = 20 * khz
            peak = np.max(np.abs(y)) + 1e-9
            for start in range(36 * khz, len(y) - n, n):
                frame = y[start: start + n]
                if np.sqrt(np.mean(frame ** 2)) < 0.02 * peak:
                    continue
                lag, strength = pitch(frame, khz, y[start - 36 * khz: start])
                voiced = strength > 0.6
                if voiced:
                    lags[khz].append(lag - 2 * khz)
                a = lpc(y[start - 5 * khz: start + n], order)
                if a is None:
                    continue
                nlsf = lpc_to_nlsf(a)
                if nlsf is not None:
                    vectors[(order, 0 if voiced else 1)].append(nlsf)
    return {k: np.array(v) for k, v in vectors.items()}, lags


def kmeans(data, k, fixed=None, iterations=40):
    centres = data[RNG.choice(len(data), k, replace=len(data) < k)].copy()
    if fixed is not None:
        centres[0] = fixed
    for _ in range(iterations):
        d = ((data[:, None, :] - centres[None, :, :]) ** 2).sum(axis=2)
        idx = d.argmin(axis=1)
        for c in range(k):
            if c == 0 and fixed is not None:
                continue
            members = data[idx == c]
            if len(members):
                centres[c] = members.mean(axis=0)
            else:  # an empty cell takes the worst-served point
                centres[c] = data[d.min(axis=1).argmax()]
    d = ((data[:, None, :] - centres[None, :, :]) ** 2).sum(axis=2)
    return centres, d.argmin(axis=1)


def build_cdf(n_symbols, weights, head, tail):
    """CDF of n_symbols with fixed head entries (from index 0) and tail entries (ending 65535)."""
    cdf = [0] * (n_symbols + 1)
    cdf[: len(head)] = head
    cdf[n_symbols + 1 - len(tail):] = tail
    first = len(head) - 1
    last = n_symbols - len(tail)  # symbols first..last have a free end
    lo, hi = cdf[first], cdf[last + 1]
    w = np.asarray(weights[first: last + 1], dtype=np.float64)
    count = last - first + 1
    spare = hi - lo - CDF_FLOOR * count
    assert spare >= 0
    share = w / w.sum() if w.sum() > 0 else np.full(count, 1.0 / count)
    acc = 0.0
    for i in range(count - 1):
        acc += share[i]
        cdf[first + 1 + i] = lo + CDF_FLOOR * (i + 1) + int(round(acc * spare))
    return cdf


def rates_q5(cdf):
    return [int(round(-32.0 * np.log2(max(cdf[i + 1] - cdf[i], 1) / 65536.0))) for i in range(len(cdf) - 1)]


def train_codebook(data, order, sizes, first, head):
    stages, residual = [], data.copy()
    for s, k in enumerate(sizes):
        fixed = np.array(first, dtype=np.float64) if s == 0 else None
        centres, idx = kmeans(residual, k, fixed)
        if s == 0:
            centres = np.clip(np.round(centres), 0, 32767)
            centres.sort(axis=1)  # already ordered as means of ordered vectors; rounding keeps that
        else:
            centres = np.round(centres)
        counts = np.bincount(idx, minlength=k).astype(np.float64) + 0.5
        cdf = build_cdf(k, counts, head if s == 0 else [0], [65535])
        stages.append((centres.astype(int), cdf))
        residual = residual - centres[idx]
    err = np.sqrt(np.mean(residual ** 2))
    print("  order %d, %d vectors: rms error %.1f (Q15)" % (order, len(data), err), file=sys.stderr)
    return stages


def lag_cdf(hist_indices, khz):
    n = 16 * khz + 1
    h = np.bincount(np.asarray(hist_indices, dtype=int), minlength=n)[:n].astype(np.float64)
    sigma = 1.5 * khz / 8.0
    k = np.arange(-int(4 * sigma) - 1, int(4 * sigma) + 2)
    kernel = np.exp(-0.5 * (k / sigma) ** 2)
    smooth = np.convolve(h, kernel / kernel.sum(), mode="same") + 0.2
    head, tail = LAG_CDFS[khz]
    return build_cdf(n, smooth, head, tail)


def fir144():
    """Windowed-sinc interpolator fitted to the fixed rows, which are then kept exactly."""
    def design(fc, beta, gain):
        rows = []
        for t in range(144):
            d = (t + 0.5) / 144.0
            x = np.arange(6) - 2 - d
            window = np.i0(beta * np.sqrt(np.clip(1.0 - (x / 3.0) ** 2, 0.0, 1.0))) / np.i0(beta)
            taps = gain * fc * np.sinc(fc * x) * window
            rows.append(taps)
        return np.array(rows)

    def error(params):
        rows = design(*params)
        e = 0.0
        for t, fixed in FIR_FIXED_ROWS.items():
            e += np.sum((rows[t][:3] - np.array(fixed)) ** 2)
        return e

    best, best_e = None, None
    for fc in np.linspace(0.80, 1.0, 41):
        for beta in np.linspace(0.0, 8.0, 33):
            rows = design(fc, beta, 1.0)
            # best gain in closed form
            num = den = 0.0
            for t, fixed in FIR_FIXED_ROWS.items():
                num += np.dot(rows[t][:3], fixed)
                den += np.dot(rows[t][:3], rows[t][:3])
            gain = num / den
            e = error((fc, beta, gain))
            if best_e is None or e < best_e:
                best, best_e = (fc, beta, gain), e
    rows = np.round(design(*best)).astype(int)
    out = [tuple(int(v) for v in rows[t][:3]) for t in range(144)]
    for t, fixed in FIR_FIXED_ROWS.items():
        out[t] = fixed
    print("  interpolator: fc %.3f beta %.2f gain %.0f, rms misfit on fixed rows %.1f"
          % (best[0], best[1], best[2], np.sqrt(best_e / (3 * len(FIR_FIXED_ROWS)))), file=sys.stderr)
    return out


def c_list(values, per_line=12, indent="    "):
    vals = [str(int(v)) for v in values]
    lines = [indent + ", ".join(vals[i: i + per_line]) + "," for i in range(0, len(vals), per_line)]
    return "\n".join(lines)


def write_cpp(path, books, lags, fir):
    out = []
    out.append("// Generated by tools/silkTrainTables.py; do not edit. The values are frozen: the tests hold")
    out.append("// their digest, and any change makes earlier streams undecodable.")
    out.append('#include "codecs/silk/silkTables.h"')
    out.append("")
    out.append("namespace vq {")
    out.append("namespace {")
    for (name, order, sizes, _first, _head, _t), stages in zip(CODEBOOKS, books):
        for s, (vectors, cdf) in enumerate(stages):
            out.append("const int16_t %sVectors%d[%d] = {" % (name, s, len(vectors) * order))
            out.append(c_list(vectors.flatten(), order))
            out.append("};")
            out.append("const int16_t %sRates%d[%d] = {" % (name, s, len(vectors)))
            out.append(c_list(rates_q5(cdf), 16))
            out.append("};")
        all_cdf = [v for _vec, cdf in stages for v in cdf]
        out.append("const uint16_t %sCdf[%d] = {" % (name, len(all_cdf)))
        out.append(c_list(all_cdf, 12))
        out.append("};")
    out.append("}  // namespace")
    out.append("")
    for (name, order, sizes, _first, _head, _t), stages in zip(CODEBOOKS, books):
        out.append("const nlsfStage %sStages[%d] = {" % (name, len(sizes)))
        for s, k in enumerate(sizes):
            out.append("    {%d, %sVectors%d, %sRates%d}," % (k, name, s, name, s))
        out.append("};")
        offsets, pos = [], 0
        for k in sizes:
            offsets.append(pos)
            pos += k + 1
        out.append("const uint16_t* const %sStageCdfs[%d] = {" % (name, len(sizes)))
        out.append("    " + ", ".join("%sCdf + %d" % (name, o) for o in offsets) + ",")
        out.append("};")
    out.append("")
    for khz in RATES_KHZ:
        out.append("const uint16_t lagCdf%d[%d] = {" % (khz, len(lags[khz])))
        out.append(c_list(lags[khz], 12))
        out.append("};")
    out.append("")
    out.append("const int16_t fractionalFir144[144][3] = {")
    for row in fir:
        out.append("    {%d, %d, %d}," % row)
    out.append("};")
    out.append("")
    out.append("}  // namespace vq")
    with open(path, "w") as f:
        f.write("\n".join(out) + "\n")


def main():
    target = sys.argv[1] if len(sys.argv) > 1 else os.path.join(
        os.path.dirname(os.path.abspath(__file__)), "..", "codecs", "silk", "silkTrainedTables.cpp")
    with tempfile.TemporaryDirectory() as folder:
        utterances = []
        for voice, texts in VOICES:
            for text in texts:
                utterances.append(speak(voice, text, folder, len(utterances)))
    print("speech: %d utterances, %.0f s" % (len(utterances), sum(len(x) / r for x, r in utterances)), file=sys.stderr)
    vectors, lags = analyse(utterances)
    books = []
    for name, order, sizes, first, head, signal in CODEBOOKS:
        books.append(train_codebook(vectors[(order, signal)], order, sizes, first, head))
    lag_tables = {khz: lag_cdf(lags[khz], khz) for khz in RATES_KHZ}
    write_cpp(target, books, lag_tables, fir144())
    print("wrote " + target, file=sys.stderr)


if __name__ == "__main__":
    main()

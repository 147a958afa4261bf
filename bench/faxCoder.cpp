// Pages per second of the fax coder on a 200-line text-like A4 page, coded BIT -> MH and MMR and
// decoded MH and MMR -> BIT, beside libtiff's CCITT codecs on the same page in the same run.
// libtiff is timed through a file in the temporary folder (its encoder needs a directory to write).
#include "mediatools/g3Coder.h"

#include <benchmark/benchmark.h>
#include <tiffio.h>

#include <random>
#include <string>
#include <unistd.h>

namespace {

constexpr int kLines = 200;

const std::vector<uint8_t>& page() {
    static const std::vector<uint8_t> bits = [] {
        std::vector<uint8_t> b(216 * kLines, 0);
        std::mt19937 rng(1);
        for (int y = 0; y < kLines; ++y) {
            if (y % 17 > 12) continue;
            int x = int(rng() % 40);
            while (x < 1728) {
                const int black = 1 + int(rng() % 9);
                for (int i = x; i < std::min(1728, x + black); ++i) b[size_t(y) * 216 + size_t(i / 8)] |= uint8_t(0x80 >> (i % 8));
                x += black + 1 + int(rng() % 70);
            }
        }
        return b;
    }();
    return bits;
}

void ours(benchmark::State& state, vq::FaxForm from, vq::FaxForm to) {
    std::vector<uint8_t> input = page();
    if (from != vq::FaxForm::BIT) {
        input.clear();
        vq::convertFaxPage(vq::FaxForm::BIT, page().data(), page().size(), from, input, {});
    }
    std::vector<uint8_t> out;
    for (auto _ : state) {
        out.clear();
        vq::convertFaxPage(from, input.data(), input.size(), to, out, {});
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["pages/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

std::string tempName() {
    char name[] = "/tmp/faxbenchXXXXXX";
    const int fd = mkstemp(name);
    if (fd >= 0) close(fd);
    return name;
}

TIFF* openFax(const std::string& path, uint16_t compression, const char* mode) {
    TIFF* t = TIFFOpen(path.c_str(), mode);
    if (mode[0] == 'w') {
        TIFFSetField(t, TIFFTAG_IMAGEWIDTH, 1728u);
        TIFFSetField(t, TIFFTAG_IMAGELENGTH, uint32_t(kLines));
        TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 1);
        TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 1);
        TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE);
        TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, uint32_t(kLines));
        TIFFSetField(t, TIFFTAG_COMPRESSION, compression);
    }
    return t;
}

void libtiffEncode(benchmark::State& state, uint16_t compression) {
    const std::string path = tempName();
    std::vector<uint8_t> bits = page();
    for (auto _ : state) {
        TIFF* t = openFax(path, compression, "w");
        TIFFWriteEncodedStrip(t, 0, bits.data(), tmsize_t(bits.size()));
        TIFFClose(t);
    }
    unlink(path.c_str());
    state.counters["pages/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

void libtiffDecode(benchmark::State& state, uint16_t compression) {
    const std::string path = tempName();
    std::vector<uint8_t> bits = page();
    TIFF* t = openFax(path, compression, "w");
    TIFFWriteEncodedStrip(t, 0, bits.data(), tmsize_t(bits.size()));
    TIFFClose(t);
    t = TIFFOpen(path.c_str(), "r");
    for (auto _ : state) {
        TIFFReadEncodedStrip(t, 0, bits.data(), tmsize_t(bits.size()));
        benchmark::DoNotOptimize(bits.data());
    }
    TIFFClose(t);
    unlink(path.c_str());
    state.counters["pages/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

BENCHMARK_CAPTURE(ours, EncodeMH, vq::FaxForm::BIT, vq::FaxForm::MH);
BENCHMARK_CAPTURE(libtiffEncode, EncodeG3_1D, uint16_t(COMPRESSION_CCITTFAX3));
BENCHMARK_CAPTURE(ours, EncodeMMR, vq::FaxForm::BIT, vq::FaxForm::MMR);
BENCHMARK_CAPTURE(libtiffEncode, EncodeG4, uint16_t(COMPRESSION_CCITTFAX4));
BENCHMARK_CAPTURE(ours, DecodeMH, vq::FaxForm::MH, vq::FaxForm::BIT);
BENCHMARK_CAPTURE(libtiffDecode, DecodeG3_1D, uint16_t(COMPRESSION_CCITTFAX3));
BENCHMARK_CAPTURE(ours, DecodeMMR, vq::FaxForm::MMR, vq::FaxForm::BIT);
BENCHMARK_CAPTURE(libtiffDecode, DecodeG4, uint16_t(COMPRESSION_CCITTFAX4));

}  // namespace

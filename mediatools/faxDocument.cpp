#include "mediatools/faxDocument.h"

#include "framework/util/drawing.h"
#include "mediatools/faxLines.h"

#include <cerrno>
#include <chrono>
#include <fstream>
#include <set>
#include <mutex>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <iterator>
#include <unistd.h>

namespace vq {
namespace {

const char* const kCodingNames[] = {"MH", "MR", "MMR", "BIT"};

void put16(std::vector<uint8_t>& b, uint16_t v) {
    b.push_back(uint8_t(v));
    b.push_back(uint8_t(v >> 8));
}
void put32(std::vector<uint8_t>& b, uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(uint8_t(v >> (8 * i)));
}

enum : uint16_t { kShort = 3, kLong = 4, kRational = 5 };

void entry(std::vector<uint8_t>& b, uint16_t tag, uint16_t type, uint32_t count, uint32_t value) {
    put16(b, tag);
    put16(b, type);
    put32(b, count);
    put32(b, value);
}

}  // namespace

int faxWidthOfCode(int widthCode) {
    return widthCode == 1 ? kFaxWidthA3 : widthCode == 2 ? kFaxWidthB4 : kFaxWidthA4;
}

long recodeFaxPage(const uint8_t* data, size_t length, int inCoding, std::vector<uint8_t>& out, int outCoding,
                   int widthCode) {
    FaxForm in{}, to{};
    if (inCoding < 0 || inCoding > 3 || outCoding < 0 || outCoding > 3) return 0;
    parseFaxForm(kCodingNames[inCoding], in);
    parseFaxForm(kCodingNames[outCoding], to);
    FaxCodingOptions o;
    o.width = faxWidthOfCode(widthCode);
    out.clear();
    return convertFaxPage(in, data, length, to, out, o).lines;
}

int drawFaxPageHeader(const std::string& text, std::vector<uint8_t>& out, int widthCode, int coding, time_t when) {
    constexpr int kBandLines = 40;
    const int width = faxWidthOfCode(widthCode);
    char stamp[96] = {};
    struct tm local {};
    localtime_r(&when, &local);
    std::strftime(stamp, sizeof stamp, "%x %I:%M:%S %p", &local);
    const std::string line = text + "          " + stamp;

    deviceContext canvas(width, kBandLines - 1);
    // Variable pitch, Swiss family; the default face stands for the named one.
    selectFont(canvas, createFont(32, 0, 0, 0, 100, false, false, false, 0, 0, 0, 0, 0x22, ""));
    canvas.backgroundMode = BACKGROUND_TRANSPARENT;
    drawText(&canvas, 8, 2, line.c_str(), int(line.size()));

    const size_t stride = size_t(width / 8);
    std::vector<uint8_t> bits(stride * kBandLines, 0);
    for (int y = 0; y < kBandLines - 1; ++y)
        for (int x = 0; x < width; ++x) {
            const uint8_t* p = canvas.pixel(x, y);
            if (int(p[0]) + p[1] + p[2] < 384) bits[size_t(y) * stride + size_t(x / 8)] |= uint8_t(0x80 >> (x % 8));
        }
    std::fill(bits.end() - long(stride), bits.end(), uint8_t(0xFF));
    recodeFaxPage(bits.data(), bits.size(), 3, out, coding, widthCode);
    if (coding == 0 && out.size() >= 12) out.resize(out.size() - 12);
    return kBandLines;
}

bool tiffToPdf(const std::string& tiffPath, const std::string& pdfPath, FaxProgress progress, void* user) {
    static std::mutex oneAtATime;
    std::lock_guard<std::mutex> hold(oneAtATime);
    std::vector<std::string> args = {"tiff2pdf", "-o", pdfPath, tiffPath};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawnp(&pid, "tiff2pdf", nullptr, nullptr, argv.data(), environ) != 0) return false;
    int status = -1;
    bool done = false;
    std::mutex m;
    std::thread waiter([&] {
        int st = 0;
        while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
        }
        std::lock_guard<std::mutex> g(m);
        status = st;
        done = true;
    });
    int percent = 0;
    while (true) {
        {
            std::lock_guard<std::mutex> g(m);
            if (done) break;
        }
        if (progress) progress(percent, user);
        percent = percent < 95 ? percent + 5 : 95;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    waiter.join();
    const bool ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (progress) progress(100, user);
    if (ok) unlink(tiffPath.c_str());
    return ok;
}

FaxDocument::~FaxDocument() {
    if (file_) {
        std::fclose(file_);
        if (writing_) unlink(tempPath_.c_str());
    }
}

bool FaxDocument::writeBytes(const void* p, size_t n) {
    if (std::fwrite(p, 1, n, file_) != n) return false;
    offset_ += uint32_t(n);
    return true;
}

bool FaxDocument::OpenForWrite(const std::string& path) {
    if (file_) return false;
    std::string p = path;
    const size_t slash = p.find_last_of('/');
    const size_t dot = p.find_last_of('.');
    if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) p.erase(dot);
    p += ".tif";
    // A temporary name beside the document, made exclusively; the document is replaced at Close.
    std::string temp = p + ".XXXXXX";
    std::vector<char> name(temp.begin(), temp.end());
    name.push_back('\0');
    const int fd = mkstemp(name.data());
    if (fd < 0) return false;
    file_ = fdopen(fd, "wb");
    if (!file_) {
        close(fd);
        unlink(name.data());
        return false;
    }
    path_ = p;
    tempPath_ = name.data();
    writing_ = true;
    offset_ = 0;
    pages_ = 0;
    const uint8_t head[4] = {0x49, 0x49, 42, 0};
    return writeBytes(head, 4);
}

bool FaxDocument::WritePage(const uint8_t* data, size_t length, int coding, int widthCode, bool storeAsMh,
                            bool fine) {
    if (!file_ || !writing_ || length == 0 || coding < 0 || coding > 2) return false;
    std::vector<uint8_t> page(data, data + length);
    if (coding == 0) page = stripFillBytes(data, length);
    std::vector<uint8_t> mh;
    const long lines = recodeFaxPage(page.data(), page.size(), coding, mh, 0, widthCode);
    if (storeAsMh && coding != 0) {
        page = mh;
        coding = 0;
    }
    if (page.empty() || page.size() > kMaxFileSize) return false;
    if (page.size() % 2) page.push_back(0);
    const uint32_t dataOffset = offset_ + 4;
    const uint32_t len = uint32_t(page.size());
    std::vector<uint8_t> b;
    put32(b, offset_ + len + 20);
    b.insert(b.end(), page.begin(), page.end());
    put32(b, 204);
    put32(b, 1);
    put32(b, fine ? 196 : 98);
    put32(b, 1);
    const uint32_t xres = dataOffset + len, yres = xres + 8;
    put16(b, 16);
    entry(b, 254, kLong, 1, 2);
    entry(b, 256, kLong, 1, uint32_t(faxWidthOfCode(widthCode)));
    entry(b, 257, kLong, 1, uint32_t(lines));
    entry(b, 258, kShort, 1, 1);
    entry(b, 259, kShort, 1, coding == 2 ? 4 : 3);
    entry(b, 262, kShort, 1, 0);
    entry(b, 266, kShort, 1, 1);
    entry(b, 273, kLong, 1, dataOffset);
    entry(b, 277, kShort, 1, 1);
    entry(b, 278, kLong, 1, uint32_t(lines));
    entry(b, 279, kLong, 1, len);
    entry(b, 282, kRational, 1, xres);
    entry(b, 283, kRational, 1, yres);
    if (coding == 2) entry(b, 293, kLong, 1, 0);
    else entry(b, 292, kLong, 1, coding == 1 ? 5 : 4);
    entry(b, 296, kShort, 1, 2);
    entry(b, 297, kShort, 2, uint32_t(pages_) | (2u << 16));
    if (!writeBytes(b.data(), b.size())) return false;
    ++pages_;
    return true;
}

bool FaxDocument::Close() {
    if (!file_) {
        // A document being read is held in memory.
        const bool wasOpen = !contents_.empty();
        contents_.clear();
        nextDirectory_ = 0;
        return wasOpen;
    }
    bool ok = true;
    if (writing_) {
        const uint8_t zero[4] = {0, 0, 0, 0};
        ok = writeBytes(zero, 4);
    }
    ok = std::fclose(file_) == 0 && ok;
    file_ = nullptr;
    if (writing_) {
        writing_ = false;
        if (ok) ok = std::rename(tempPath_.c_str(), path_.c_str()) == 0;
        if (!ok) unlink(tempPath_.c_str());
        if (ok && toPdf_) {
            std::string pdf = path_;
            pdf.replace(pdf.size() - 4, 4, ".pdf");
            ok = tiffToPdf(path_, pdf);
        }
    }
    contents_.clear();
    return ok;
}

bool FaxDocument::OpenForRead(const std::string& path) {
    if (file_ || !contents_.empty()) return false;
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    in.seekg(0, std::ios::end);
    const std::streamoff size = in.tellg();
    if (size < 8 || size_t(size) > kMaxFileSize) return false;
    in.seekg(0);
    std::vector<uint8_t> contents(static_cast<size_t>(size));
    if (!in.read(reinterpret_cast<char*>(contents.data()), size)) return false;
    if (!OpenForReadBytes(std::move(contents))) return false;
    path_ = path;
    return true;
}

namespace {
uint32_t u32c(const std::vector<uint8_t>& c) {
    return uint32_t(c[4] | c[5] << 8 | c[6] << 16 | uint32_t(c[7]) << 24);
}
}  // namespace

bool FaxDocument::OpenForReadBytes(std::vector<uint8_t> contents) {
    if (file_ || !contents_.empty() || contents.size() < 8 || contents.size() > kMaxFileSize) return false;
    error_.clear();
    if (contents[0] != 0x49 || contents[1] != 0x49 || contents[2] != 42 || contents[3] != 0) {
        error_ = "not a little-endian TIFF file";
        return false;
    }
    const uint8_t* f = contents.data();
    auto u32 = [&](size_t at) { return uint32_t(f[at] | f[at + 1] << 8 | f[at + 2] << 16 | uint32_t(f[at + 3]) << 24); };
    // The chain of directories must end: one that leads back to a directory already met would
    // make the document endless. (Only as many as are ever read are followed.)
    std::set<uint32_t> met;
    for (uint32_t at = u32(4); at != 0 && met.size() < size_t(kMaxDirectories);) {
        if (!met.insert(at).second) {
            error_ = "the TIFF directories loop back to the one at byte " + std::to_string(at);
            return false;
        }
        if (size_t(at) + 2 > contents.size()) break;  // read as no page
        const size_t entries = size_t(f[at] | f[at + 1] << 8);
        if (size_t(at) + 2 + entries * 12 + 4 > contents.size()) break;
        at = u32(size_t(at) + 2 + entries * 12);
    }
    contents_ = std::move(contents);
    nextDirectory_ = u32c(contents_);
    directoriesRead_ = 0;
    writing_ = false;
    return true;
}

bool FaxDocument::HasMorePages() const {
    return !contents_.empty() && nextDirectory_ != 0 && directoriesRead_ < kMaxDirectories;
}

size_t FaxDocument::ReadPage(std::vector<uint8_t>& data, int& coding, int& widthCode, long& lines, int& width) {
    data.clear();
    if (!HasMorePages()) return 0;
    const size_t size = contents_.size();
    const uint8_t* f = contents_.data();
    auto u16 = [&](size_t at) { return uint32_t(f[at] | f[at + 1] << 8); };
    auto u32 = [&](size_t at) { return uint32_t(f[at] | f[at + 1] << 8 | f[at + 2] << 16 | uint32_t(f[at + 3]) << 24); };
    const size_t dir = nextDirectory_;
    ++directoriesRead_;
    nextDirectory_ = 0;
    if (dir + 2 > size) return 0;
    const size_t count = u16(dir);
    if (dir + 2 + count * 12 + 4 > size) return 0;
    nextDirectory_ = u32(dir + 2 + count * 12);
    uint32_t w = kFaxWidthA4, h = 0, rows = 0, compression = 1, t4 = 4, t6 = 0, fillOrder = 1;
    uint32_t offsetsCount = 0, offsetsType = 0, offsetsValue = 0, countsCount = 0, countsType = 0, countsValue = 0;
    for (size_t i = 0; i < count; ++i) {
        const size_t e = dir + 2 + i * 12;
        const uint32_t tag = u16(e), type = u16(e + 2), n = u32(e + 4);
        const uint32_t value = type == kShort && n == 1 ? u16(e + 8) : u32(e + 8);
        switch (tag) {
        case 256: w = value; break;
        case 257: h = value; break;
        case 259: compression = value; break;
        case 278: rows = value; break;
        case 266: fillOrder = value; break;
        case 292: t4 = value; break;
        case 293: t6 = value; break;
        case 273: offsetsCount = n; offsetsType = type; offsetsValue = u32(e + 8); break;
        case 279: countsCount = n; countsType = type; countsValue = u32(e + 8); break;
        default: break;
        }
    }
    if (offsetsCount == 0 || offsetsCount != countsCount) return 0;
    // Every strip is at least one byte, so the file cannot hold more strips than bytes.
    if (offsetsCount > size) return 0;
    auto item = [&](uint32_t n, uint32_t type, uint32_t inlineValue, uint32_t i, bool& ok) -> uint32_t {
        const size_t width = type == kShort ? 2 : 4;
        if (type != kShort && type != kLong) {
            ok = false;
            return 0;
        }
        if (n * width <= 4) return width == 2 ? (i == 0 ? inlineValue & 0xFFFF : inlineValue >> 16) : inlineValue;
        const size_t at = size_t(inlineValue) + size_t(i) * width;
        if (at + width > size) {
            ok = false;
            return 0;
        }
        return width == 2 ? u16(at) : u32(at);
    };
    for (uint32_t i = 0; i < offsetsCount; ++i) {
        bool ok = true;
        const uint32_t off = item(offsetsCount, offsetsType, offsetsValue, i, ok);
        const uint32_t len = item(countsCount, countsType, countsValue, i, ok);
        if (!ok || size_t(off) > size || size_t(len) > size - off) {
            data.clear();
            return 0;
        }
        data.insert(data.end(), f + off, f + off + len);
    }
    // T.4 with or without fill bits, one- or two-dimensional; T.6 without options.
    int stored = -1;
    if (compression == 4 && t6 == 0) stored = 2;
    else if (compression == 3 && (t4 & ~5u) == 0) stored = (t4 & 1) ? 1 : 0;
    if (stored < 0 || w == 0 || w > uint32_t(kFaxWidthA3)) {
        data.clear();
        return 0;
    }
    if (fillOrder == 2)
        for (uint8_t& b : data) {
            uint8_t r = 0;
            for (int j = 0; j < 8; ++j) r = uint8_t(r | (((b >> j) & 1) << (7 - j)));
            b = r;
        }
    width = int(w);
    widthCode = w <= uint32_t(kFaxWidthA4) ? 0 : w <= uint32_t(kFaxWidthB4) ? 2 : 1;
    lines = long(rows ? rows : h);
    // Pages are handed on as MH.
    if (stored != 0) {
        std::vector<uint8_t> mh;
        recodeFaxPage(data.data(), data.size(), stored, mh, 0, widthCode);
        data = std::move(mh);
    }
    coding = 0;
    return data.size();
}

}  // namespace vq

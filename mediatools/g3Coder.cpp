#include "mediatools/g3Coder.h"
#include "mediatools/faxLines.h"

#include "core/loggingIf.h"

#include <algorithm>
#include <cctype>
#include <array>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

namespace vq {
namespace {

struct Code {
    uint16_t bits;
    uint8_t len;
};

// T.4 terminating codes, runs 0..63.
constexpr Code kWhiteTerm[64] = {
    {0x35, 8}, {0x07, 6}, {0x07, 4}, {0x08, 4}, {0x0B, 4}, {0x0C, 4}, {0x0E, 4}, {0x0F, 4},
    {0x13, 5}, {0x14, 5}, {0x07, 5}, {0x08, 5}, {0x08, 6}, {0x03, 6}, {0x34, 6}, {0x35, 6},
    {0x2A, 6}, {0x2B, 6}, {0x27, 7}, {0x0C, 7}, {0x08, 7}, {0x17, 7}, {0x03, 7}, {0x04, 7},
    {0x28, 7}, {0x2B, 7}, {0x13, 7}, {0x24, 7}, {0x18, 7}, {0x02, 8}, {0x03, 8}, {0x1A, 8},
    {0x1B, 8}, {0x12, 8}, {0x13, 8}, {0x14, 8}, {0x15, 8}, {0x16, 8}, {0x17, 8}, {0x28, 8},
    {0x29, 8}, {0x2A, 8}, {0x2B, 8}, {0x2C, 8}, {0x2D, 8}, {0x04, 8}, {0x05, 8}, {0x0A, 8},
    {0x0B, 8}, {0x52, 8}, {0x53, 8}, {0x54, 8}, {0x55, 8}, {0x24, 8}, {0x25, 8}, {0x58, 8},
    {0x59, 8}, {0x5A, 8}, {0x5B, 8}, {0x4A, 8}, {0x4B, 8}, {0x32, 8}, {0x33, 8}, {0x34, 8}};
constexpr Code kBlackTerm[64] = {
    {0x37, 10}, {0x02, 3},  {0x03, 2},  {0x02, 2},  {0x03, 3},  {0x03, 4},  {0x02, 4},  {0x03, 5},
    {0x05, 6},  {0x04, 6},  {0x04, 7},  {0x05, 7},  {0x07, 7},  {0x04, 8},  {0x07, 8},  {0x18, 9},
    {0x17, 10}, {0x18, 10}, {0x08, 10}, {0x67, 11}, {0x68, 11}, {0x6C, 11}, {0x37, 11}, {0x28, 11},
    {0x17, 11}, {0x18, 11}, {0xCA, 12}, {0xCB, 12}, {0xCC, 12}, {0xCD, 12}, {0x68, 12}, {0x69, 12},
    {0x6A, 12}, {0x6B, 12}, {0xD2, 12}, {0xD3, 12}, {0xD4, 12}, {0xD5, 12}, {0xD6, 12}, {0xD7, 12},
    {0x6C, 12}, {0x6D, 12}, {0xDA, 12}, {0xDB, 12}, {0x54, 12}, {0x55, 12}, {0x56, 12}, {0x57, 12},
    {0x64, 12}, {0x65, 12}, {0x52, 12}, {0x53, 12}, {0x24, 12}, {0x37, 12}, {0x38, 12}, {0x27, 12},
    {0x28, 12}, {0x58, 12}, {0x59, 12}, {0x2B, 12}, {0x2C, 12}, {0x5A, 12}, {0x66, 12}, {0x67, 12}};
// Make-up codes, runs 64..1728 in steps of 64.
constexpr Code kWhiteMakeup[27] = {
    {0x1B, 5}, {0x12, 5}, {0x17, 6}, {0x37, 7}, {0x36, 8}, {0x37, 8}, {0x64, 8}, {0x65, 8}, {0x68, 8},
    {0x67, 8}, {0xCC, 9}, {0xCD, 9}, {0xD2, 9}, {0xD3, 9}, {0xD4, 9}, {0xD5, 9}, {0xD6, 9}, {0xD7, 9},
    {0xD8, 9}, {0xD9, 9}, {0xDA, 9}, {0xDB, 9}, {0x98, 9}, {0x99, 9}, {0x9A, 9}, {0x18, 6}, {0x9B, 9}};
constexpr Code kBlackMakeup[27] = {
    {0x0F, 10}, {0xC8, 12}, {0xC9, 12}, {0x5B, 12}, {0x33, 12}, {0x34, 12}, {0x35, 12},
    {0x6C, 13}, {0x6D, 13}, {0x4A, 13}, {0x4B, 13}, {0x4C, 13}, {0x4D, 13}, {0x72, 13},
    {0x73, 13}, {0x74, 13}, {0x75, 13}, {0x76, 13}, {0x77, 13}, {0x52, 13}, {0x53, 13},
    {0x54, 13}, {0x55, 13}, {0x5A, 13}, {0x5B, 13}, {0x64, 13}, {0x65, 13}};
// Extended make-up codes shared by both colours, runs 1792..2560.
constexpr Code kExtMakeup[13] = {{0x08, 11}, {0x0C, 11}, {0x0D, 11}, {0x12, 12}, {0x13, 12},
                                 {0x14, 12}, {0x15, 12}, {0x16, 12}, {0x17, 12}, {0x1C, 12},
                                 {0x1D, 12}, {0x1E, 12}, {0x1F, 12}};

constexpr Code kEol{0x001, 12};
constexpr Code kPass{0x1, 4};
constexpr Code kHorizontal{0x1, 3};
// Vertical modes VL3..VR3 (offset a1 - b1 from -3 to 3).
constexpr Code kVertical[7] = {{0x02, 7}, {0x02, 6}, {0x02, 3}, {0x1, 1}, {0x03, 3}, {0x03, 6}, {0x03, 7}};

constexpr int kLookBits = 13;

// One entry of a 13-bit look-up table, in 16 bits so that both colours' tables stay in the first
// level cache: the run (or mode) the code stands for and its length (0: no code starts with these
// bits). Runs of 64 and more are make-up codes.
struct Entry {
    uint16_t packed = 0;
    Entry() = default;
    Entry(int value, int len) : packed(uint16_t(value | len << 12)) {}
    int value() const { return packed & 0x0FFF; }
    unsigned len() const { return packed >> 12; }
    bool makeup() const { return value() >= 64; }
};

struct RunTable {
    std::array<Entry, 1 << kLookBits> e{};
    void add(Code c, int value) {
        const int shift = kLookBits - c.len;
        for (int i = 0; i < (1 << shift); ++i) e[(c.bits << shift) | i] = Entry(value, c.len);
    }
};

struct Tables {
    RunTable white, black;
    std::array<Entry, 1 << 7> mode{};  // value: 0..6 vertical (offset + 3), 7 pass, 8 horizontal
    Tables() {
        for (int i = 0; i < 64; ++i) {
            white.add(kWhiteTerm[i], i);
            black.add(kBlackTerm[i], i);
        }
        for (int i = 0; i < 27; ++i) {
            white.add(kWhiteMakeup[i], 64 * (i + 1));
            black.add(kBlackMakeup[i], 64 * (i + 1));
        }
        for (int i = 0; i < 13; ++i) {
            white.add(kExtMakeup[i], 1792 + 64 * i);
            black.add(kExtMakeup[i], 1792 + 64 * i);
        }
        auto addMode = [&](Code c, int value) {
            const int shift = 7 - c.len;
            for (int i = 0; i < (1 << shift); ++i) mode[(c.bits << shift) | i] = Entry(value, c.len);
        };
        for (int i = 0; i < 7; ++i) addMode(kVertical[i], i);
        addMode(kPass, 7);
        addMode(kHorizontal, 8);
    }
};

const Tables kTables;
inline const Tables& tables() { return kTables; }

uint8_t reverseBits(uint8_t b) {
    b = uint8_t((b & 0xF0) >> 4 | (b & 0x0F) << 4);
    b = uint8_t((b & 0xCC) >> 2 | (b & 0x33) << 2);
    return uint8_t((b & 0xAA) >> 1 | (b & 0x55) << 1);
}

// Reads bits most significant first; never reads past the data (missing bits read as zero and
// `remaining` says how many are real).
class BitIn {
public:
    BitIn(const uint8_t* d, size_t n) : data_(d), bits_(n * 8) {}
    size_t remaining() const { return bits_ - pos_; }
    // Up to 24 bits.
    uint32_t peek(int n) const {
        const size_t byte = pos_ >> 3;
        const size_t bytes = (bits_ >> 3);
        uint64_t window = 0;
        if (byte + 8 <= bytes) {
            std::memcpy(&window, data_ + byte, 8);
            window = __builtin_bswap64(window);
        } else {
            for (size_t i = 0; i < 8; ++i) window = window << 8 | (byte + i < bytes ? data_[byte + i] : 0u);
        }
        return uint32_t((window << (pos_ & 7)) >> (64 - n));
    }
    void skip(size_t n) { pos_ = std::min(bits_, pos_ + n); }
    size_t pos() const { return pos_; }
    void seek(size_t p) { pos_ = std::min(bits_, p); }
    bool bit() {
        const bool b = (data_[pos_ >> 3] >> (7 - (pos_ & 7))) & 1u;
        ++pos_;
        return b;
    }
    // width pixels into p (0 or 1 each); the caller has checked that they are there.
    void pixels(uint8_t* p, int width) {
        int x = 0;
        if ((pos_ & 7) == 0) {
            const uint8_t* d = data_ + (pos_ >> 3);
            for (; x + 8 <= width; x += 8, ++d, p += 8)
                for (int i = 0; i < 8; ++i) p[i] = uint8_t((*d >> (7 - i)) & 1u);
            pos_ += size_t(x);
        }
        for (; x < width; ++x) *p++ = bit();
    }
    // True when only zero bits are left.
    bool onlyZerosLeft() const {
        if (pos_ >= bits_) return true;
        size_t byte = pos_ >> 3;
        if (data_[byte] & (0xFFu >> (pos_ & 7))) return false;
        const size_t bytes = bits_ >> 3;
        for (++byte; byte < bytes; ++byte)
            if (data_[byte]) return false;
        return true;
    }
    // Moves past the zero bits at the cursor; their count.
    size_t skipZeros() {
        size_t zeros = 0;
        while (pos_ < bits_) {
            const int avail = int(std::min<size_t>(24, bits_ - pos_));
            const uint32_t w = peek(24);
            const int lead = w ? __builtin_clz(w) - 8 : 24;
            if (lead < avail) {
                pos_ += size_t(lead);
                return zeros + size_t(lead);
            }
            pos_ += size_t(avail);
            zeros += size_t(avail);
        }
        return zeros;
    }

private:
    const uint8_t* data_;
    size_t bits_;
    size_t pos_ = 0;
};

class BitOut {
public:
    explicit BitOut(std::vector<uint8_t>& out) : out_(out) {}
    void put(uint32_t bits, int len) {
        if (len <= 0) return;
        acc_ = (acc_ << len) | (bits & ((1ull << len) - 1));
        n_ += len;
        while (n_ >= 8) {
            n_ -= 8;
            out_.push_back(uint8_t(acc_ >> n_));
        }
        acc_ &= (1ull << n_) - 1;
    }
    void put(Code c) { put(c.bits, c.len); }
    bool aligned() const { return n_ == 0; }
    // A line of pixels (0 or 1 each), eight to a byte when the output is on a byte boundary.
    void pixels(const uint8_t* p, int width) {
        int x = 0;
        if (n_ == 0) {
            for (; x + 8 <= width; x += 8, p += 8)
                out_.push_back(uint8_t(p[0] << 7 | p[1] << 6 | p[2] << 5 | p[3] << 4 | p[4] << 3 | p[5] << 2 |
                                       p[6] << 1 | p[7]));
        }
        for (; x < width; ++x) put(*p++, 1);
    }
    void ones(int count) {
        while (count-- > 0) put(1, 1);
    }
    // EOL preceded by the zero fill that makes it end on a byte boundary.
    void alignedEol() {
        const int fill = (8 - (n_ + kEol.len) % 8) % 8;
        put(0, fill);
        put(kEol);
    }
    void finish() {
        if (n_ > 0) {
            out_.push_back(uint8_t(acc_ << (8 - n_)));
            acc_ = 0;
            n_ = 0;
        }
    }

private:
    std::vector<uint8_t>& out_;
    uint64_t acc_ = 0;
    int n_ = 0;
};

// A line as pixels, 0 white and 1 black.
using Line = std::vector<uint8_t>;

// The first pixel at or after x that is not of colour c (width when there is none); eight pixels
// at a time while they are all of colour c.
int runEnd(const Line& line, int x, int width, uint8_t c) {
    const uint64_t same = c ? 0x0101010101010101ull : 0;
    const uint8_t* p = line.data();
    while (x + 8 <= width) {
        uint64_t w;
        std::memcpy(&w, p + x, 8);
        if (w != same) break;
        x += 8;
    }
    while (x < width && p[x] == c) ++x;
    return x;
}

// The changing elements of a line: the pixels whose colour differs from the pixel before, the
// first compared with white. Element k turns the line black when k is even.
using Changes = std::vector<int>;

void changesOf(const Line& line, int width, Changes& changes) {
    changes.clear();
    uint8_t colour = 0;
    for (int x = runEnd(line, 0, width, 0); x < width; x = runEnd(line, x, width, colour)) {
        changes.push_back(x);
        colour ^= 1;
    }
}

// The same from a bitmap line (most significant bit first), 64 pixels at a time.
void changesOfBits(const uint8_t* bits, int width, Changes& changes) {
    changes.clear();
    uint64_t colour = 0;  // all ones while the run being walked is black
    int x = 0;
    while (x < width) {
        const int left = width - x;
        uint64_t word = 0;
        const uint8_t* p = bits + (x >> 3);
        const int bytes = std::min(8, (left + (x & 7) + 7) >> 3);
        for (int i = 0; i < bytes; ++i) word |= uint64_t(p[i]) << (56 - 8 * i);
        word <<= (x & 7);
        const int valid = std::min(left, 64 - (x & 7));
        uint64_t differ = word ^ colour;
        if (valid < 64) differ &= ~0ull << (64 - valid);
        if (differ == 0) {
            x += valid;
            continue;
        }
        x += __builtin_clzll(differ);
        changes.push_back(x);
        colour = ~colour;
    }
}

void pixelsOf(const Changes& changes, int width, Line& line) {
    line.assign(size_t(width), 0);
    for (size_t k = 0; k < changes.size(); k += 2) {
        const int end = k + 1 < changes.size() ? changes[k + 1] : width;
        std::fill(line.begin() + changes[k], line.begin() + end, uint8_t(1));
    }
}

// A bitmap line of width pixels (a whole number of bytes) from its changing elements.
void bitsOf(const Changes& changes, int width, uint8_t* bits) {
    std::memset(bits, 0, size_t(width + 7) / 8);
    for (size_t k = 0; k < changes.size(); k += 2) {
        const int from = changes[k];
        const int to = k + 1 < changes.size() ? changes[k + 1] : width;
        if (from >= to) continue;
        const int firstByte = from >> 3, lastByte = (to - 1) >> 3;
        const uint8_t head = uint8_t(0xFF >> (from & 7));
        const uint8_t tail = uint8_t(0xFF << (7 - ((to - 1) & 7)));
        if (firstByte == lastByte) {
            bits[firstByte] |= uint8_t(head & tail);
        } else {
            bits[firstByte] |= head;
            if (lastByte > firstByte + 1) std::memset(bits + firstByte + 1, 0xFF, size_t(lastByte - firstByte - 1));
            bits[lastByte] |= tail;
        }
    }
}

// Adds the changing element at x while decoding: nothing at the line's end; a change at the
// place of the last one takes it back (a run of length zero). False when x lies before it.
inline bool addChange(Changes& changes, int x, int width) {
    if (x >= width) return true;
    if (!changes.empty()) {
        if (x == changes.back()) {
            changes.pop_back();
            return true;
        }
        if (x < changes.back()) return false;
    }
    changes.push_back(x);
    return true;
}

// Walks the changing elements of one line along a coding line whose a0 never moves back.
class ChangeCursor {
public:
    ChangeCursor(const Changes& changes, int width) : c_(changes), width_(width) {}
    // The first changing element right of a0 (a0 -1 stands before the line), as an index.
    size_t after(int a0) {
        while (i_ < c_.size() && c_[i_] <= a0) ++i_;
        return i_;
    }
    // b1: the first changing element right of a0 whose colour is opposite to a0's colour; b2 the
    // next one after it. Element k turns the line black when k is even.
    void reference(int a0, uint8_t colour, int width, int& b1, int& b2) {
        size_t k = after(a0);
        if (at(k) < width && (k % 2 == 0) != (colour == 0)) ++k;
        b1 = at(k);
        b2 = b1 < width ? at(k + 1) : width;
    }
    int at(size_t k) const { return k < c_.size() ? c_[k] : width_; }

private:
    const Changes& c_;
    int width_;
    size_t i_ = 0;
};

void putRun(BitOut& out, int run, bool black) {
    const Code* term = black ? kBlackTerm : kWhiteTerm;
    const Code* makeup = black ? kBlackMakeup : kWhiteMakeup;
    while (run > 2560) {
        out.put(kExtMakeup[12]);
        run -= 2560;
    }
    if (run >= 64) {
        const int m = run / 64;
        out.put(m <= 27 ? makeup[m - 1] : kExtMakeup[m - 28]);
        run -= m * 64;
    }
    out.put(term[run]);
}

void encode1d(BitOut& out, const Changes& changes, int width) {
    int a0 = 0;
    bool black = false;
    for (const int a1 : changes) {
        putRun(out, a1 - a0, black);
        a0 = a1;
        black = !black;
    }
    putRun(out, width - a0, black);
}

void encode2d(BitOut& out, const Changes& curChanges, const Changes& refChanges, int width) {
    ChangeCursor cur(curChanges, width), ref(refChanges, width);
    int a0 = -1;
    uint8_t color = 0;
    while (a0 < width) {
        const size_t k = cur.after(a0);
        const int a1 = cur.at(k);
        int b1 = 0, b2 = 0;
        ref.reference(a0, color, width, b1, b2);
        if (b2 < a1) {
            out.put(kPass);
            a0 = b2;
        } else if (a1 - b1 >= -3 && a1 - b1 <= 3) {
            // Consecutive V0 codes are each a single one bit, so they already form one run.
            const int d = a1 - b1;
            out.put(kVertical[d + 3]);
            a0 = a1;
            color ^= 1;
        } else {
            const int a2 = a1 < width ? cur.at(k + 1) : width;
            const int start = std::max(a0, 0);
            out.put(kHorizontal);
            putRun(out, a1 - start, color != 0);
            putRun(out, a2 - a1, color == 0);
            a0 = a2;
        }
    }
}

// Reads one run of the given colour (make-up codes then a terminating code); -1 on a bad code or
// the end of the data.
int readRun(BitIn& in, bool black) {
    const RunTable& t = black ? tables().black : tables().white;
    int total = 0;
    while (true) {
        const Entry e = t.e[in.peek(kLookBits)];
        if (e.len() == 0 || e.len() > in.remaining()) return -1;
        in.skip(e.len());
        total += e.value();
        if (!e.makeup()) return total;
        if (total > 65535) return -1;
    }
}

// Decodes one T.4 one-dimensional line; false on an error.
bool decode1d(BitIn& in, Changes& line, int width) {
    line.clear();
    int a0 = 0;
    bool black = false;
    while (a0 < width) {
        const int run = readRun(in, black);
        if (run < 0 || run > width - a0) return false;
        a0 += run;
        addChange(line, a0, width);
        black = !black;
    }
    return true;
}

bool decode2d(BitIn& in, Changes& cur, const Changes& refChanges, int width) {
    ChangeCursor ref(refChanges, width);
    cur.clear();
    int a0 = -1;
    uint8_t color = 0;
    while (a0 < width) {
        const Entry m = tables().mode[in.peek(7)];
        if (m.len() == 0 || m.len() > in.remaining()) return false;
        in.skip(m.len());
        int b1 = 0, b2 = 0;
        ref.reference(a0, color, width, b1, b2);
        const int start = std::max(a0, 0);
        if (m.value() == 7) {
            if (b2 >= width) return false;
            a0 = b2;
        } else if (m.value() == 8) {
            const int r1 = readRun(in, color != 0);
            if (r1 < 0 || r1 > width - start) return false;
            const int r2 = readRun(in, color == 0);
            if (r2 < 0 || r2 > width - start - r1) return false;
            if (!addChange(cur, start + r1, width) || !addChange(cur, start + r1 + r2, width)) return false;
            a0 = start + r1 + r2;
            // Horizontal mode leaves the colour unchanged.
        } else {
            const int a1 = b1 + (m.value() - 3);
            if (a1 > width || a1 < start || (a0 >= 0 && a1 <= a0)) return false;
            if (!addChange(cur, a1, width)) return false;
            a0 = a1;
            color ^= 1;
        }
    }
    return a0 == width;
}

struct Decoder {
    FaxForm form;
    int width;
    BitIn in;
    bool endOfPage = false;
    bool twoD = false;  // mode of the next MR line (after its tag bit)

    // Moves past the next EOL (eleven or more zero bits and a one bit); false at the end of the data.
    bool findEol() {
        while (in.remaining() > 0) {
            const size_t zeros = in.skipZeros();
            if (in.remaining() == 0) return false;
            in.skip(1);
            if (zeros >= 11) return true;
        }
        return false;
    }
    // True when an EOL starts at the cursor (fill zeros allowed); consumes it.
    bool eolFollows() {
        const size_t start = in.pos();
        const size_t zeros = in.skipZeros();
        if (zeros >= 11 && in.remaining() > 0) {
            in.skip(1);
            return true;
        }
        in.seek(start);
        return false;
    }

    Decoder(FaxForm f, int w, const uint8_t* d, size_t n) : form(f), width(w), in(d, n) {}

    // Synchronises on the next EOL and reads the tag bit and any EOLs directly following.
    // False when no EOL is left.
    bool sync() {
        if (!findEol()) return false;
        if (form == FaxForm::MR) {
            if (in.remaining() == 0) return false;
            twoD = !in.bit();
        }
        int eols = 1;
        while (eols < 3 && eolFollows()) {
            ++eols;
            if (form == FaxForm::MR && in.remaining() > 0) twoD = !in.bit();
        }
        if (eols >= 3) endOfPage = true;
        return true;
    }

    // After a line: the eleven zero bits of the next EOL must follow (a zero-length run of the
    // next colour may come first); at the end of the data the line stands.
    bool lineEndOk(bool nextBlack) {
        if (in.remaining() == 0 || in.onlyZerosLeft()) return true;
        const RunTable& t = nextBlack ? tables().black : tables().white;
        const Entry e = t.e[in.peek(kLookBits)];
        if (e.len() != 0 && e.value() == 0 && e.len() <= in.remaining()) in.skip(e.len());
        return in.remaining() >= 11 && in.peek(11) == 0;
    }
};

// Colour of the run that would follow the last pixel of the line: black after a white last pixel.
bool nextColourAfter(const Changes& line, int width) {
    return width > 0 ? line.size() % 2 == 0 : true;
}


constexpr size_t kPcxHeader = 128;
constexpr int kPcxBytesPerLine = kFaxWidthA4 / 8;

uint16_t le16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }

std::vector<uint8_t> pcxHeader(uint16_t lastLine) {
    std::vector<uint8_t> h(kPcxHeader, 0);
    h[0] = 10;  // manufacturer
    h[1] = 2;   // version
    h[2] = 1;   // run-length encoding
    h[3] = 1;   // bits per pixel
    h[8] = uint8_t((kFaxWidthA4 - 1) & 0xFF);
    h[9] = uint8_t((kFaxWidthA4 - 1) >> 8);
    h[10] = uint8_t(lastLine & 0xFF);
    h[11] = uint8_t(lastLine >> 8);
    h[65] = 1;  // planes
    h[66] = uint8_t(kPcxBytesPerLine & 0xFF);
    h[67] = uint8_t(kPcxBytesPerLine >> 8);
    return h;
}

// One line as 216 run-length coded bytes, white as one bits.
void pcxEncodeLine(const Line& line, std::vector<uint8_t>& out) {
    uint8_t bytes[kPcxBytesPerLine];
    for (int i = 0; i < kPcxBytesPerLine; ++i) {
        uint8_t b = 0;
        for (int j = 0; j < 8; ++j) b = uint8_t(b << 1 | (line[size_t(i * 8 + j)] ? 0 : 1));
        bytes[i] = b;
    }
    for (int i = 0; i < kPcxBytesPerLine;) {
        int count = 1;
        while (i + count < kPcxBytesPerLine && count < 63 && bytes[i + count] == bytes[i]) ++count;
        if (count > 1 || bytes[i] >= 192) out.push_back(uint8_t(192 + count));
        out.push_back(bytes[i]);
        i += count;
    }
}

// Reads the lines of a one-bit PCX image against the bytes present.
class PcxReader {
public:
    enum class Status { Line, Error, End };
    PcxReader(const uint8_t* d, size_t n, std::vector<std::string>& messages)
        : data_(d), size_(n), messages_(messages) {}

    Status next(Line& line) {
        if (!started_) {
            started_ = true;
            if (!readHeader()) return Status::Error;
        }
        if (!valid_ || row_ >= lines_) return Status::End;
        std::fill(line.begin(), line.end(), uint8_t(0));
        const int row = row_++;
        if (row < top_) return Status::Line;
        int x = left_;
        int bytes = 0;
        while (bytes < bytesPerLine_) {
            if (pos_ >= size_) return incomplete();
            uint8_t b = data_[pos_++];
            int count = 1;
            if (b >= 192) {
                count = b & 63;
                if (pos_ >= size_) return incomplete();
                b = data_[pos_++];
            }
            if (count > bytesPerLine_ - bytes) {
                if (!tooLongReported_) messages_.emplace_back("Encoded data line too long.\n");
                tooLongReported_ = true;
                count = bytesPerLine_ - bytes;
            }
            for (int c = 0; c < count; ++c, ++bytes)
                for (int j = 0; j < 8; ++j, ++x) line[size_t(x)] = ((b >> (7 - j)) & 1) ? 0 : 1;
        }
        return Status::Line;
    }
    bool endedEarly() const { return valid_ && row_ < lines_; }

private:
    Status incomplete() {
        messages_.emplace_back("Data line incomplete at end of file.\n");
        valid_ = true;
        return Status::Error;
    }
    bool readHeader() {
        if (size_ < kPcxHeader) {
            messages_.emplace_back("Error in corner position width values.\n");
            return false;
        }
        const int left = le16(data_ + 4), top = le16(data_ + 6), right = le16(data_ + 8), bottom = le16(data_ + 10);
        const int bpl = le16(data_ + 66);
        if (right >= kFaxWidthA4 || right < left || right - left + 1 != bpl * 8) {
            messages_.emplace_back("Error in corner position width values.\n");
            return false;
        }
        if (bottom == 0xFFFF || bottom < top) {
            messages_.emplace_back("Error in corner position length values.\n");
            return false;
        }
        left_ = left;
        top_ = top;
        bytesPerLine_ = bpl;
        lines_ = bottom - top + 1;
        pos_ = kPcxHeader;
        valid_ = true;
        return true;
    }

    const uint8_t* data_;
    size_t size_;
    std::vector<std::string>& messages_;
    size_t pos_ = 0;
    bool started_ = false, valid_ = false, tooLongReported_ = false;
    int left_ = 0, top_ = 0, bytesPerLine_ = 0, lines_ = 0, row_ = 0;
};

}  // namespace

bool parseFaxForm(const std::string& name, FaxForm& form) {
    static const struct {
        const char* upper;
        const char* lower;
        FaxForm form;
    } forms[] = {{"MH", "mh", FaxForm::MH},
                 {"MR", "mr", FaxForm::MR},
                 {"MMR", "mmr", FaxForm::MMR},
                 {"BIT", "bit", FaxForm::BIT},
                 {"PCX", "pcx", FaxForm::PCX}};
    for (const auto& f : forms)
        if (name == f.upper || name == f.lower) {
            form = f.form;
            return true;
        }
    return false;
}

FaxConversion convertFaxPage(FaxForm inForm, const uint8_t* input, size_t size, FaxForm outForm,
                             std::vector<uint8_t>& output, const FaxCodingOptions& options) {
    FaxConversion result;
    const int width = options.width;
    if (inForm == FaxForm::PCX || outForm == FaxForm::PCX) {
        if (options.lsbFirst) {
            result.messages.emplace_back("When PCX is used, bit order must be MSB.\n");
            return result;
        }
        if (width != kFaxWidthA4) {
            result.messages.emplace_back("When PCX is used, width must be A4.\n");
            return result;
        }
    }
    if (width <= 0 || width > 65535) return result;
    std::vector<uint8_t> reversed;
    if (options.lsbFirst) {
        reversed.reserve(size);
        for (size_t i = 0; i < size; ++i) reversed.push_back(reverseBits(input[i]));
        input = reversed.data();
    }
    const size_t outStart = output.size();
    BitOut out(output);
    Decoder dec(inForm, width, input, size);
    // Lines are kept as their changing elements; pixels are made only for PCX.
    Changes cur, ref;
    Line pixels;
    std::vector<uint8_t> bits;
    const bool wholeBytes = width % 8 == 0;
    const int k = options.fine ? 4 : 2;
    long mrCounter = 0;
    bool first = true;
    PcxReader pcx(input, size, result.messages);
    if (outForm == FaxForm::PCX) {
        const std::vector<uint8_t> h = pcxHeader(0);
        output.insert(output.end(), h.begin(), h.end());
    }

    auto lineError = [&]() {
        cur = ref;
        ++result.errorLines;
        if (result.firstErrorLine == 0) result.firstErrorLine = result.lines + 1;
    };

    while (true) {
        std::swap(cur, ref);
        bool ok = true;
        bool stop = false;
        if (inForm == FaxForm::MH || inForm == FaxForm::MR) {
            if (first && !dec.sync()) break;
            if (dec.endOfPage) break;
            if (dec.in.remaining() == 0 || dec.in.onlyZerosLeft()) break;
            const bool twoD = inForm == FaxForm::MR && dec.twoD;
            ok = twoD ? decode2d(dec.in, cur, ref, width) : decode1d(dec.in, cur, width);
            if (ok) ok = dec.lineEndOk(nextColourAfter(cur, width));
            if (!ok) lineError();
            if (!dec.sync()) stop = true;
        } else if (inForm == FaxForm::MMR) {
            if (dec.in.remaining() == 0 || dec.in.onlyZerosLeft()) break;
            ok = decode2d(dec.in, cur, ref, width);
            if (ok && dec.in.remaining() >= 12 && dec.in.peek(12) == 1) {
                dec.in.skip(12);
                if (dec.in.remaining() >= 12 && dec.in.peek(12) == 1) {
                    dec.in.skip(12);
                    stop = true;
                } else {
                    ok = false;
                }
            }
            if (!ok) {
                lineError();
                stop = true;
            }
        } else if (inForm == FaxForm::BIT) {
            if (dec.in.remaining() == 0) break;
            if (dec.in.remaining() < size_t(width)) {
                lineError();
                dec.in.skip(dec.in.remaining());
                stop = true;
            } else if (wholeBytes && dec.in.pos() % 8 == 0) {
                changesOfBits(input + dec.in.pos() / 8, width, cur);
                dec.in.skip(size_t(width));
            } else {
                pixels.resize(size_t(width));
                dec.in.pixels(pixels.data(), width);
                changesOf(pixels, width, cur);
            }
        } else {
            pixels.assign(size_t(width), 0);
            const PcxReader::Status st = pcx.next(pixels);
            if (st == PcxReader::Status::End) break;
            if (st == PcxReader::Status::Error) {
                lineError();
                stop = true;
            } else {
                changesOf(pixels, width, cur);
            }
        }
        first = false;
        {
            switch (outForm) {
            case FaxForm::MH:
                out.alignedEol();
                encode1d(out, cur, width);
                break;
            case FaxForm::MR:
                out.alignedEol();
                if (mrCounter % k == 0) {
                    out.put(1, 1);
                    encode1d(out, cur, width);
                } else {
                    out.put(0, 1);
                    encode2d(out, cur, ref, width);
                }
                ++mrCounter;
                break;
            case FaxForm::MMR:
                encode2d(out, cur, ref, width);
                break;
            case FaxForm::BIT:
                if (wholeBytes && out.aligned()) {
                    bits.resize(size_t(width / 8));
                    bitsOf(cur, width, bits.data());
                    output.insert(output.end(), bits.begin(), bits.end());
                } else {
                    pixelsOf(cur, width, pixels);
                    out.pixels(pixels.data(), width);
                }
                break;
            case FaxForm::PCX: {
                pixelsOf(cur, width, pixels);
                std::vector<uint8_t> coded;
                pcxEncodeLine(pixels, coded);
                output.insert(output.end(), coded.begin(), coded.end());
                if (!options.fine) output.insert(output.end(), coded.begin(), coded.end());
                break;
            }
            }
            ++result.lines;
        }
        if (stop) break;
    }

    switch (outForm) {
    case FaxForm::MH:
        for (int i = 0; i < 6; ++i) out.alignedEol();
        break;
    case FaxForm::MR:
        for (int i = 0; i < 6; ++i) {
            out.alignedEol();
            out.put(1, 1);
        }
        break;
    case FaxForm::MMR:
        out.put(kEol);
        out.put(kEol);
        break;
    default:
        break;
    }
    out.finish();
    if (inForm == FaxForm::PCX && pcx.endedEarly())
        result.messages.emplace_back("\nError in corner position length values, file at EOF.\n");
    if (outForm == FaxForm::PCX) {
        long last = (options.fine ? result.lines : 2 * result.lines) - 1;
        if (last > 0xFFFF) {
            result.messages.emplace_back("Warning, number of lines too large to store in PCX header.\n");
            last = 0xFFFF;
        }
        const std::vector<uint8_t> h = pcxHeader(uint16_t(std::max(0L, last)));
        std::copy(h.begin(), h.end(), output.begin() + long(outStart));
    }
    if (options.lsbFirst)
        for (size_t i = outStart; i < output.size(); ++i) output[i] = reverseBits(output[i]);
    if (result.errorLines > 0) {
        char text[128];
        std::snprintf(text, sizeof text, "Errors starting on line %ld, %ld error lines total.\n",
                      result.firstErrorLine, result.errorLines);
        result.messages.emplace_back(text);
    }
    return result;
}

const char* const kG3cvtUsage =
    "Usage: g3cvt <i_fmt> <i_file> <o_fmt> <o_file> [options]\n"
    "options: [-w<width>] [-b<b_o>] [-f] [-h]\n"
    "Valid formats are: MH, MR, MMR, PCX, BIT.\n"
    "Valid widths are A4 (default), B4, A3.\n"
    "Valid bit orders are M for MSB (default) and L for LSB.\n"
    "-f specifies fine resolution input (for MR & PCX output only)\n";

G3cvtOutcome g3cvtRun(int argc, const char* const* argv) {
    G3cvtOutcome outcome;
    auto usage = [&]() {
        outcome.showUsage = true;
        outcome.exitStatus = 0;
        outcome.message = kG3cvtUsage;
        return outcome;
    };
    auto fail = [&](std::string message) {
        outcome.exitStatus = 1;
        outcome.message = std::move(message);
        return outcome;
    };
    FaxForm inForm{}, outForm{};
    if (argc < 5 || !argv || !parseFaxForm(argv[1], inForm) || !parseFaxForm(argv[3], outForm)) return usage();
    FaxCodingOptions options;
    bool skipHeader = false;
    for (int i = 5; i < argc; ++i) {
        const std::string a = argv[i];
        if (a.size() < 2 || a[0] != '-') return usage();
        const char letter = char(std::tolower(static_cast<unsigned char>(a[1])));
        const std::string value = a.substr(2);
        if (letter == 'w') {
            if (value == "A4" || value == "a4") options.width = kFaxWidthA4;
            else if (value == "B4" || value == "b4") options.width = kFaxWidthB4;
            else if (value == "A3" || value == "a3") options.width = kFaxWidthA3;
            else return usage();
        } else if (letter == 'b') {
            if (value == "L" || value == "l") options.lsbFirst = true;
            else if (value == "M" || value == "m") options.lsbFirst = false;
            else return usage();
        } else if (letter == 'f' && value.empty()) {
            options.fine = true;
        } else if (letter == 'h' && value.empty()) {
            skipHeader = true;
        } else {
            return usage();
        }
    }
    if (inForm == FaxForm::PCX || outForm == FaxForm::PCX) {
        if (options.lsbFirst) return fail("When PCX is used, bit order must be MSB.\n");
        if (options.width != kFaxWidthA4) return fail("When PCX is used, width must be A4.\n");
    }
    if (inForm == FaxForm::PCX && (outForm == FaxForm::MR || outForm == FaxForm::PCX)) options.fine = true;

    std::ifstream in(argv[2], std::ios::binary);
    if (!in) return fail(std::string("Error opening input file '") + argv[2] + "'\n");
    std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (skipHeader) {
        if (data.size() < 128) return fail("Error reading input file.\n");
        data.erase(data.begin(), data.begin() + 128);
    }
    std::vector<uint8_t> coded;
    const FaxConversion c = convertFaxPage(inForm, data.data(), data.size(), outForm, coded, options);
    std::ofstream out(argv[4], std::ios::binary | std::ios::trunc);
    if (!out) return fail(std::string("Error opening output file '") + argv[4] + "'\n");
    out.write(reinterpret_cast<const char*>(coded.data()), std::streamsize(coded.size()));
    out.close();
    if (!out) return fail("Error writing output file.\n");
    for (const std::string& m : c.messages) outcome.message += m;
    outcome.result = c.lines;
    return outcome;
}

long g3cvt(int argc, const char* const* argv, loggingIf* logger) {
    const G3cvtOutcome o = g3cvtRun(argc, argv);
    if (logger && !o.message.empty())
        logger->log(o.result < 0 ? loggingIf::logError : loggingIf::logNotice, "%s: %s", "g3cvt", o.message.c_str());
    return o.result;
}

std::vector<uint8_t> padFaxLines(const uint8_t* source, size_t length, int bitRate, int scanTimeMs, int width,
                                 int linesWithoutMargin, bool blackMargin) {
    int q = 0;
    if (width > 0 && width <= kFaxWidthA4) q = kFaxWidthA4 - width;
    else if (width > kFaxWidthA4 && width <= kFaxWidthB4) q = kFaxWidthB4 - width;
    else if (width > kFaxWidthB4 && width <= kFaxWidthA3) q = kFaxWidthA3 - width;
    std::vector<uint8_t> margin;  // as bits, 0 or 1 each
    if (q > 0) {
        auto runBits = [&](int run, bool black) {
            const Code* term = black ? kBlackTerm : kWhiteTerm;
            const Code* makeup = black ? kBlackMakeup : kWhiteMakeup;
            auto add = [&](Code c) {
                for (int i = c.len - 1; i >= 0; --i) margin.push_back(uint8_t((c.bits >> i) & 1u));
            };
            if (run >= 64) {
                add(makeup[run / 64 - 1]);
                run %= 64;
            }
            add(term[run]);
        };
        if (blackMargin) {
            runBits(0, false);
            runBits(q, true);
        } else {
            runBits(q - 1, false);
            runBits(1, true);
        }
    }
    const int64_t m = int64_t(bitRate) * scanTimeMs / 8000;

    std::vector<uint8_t> out;
    std::vector<uint8_t> line;  // the current line's bits
    bool overflow = false;
    long eols = 0;
    int zeros = 0;
    auto emit = [&]() {
        const size_t n = (line.size() + 1 + 7) / 8;
        size_t t = n;
        if (m > 0) {
            t = (n / size_t(m) + 1) * size_t(m);
            if (t > kFaxPaddedLineLimit) t = n;
        }
        if (out.size() + t > kFaxPaddedPageLimit) {
            overflow = true;
            return;
        }
        const size_t at = out.size();
        out.resize(at + t, 0);
        for (size_t i = 0; i < line.size(); ++i)
            if (line[i]) out[at + i / 8] |= uint8_t(0x80 >> (i % 8));
        out.back() |= 1;
    };
    for (size_t i = 0; i < length * 8 && !overflow; ++i) {
        const bool bit = (source[i / 8] >> (7 - i % 8)) & 1u;
        if (bit && zeros >= 11) {
            emit();
            line.clear();
            ++eols;
            if (q > 0 && eols > linesWithoutMargin) line = margin;
            zeros = 0;
            continue;
        }
        line.push_back(uint8_t(bit));
        zeros = bit ? 0 : zeros + 1;
    }
    if (overflow) return std::vector<uint8_t>(source, source + length);
    return out;
}

std::vector<uint8_t> stripFillBytes(const uint8_t* source, size_t length) {
    std::vector<uint8_t> out;
    out.reserve(length);
    int zeros = 0;
    for (size_t i = 0; i < length; ++i) {
        const uint8_t b = source[i];
        if (b == 0 && zeros >= 20) continue;
        for (int j = 7; j >= 0; --j) zeros = (b >> j) & 1 ? 0 : zeros + 1;
        out.push_back(b);
    }
    return out;
}

}  // namespace vq

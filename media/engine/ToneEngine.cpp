#include "media/ToneEngine.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace vq {

namespace {

constexpr int detectorRate = 8000;
constexpr int columns[4] = {1209, 1336, 1477, 1633};
constexpr int rows[4] = {697, 770, 852, 941};
// '*' and '#' share the bottom row: each has a code of its own.
constexpr int grid[4][4] = {{1, 2, 3, 11}, {4, 5, 6, 12}, {7, 8, 9, 13}, {15, 10, ToneEngine::codeHash, 14}};

// A power of two: a size that is none is taken down to the next one below it, 2 at the least.
int powerOfTwoBelow(int points) {
    int n = 2;
    while (n <= points / 2) n *= 2;
    return n;
}

} // namespace

ToneEngine::ToneEngine(int points, int debugLevel, BasicObject* list)
    : BasicObject(nullptr, 0, list, debugLevel, "ToneEngine", false),
      eventCodes(queueCapacity), eventTimes(queueCapacity),
      n(powerOfTwoBelow(points)), fft(n) {
    re.assign(size_t(n), 0);
    im.assign(size_t(n), 0);
    magnitude.assign(size_t(n), 0);
    slope.assign(size_t(n), 0);
    buffer.assign(size_t(bufferBlocks) * size_t(n), 0);
    peaks.reserve(2);
}

uint32_t ToneEngine::ReverseBits(uint32_t k) const {
    return fft.reverse(k);
}

void ToneEngine::Transform() {
    fft.forward(re.data(), im.data());
}

double ToneEngine::Magnitude(int k) const {
    const uint32_t r = ReverseBits(uint32_t(k));
    if (r >= uint32_t(n)) return 0;
    return std::sqrt(re[r] * re[r] + im[r] * im[r]);
}

bool ToneEngine::AddSamples(const int16_t* samples, int count) {
    const int room = bufferBlocks * n - buffered;
    if (count > room) count = room;
    if (count < 0) count = 0;
    if (count > 0) std::memcpy(buffer.data() + buffered, samples, size_t(count) * sizeof(int16_t));
    buffered += count;
    clock += uint32_t(count) * 1000u / detectorRate;

    bool transformed = false;
    while (buffered > n) {
        for (int i = 0; i < n; ++i) {
            re[size_t(i)] = double(buffer[size_t(i)]) / n;
            im[size_t(i)] = 0;
        }
        std::memmove(buffer.data(), buffer.data() + n, size_t(buffered - n) * sizeof(int16_t));
        buffered -= n;
        Transform();
        for (int k = 0; k < n / 2; ++k) magnitude[size_t(k)] = Magnitude(k);
        Analyse();
        transformed = true;
    }
    return transformed;
}

void ToneEngine::FindPeaks() {
    double sum = 0;
    int counted = 0;
    std::fill(slope.begin(), slope.end(), 0.0);
    for (int k = 1; k < n / 2; ++k) {
        const int f = k * detectorRate / n;
        if (f > 600 && f < 2000) {
            slope[size_t(k)] = std::fabs(magnitude[size_t(k)] - magnitude[size_t(k - 1)]);
            sum += slope[size_t(k)];
            ++counted;
        }
    }
    peaks.clear();
    if (counted == 0) return;
    const double mean = sum / counted;

    // Every bin whose jump stands out; the jumps on the two sides of one spectral peak (at most
    // two bins apart, as when a tone falls between two bins) make one candidate at the peak's
    // largest magnitude, as strong as its largest jump.
    int candidates[maxCandidates];
    double strength[maxCandidates];
    int found = 0;
    int groupFirst = -1, groupLast = -1;
    double groupStrength = 0;
    auto closeGroup = [&]() {
        if (groupFirst < 0 || found >= maxCandidates) return;
        int peak = groupFirst - 1;
        for (int k = groupFirst; k <= groupLast; ++k)
            if (magnitude[size_t(k)] > magnitude[size_t(peak)]) peak = k;
        candidates[found] = peak;
        strength[found] = groupStrength;
        ++found;
    };
    for (int k = 1; k < n / 2; ++k) {
        if (slope[size_t(k)] <= mean * threshold) continue;
        if (groupFirst >= 0 && k - groupLast <= 2) {
            groupLast = k;
            groupStrength = std::max(groupStrength, slope[size_t(k)]);
            continue;
        }
        closeGroup();
        groupFirst = groupLast = k;
        groupStrength = slope[size_t(k)];
    }
    closeGroup();
    int order[maxCandidates];
    for (int i = 0; i < found; ++i) order[i] = i;
    std::stable_sort(order, order + found, [&strength](int a, int b) { return strength[a] > strength[b]; });
    for (int i = 0; i < found && i < 2; ++i) peaks.push_back(candidates[order[i]] * detectorRate / n);
}

int ToneEngine::NearestDTMFFrequency(int f) {
    static constexpr int order[8] = {1209, 1336, 1477, 1633, 697, 770, 852, 941};
    int best = 0, bestDistance = 0;
    for (int candidate : order) {
        const int distance = std::abs(candidate - f);
        if (best == 0 || distance < bestDistance) {
            best = candidate;
            bestDistance = distance;
        }
    }
    return bestDistance <= 49 ? best : 0;
}

int ToneEngine::DTMFCode(int f1, int f2) {
    int column = -1, row = -1;
    for (int c = 0; c < 4 && column < 0; ++c)
        if (columns[c] == f1 || columns[c] == f2) column = c;
    for (int r = 0; r < 4 && row < 0; ++r)
        if (rows[r] == f1 || rows[r] == f2) row = r;
    if (column < 0 || row < 0) return 0;
    return grid[row][column];
}

char ToneEngine::CodeToDigit(int code) {
    static constexpr char digits[16] = {0, '1', '2', '3', '4', '5', '6', '7', '8', '9', '0', 'A', 'B', 'C', 'D', '*'};
    if (code == codeHash) return '#';
    return code >= 1 && code <= 15 ? digits[code] : 0;
}

void ToneEngine::Analyse() {
    FindPeaks();
    int code = codeNone;
    if (peaks.size() == 2)
        code = DTMFCode(NearestDTMFFrequency(peaks[0]), NearestDTMFFrequency(peaks[1]));
    else if (peaks.size() == 1)
        code = std::abs(peaks[0] - 1100) < 50 ? codeCNG : codeNone;
    if (code == lastCode) return;
    lastCode = code;
    if (queued >= queueCapacity) return;
    eventCodes[size_t(queued)] = code;
    eventTimes[size_t(queued)] = int32_t(clock);
    ++queued;
}

bool ToneEngine::PopEvent(int& code, uint32_t& duration) {
    if (queued < 2) return false;
    code = eventCodes[0];
    duration = uint32_t(eventTimes[1]) - uint32_t(eventTimes[0]);
    std::move(eventCodes.begin() + 1, eventCodes.begin() + queued, eventCodes.begin());
    std::move(eventTimes.begin() + 1, eventTimes.begin() + queued, eventTimes.begin());
    --queued;
    return true;
}

bool ToneEngine::Detect(const int16_t* samples, int count, int* dtmf, int* cng, char* digit) {
    bool transformed = false;
    // Input beyond the free room of the buffer goes in pieces of one block, so that the clock,
    // and with it the times of the code changes, moves on between the blocks.
    const int pieceSize = count > bufferBlocks * n - buffered ? n : count;
    do {
        const int piece = std::min(count, pieceSize);
        transformed = AddSamples(samples, piece) || transformed;
        samples += piece;
        count -= piece;
    } while (count > 0);

    int code = 0;
    uint32_t duration = 0;
    if (!transformed || !PopEvent(code, duration)) return false;

    if (code == codeCNG && duration > uint32_t(cngMinDuration)) {
        const int64_t now = frameworkTime();
        const uint32_t sinceLast = uint32_t(now - lastCNGTime);
        const uint32_t lastGap = uint32_t(lastCNGTime - previousCNGTime);
        if (sinceLast > 2 && sinceLast < 5 && lastGap > 2 && lastGap < 5) {
            if (cng) *cng = 1;
            if (dtmf) *dtmf = 0;
            return true;
        }
        previousCNGTime = lastCNGTime;
        lastCNGTime = now;
        return false;
    }
    if (CodeToDigit(code) != 0 && duration > uint32_t(dtmfMinDuration)) {
        if (cng) *cng = 0;
        if (dtmf) *dtmf = 1;
        if (digit) *digit = CodeToDigit(code);
        return true;
    }
    return false;
}

bool ToneEngine::Detect(const int16_t* samples, int count, bool* dtmf, bool* cng, char* digit) {
    int d = 0, c = 0;
    const bool found = Detect(samples, count, &d, &c, digit);
    if (found) {
        if (dtmf) *dtmf = d != 0;
        if (cng) *cng = c != 0;
    }
    return found;
}

} // namespace vq

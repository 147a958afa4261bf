/*
 * Cuts a stream of module text into lines and counted data reports. feed appends what a read
 * returned, and next takes at most one item off the front of the kept text, so a caller repeats
 * next until it answers false and then feeds again. There is no lock inside, so calls on one
 * object must not overlap.
 */
#include "link/radioText.h"

#include <cstdlib>

namespace vq {

namespace {

constexpr const char* lineEnds = "\r\n";
// More than any module sends in one report; keeps the arithmetic small.
constexpr long maxCount = 65535;

} // namespace

radioTextAssembler::radioTextAssembler(std::string dataMarker, int fields, size_t limit)
    : marker(std::move(dataMarker)), fieldsBeforeCount(fields < 0 ? 0 : fields), limit(limit) {}

void radioTextAssembler::feed(const char* bytes, size_t count) {
    // An empty read marks the module as quiet, which lets next give up on a data report that is
    // still short; the next read with bytes takes the mark back.
    quiet = count == 0 || !bytes;
    if (!quiet) pending.append(bytes, count);
}

void radioTextAssembler::clear() {
    pending.clear();
    quiet = false;
}

bool radioTextAssembler::next(radioReport& out) {
    for (;;) {
        // Line ends at the front are dropped, so empty lines are never handed out.
        size_t start = pending.find_first_not_of(lineEnds);
        if (start == std::string::npos) {
            pending.clear();
            return false;
        }
        pending.erase(0, start);

        const size_t end = pending.find_first_of(lineEnds);
        const size_t at = pending.find(marker);
        // A marker behind the first line end belongs to later text: in "OK\r\n+RCV=" the end is at
        // 2 and the marker at 4, so "OK" goes out first.
        if (at == std::string::npos || (end != std::string::npos && end < at)) {
            if (end != std::string::npos) {
                out = radioReport{radioReport::line, pending.substr(0, end), false};
                pending.erase(0, end);
                return true;
            }
            if (pending.size() > limit) {
                pending.clear();
                ++discarded;
            }
            return false;
        }
        if (at > 0) {
            // Text in front of a data report on the same line is a line of its own.
            out = radioReport{radioReport::line, pending.substr(0, at), false};
            pending.erase(0, at);
            return true;
        }

        // A data report: the fields before the count, the count, then the bytes.
        size_t pos = marker.size();
        std::string countText;
        bool complete = true;
        // With one field before the count, "+RCV=7,5,hello,-40,9" is read as address 7 up to the
        // comma at 6, count 5 up to the comma at 8, and bytes from 9 on. The rest, ",-40,9", later
        // comes out as a line.
        for (int field = 0; field <= fieldsBeforeCount; ++field) {
            size_t comma = pending.find(',', pos);
            if (comma == std::string::npos || (end != std::string::npos && end < comma)) {
                complete = false;
                break;
            }
            if (field == fieldsBeforeCount) countText = pending.substr(pos, comma - pos);
            pos = comma + 1;
        }
        if (!complete) {
            if (end != std::string::npos) {
                // Its line ended before the count: not a data report.
                out = radioReport{radioReport::line, pending.substr(0, end), false};
                pending.erase(0, end);
                return true;
            }
            if (pending.size() > limit) {
                pending.clear();
                ++discarded;
            }
            return false;
        }
        // Text without digits gives 0, and a count of 0 yields an empty data report at once.
        long count = std::strtol(countText.c_str(), nullptr, 10);
        if (count < 0) count = 0;
        if (count > maxCount) count = maxCount;
        const size_t present = pending.size() - pos;
        // Only the count decides here, so line ends among the bytes do not cut the report.
        if (present >= size_t(count)) {
            out = radioReport{radioReport::data, pending.substr(pos, size_t(count)), false};
            pending.erase(0, pos + size_t(count));
            return true;
        }
        // With a count of 10 and 4 bytes present, an empty read hands out those 4 marked as
        // clamped. Everything kept goes with them, so the next read starts afresh.
        if (quiet || pending.size() > limit) {
            out = radioReport{radioReport::data, pending.substr(pos), true};
            pending.clear();
            return true;
        }
        return false;
    }
}

} // namespace vq

// Feeds arbitrary text to the script editor's analysis: the scan with the cursor at its start,
// middle and end, and at every cursor position the indentation, the word before the cursor and
// the bracket and block matching of all three tables. Every range found must lie in the text.
#include "scripting/scriptAnalysis.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 2048) return 0;
    // One character per byte; 0xFF and the two bytes after it give any UTF-16 unit.
    std::u16string text;
    for (size_t i = 0; i < size; ++i) {
        if (data[i] == 0xFF && i + 2 < size) {
            text += char16_t(data[i + 1] | (data[i + 2] << 8));
            i += 2;
        } else {
            text += char16_t(data[i]);
        }
    }
    static const std::map<std::string, int> words = {
        {"do", 4}, {"end", 4}, {"function", 4}, {"print", 4}, {"then", 4}, {"udp1", 5}, {"add", 6}};
    const int end = int(text.size());
    for (int cursor : {0, end / 2, end}) {
        const vq::scriptScanResult scan = vq::scanScript(text, cursor, words);
        for (const vq::scriptMarker& m : scan.markers)
            if (m.start < 0 || m.length <= 0 || m.start + m.length > end) __builtin_trap();
    }
    const vq::matchTable* tables[] = {&vq::bracketTable(), &vq::blockTable(), &vq::functionBlockTable()};
    for (int cursor = 0; cursor <= end; ++cursor) {
        if (vq::scriptIndentLevel(text, cursor) > 11) __builtin_trap();
        if (vq::scriptTypedWord(text, cursor).size() > size_t(cursor)) __builtin_trap();
        const std::u16string inserted = cursor > 0 ? text.substr(size_t(cursor - 1), 1) : std::u16string();
        for (int t = 0; t < 3; ++t) {
            std::vector<vq::matchRange> ranges;
            vq::matchScriptPair(t > 0, ranges, text, end, cursor, *tables[t], inserted);
            for (const vq::matchRange& r : ranges)
                if (r.start < 0 || r.end > end || r.start >= r.end) __builtin_trap();
        }
    }
    return 0;
}

#pragma once
// The Watcher and Results views of a run without a display: rows are kept as the views would
// keep them, so the scripts' reads (getWatch, incWatch, decWatch) answer from them.
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace vq {

class hiddenViews {
public:
    struct watchRow {
        std::string value;
        bool plain = true;
        // Over the numeric values of a row written by watch (not watchPlain).
        uint64_t count = 0;
        double minimum = 0, maximum = 0, sum = 0, sumOfSquares = 0;
    };
    struct resultRow {
        std::string text;
        int64_t timeMs = 0;   // wall time when it was added
    };

    void watch(bool plain, const std::string& tab, const std::string& variable, const std::string& value);
    void clearWatch(const std::string& tab, const std::string& variable);
    // The row's value; "" when there is no such row.
    std::string getWatch(const std::string& tab, const std::string& variable);
    // The row's value as an integer plus or minus one, stored as a plain row; the new value.
    std::string incWatch(bool increment, const std::string& tab, const std::string& variable);
    bool findWatch(const std::string& tab, const std::string& variable, watchRow& row);

    // Position -1 appends; another inserts at that index (0 the top, past the end appends).
    void showResults(const std::string& tab, const std::string& text, int32_t position);
    // "none" clears every list.
    void clearResults(const std::string& tab);
    std::vector<resultRow> getResults(const std::string& tab);

private:
    std::mutex m;
    std::map<std::string, std::map<std::string, watchRow>> watchers;
    std::map<std::string, std::vector<resultRow>> results;
};

} // namespace vq

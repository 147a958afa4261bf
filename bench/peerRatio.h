// A figure of ours beside its peer's, both measured in the same run, printed as a ratio with
// its goal when the bench program ends (after Google Benchmark's own table). Of several
// measurements of one side (repetitions) the best counts, as the one least disturbed.
#pragma once

#include <algorithm>
#include <cstdio>
#include <string>
#include <utility>

namespace vqbench {

class peerRatio {
public:
    // higherIsBetter: the figures are rates (ours / peer is the ratio); otherwise times (peer /
    // ours).
    peerRatio(std::string what, std::string peerName, double goal, bool higherIsBetter = true)
        : what_(std::move(what)), peerName_(std::move(peerName)), goal_(goal), higher_(higherIsBetter) {}
    ~peerRatio() {
        if (ours_ <= 0 || peer_ <= 0) return;
        const double ratio = higher_ ? ours_ / peer_ : peer_ / ours_;
        std::printf("ratio %s: %.2fx %s (goal %.2fx: %s)\n", what_.c_str(), ratio, peerName_.c_str(), goal_,
                    ratio >= goal_ ? "reached" : "not reached");
        std::fflush(stdout);
    }
    peerRatio(const peerRatio&) = delete;
    peerRatio& operator=(const peerRatio&) = delete;

    void ours(double figure) { ours_ = best(ours_, figure); }
    void peer(double figure) { peer_ = best(peer_, figure); }

private:
    double best(double kept, double figure) const {
        if (kept <= 0) return figure;
        return higher_ ? std::max(kept, figure) : std::min(kept, figure);
    }

    std::string what_, peerName_;
    double goal_;
    bool higher_;
    double ours_ = 0, peer_ = 0;
};

} // namespace vqbench

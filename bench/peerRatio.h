// A figure of ours beside its peer's, both measured in the same run, printed as a ratio with
// its goal when the bench program ends (after Google Benchmark's own table). Of several
// measurements of one side (repetitions) the best counts, as the one least disturbed. Where the
// machine's load moves both figures between measurements, the two sides are measured in rounds,
// one right after the other, and the ratio printed is the median of the rounds' ratios.
#pragma once

#include <algorithm>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

namespace vqbench {

class peerRatio {
public:
    // higherIsBetter: the figures are rates (ours / peer is the ratio); otherwise times (peer /
    // ours).
    peerRatio(std::string what, std::string peerName, double goal, bool higherIsBetter = true)
        : what_(std::move(what)), peerName_(std::move(peerName)), goal_(goal), higher_(higherIsBetter) {}
    // The goal a figure of ours in `unit` (our figures divided by `scale`) instead of a ratio.
    peerRatio(std::string what, std::string peerName, double goal, std::string unit, double scale,
              bool higherIsBetter = true)
        : peerRatio(std::move(what), std::move(peerName), goal, higherIsBetter) {
        unit_ = std::move(unit);
        scale_ = scale;
    }
    ~peerRatio() {
        if (!rounds_.empty()) {
            printRounds();
            return;
        }
        if (ours_ <= 0 || peer_ <= 0) return;
        const double ratio = higher_ ? ours_ / peer_ : peer_ / ours_;
        if (!unit_.empty()) {
            // The goal is a figure of ours; the peer's stands beside it.
            const double figure = ours_ / scale_;
            std::printf("ratio %s: %.3gx %s (ours %.2f %s, goal %.2f %s: %s)\n", what_.c_str(), ratio,
                        peerName_.c_str(), figure, unit_.c_str(), goal_, unit_.c_str(),
                        (higher_ ? figure >= goal_ : figure <= goal_) ? "reached" : "not reached");
        } else {
            std::printf("ratio %s: %.2fx %s (goal %.2fx: %s)\n", what_.c_str(), ratio, peerName_.c_str(), goal_,
                        ratio >= goal_ ? "reached" : "not reached");
        }
        std::fflush(stdout);
    }

    peerRatio(const peerRatio&) = delete;
    peerRatio& operator=(const peerRatio&) = delete;

    void ours(double figure) { ours_ = best(ours_, figure); }
    void peer(double figure) { peer_ = best(peer_, figure); }
    // One round: a figure of each side, measured one right after the other. Rounds with a
    // figure missing are left out. Once there are rounds, their median ratio is printed.
    void round(double oursFigure, double peerFigure) {
        if (oursFigure <= 0 || peerFigure <= 0) return;
        rounds_.push_back(higher_ ? oursFigure / peerFigure : peerFigure / oursFigure);
    }
    // The median of the rounds' ratios so far (0 without rounds).
    double medianRatio() const { return median(rounds_); }
    static double median(std::vector<double> values) {
        if (values.empty()) return 0;
        std::sort(values.begin(), values.end());
        const size_t n = values.size();
        return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
    }

private:
    void printRounds() const {
        const double ratio = medianRatio();
        const auto [low, high] = std::minmax_element(rounds_.begin(), rounds_.end());
        std::printf("ratio %s: %.2fx %s (median of %zu alternating rounds, %.2f-%.2fx; goal %.2fx: %s)\n",
                    what_.c_str(), ratio, peerName_.c_str(), rounds_.size(), *low, *high, goal_,
                    ratio >= goal_ ? "reached" : "not reached");
        std::fflush(stdout);
    }

    double best(double kept, double figure) const {
        if (kept <= 0) return figure;
        return higher_ ? std::max(kept, figure) : std::min(kept, figure);
    }

    std::string what_, peerName_;
    double goal_;
    bool higher_;
    double ours_ = 0, peer_ = 0;
    std::vector<double> rounds_;
    std::string unit_;
    double scale_ = 1;
};

} // namespace vqbench

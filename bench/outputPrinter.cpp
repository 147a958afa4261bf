// Script output: texts per second that four script threads print through the main window's
// printer into the Output window's queue and log, beside the peer's figure, four threads writing
// the same texts with fwrite to one file.
#include "scripting/luascript.h"
#include "ui/MainWindow.h"
#include "ui/OutputClient.h"
#include "ui/programStart.h"

#include <QApplication>
#include <QDir>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int threads = 4;
constexpr int textsPerThread = 20000;
const std::string text = "scenario 12: call 4711 established after 182 ms, 3 retransmissions";

template <typename Print> void runThreads(Print print) {
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
        workers.emplace_back([&] {
            for (int i = 0; i < textsPerThread; ++i) print(text.data(), text.size());
        });
    for (auto& w : workers) w.join();
}

void BM_printerIntoOutputQueueAndLog(benchmark::State& state) {
    vq::MainWindow* window = vq::MainWindow::instance();
    for (auto _ : state) {
        runThreads([](const char* t, size_t n) { vq::luaOutput(t, n); });
        state.PauseTiming();
        // What the window would show later: drop it, with the signals that ask for it.
        QCoreApplication::removePostedEvents(window->getOutputView());
        window->getOutputView()->discardQueued();
        state.ResumeTiming();
    }
    state.counters["texts/s"] =
        benchmark::Counter(double(threads) * textsPerThread * double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_printerIntoOutputQueueAndLog)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_fwriteToAFile(benchmark::State& state) {
    const std::string path = QDir::homePath().toStdString() + "/fwrite.log";
    FILE* file = std::fopen(path.c_str(), "w");
    for (auto _ : state) {
        runThreads([file](const char* t, size_t n) {
            std::fwrite(t, 1, n, file);
            std::fwrite("\n", 1, 1, file);
            std::fflush(file);
        });
    }
    std::fclose(file);
    state.counters["texts/s"] =
        benchmark::Counter(double(threads) * textsPerThread * double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_fwriteToAFile)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
    QTemporaryDir home;
    qputenv("HOME", home.path().toUtf8());
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    // A window without a built-in agent, as a second instance has.
    auto window = std::make_unique<vq::MainWindow>(0, false, true, true);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    window.reset();
    return 0;
}

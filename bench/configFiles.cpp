// Configuration files of 1,000 boxes (250 stacks of interface, ethernet, ip and udp): loading one
// into a configuration window and saving it again, beside the peer's figure, reading the same
// file line by line into memory and writing those lines back.
#include "controller/client.h"
#include "elements/network/lowLevelIfElement.h"
#include "ui/AgentClient.h"
#include "ui/MainWindow.h"
#include "ui/localMonitor.h"
#include "ui/programStart.h"

#include <QApplication>
#include <QDir>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr int stacks = 250;

std::string block(int id, int parent, const char* type, const std::string& name, const std::string& parameters) {
    return "-!-!-!-!-\n" + std::to_string(id) + ",100,100,0,0,0," + type + " layer," + type + ",80,25," +
           std::to_string(parent) + "," + (parent < 0 ? "1," + std::to_string(id + 1) : "1," + std::to_string(parent)) +
           "\nGroup_Name:STACK\nType:" + type + "\nName=" + name + "\n" + parameters + "-!-!-!-!-\n";
}

std::string configurationText() {
    std::string text;
    for (int s = 0; s < stacks; ++s) {
        const int id = s * 4;
        const std::string n = std::to_string(s);
        text += block(id + 3, id + 2, "udp", "u" + n, "");
        text += block(id + 2, id + 1, "ip", "ip" + n, "DHCP=0\nAddress=10.1." + std::to_string(s) + ".2\n");
        text += block(id + 1, id, "ethernet", "e" + n, "");
        text += block(id, -1, "phy", "if" + n, "");
    }
    return text;
}

struct fixture {
    fixture() {
        window = std::make_unique<vq::MainWindow>(0, false, true, false);
        link = window->getMonitor()->getCoordinator()->addClient("127.0.0.1:1", "bench");
        for (int s = 0; s < stacks; ++s)
            link->getRootElement()->addChildAndRegister(new vq::lowLevelIfElement(link, "if" + std::to_string(s)));
        editor = std::make_unique<vq::AgentClient>(link, window.get());
        path = (QDir::homePath() + "/bench.cfg").toStdString();
        std::ofstream(path, std::ios::binary) << configurationText();
    }
    std::unique_ptr<vq::MainWindow> window;
    vq::client* link = nullptr;
    std::unique_ptr<vq::AgentClient> editor;
    std::string path;
};

fixture* shared = nullptr;

void BM_loadAndSaveInTheWindow(benchmark::State& state) {
    const std::string out = shared->path + ".saved";
    for (auto _ : state) {
        if (!shared->editor->loadCfg(shared->path) || shared->editor->boxes().size() != stacks * 4)
            state.SkipWithError("load failed");
        if (!shared->editor->writeCfg(out)) state.SkipWithError("save failed");
    }
    state.counters["boxes/s"] = benchmark::Counter(double(stacks * 4) * double(state.iterations()),
                                                   benchmark::Counter::kIsRate);
}
BENCHMARK(BM_loadAndSaveInTheWindow)->Iterations(5)->Unit(benchmark::kMillisecond);

// The peer: the same file read line by line and written back line by line.
void BM_readAndWriteLines(benchmark::State& state) {
    const std::string out = shared->path + ".lines";
    for (auto _ : state) {
        std::vector<std::string> lines;
        std::ifstream in(shared->path, std::ios::binary);
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        FILE* f = std::fopen(out.c_str(), "wb");
        for (const std::string& line : lines) {
            std::fwrite(line.data(), 1, line.size(), f);
            std::fputc('\n', f);
        }
        std::fclose(f);
        benchmark::DoNotOptimize(lines.data());
    }
    state.counters["boxes/s"] = benchmark::Counter(double(stacks * 4) * double(state.iterations()),
                                                   benchmark::Counter::kIsRate);
}
BENCHMARK(BM_readAndWriteLines)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
    QTemporaryDir home;
    qputenv("HOME", home.path().toUtf8());
    QDir().mkpath(home.path() + "/run");
    QFile::setPermissions(home.path() + "/run", QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    qputenv("XDG_RUNTIME_DIR", (home.path() + "/run").toUtf8());
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    vq::registerResources();
    QApplication app(argc, argv);
    {
        fixture f;
        shared = &f;
        benchmark::Initialize(&argc, argv);
        benchmark::RunSpecifiedBenchmarks();
        benchmark::Shutdown();
        shared = nullptr;
    }
    return 0;
}

// One paint pass of a configuration canvas with 200 boxes (stacks of four with their labels,
// group handles on alternatives, a selection), beside a plain QPainter pass that fills and
// outlines the same 200 rectangles with the same pen; "x plain" is the ratio of the two.
#include "controller/client.h"
#include "elements/network/lowLevelIfElement.h"
#include "elements/networkElement.h"
#include "ui/AgentClient.h"
#include "ui/MainWindow.h"
#include "ui/dialogHelpers.h"
#include "ui/localMonitor.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QPainter>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <memory>
#include <string>

namespace {

constexpr int boxCount = 200;
constexpr QSize area(1800, 1400);

std::unique_ptr<vq::MainWindow> mainWindow;

// 50 stacks phy - ethernet - ip - udp, in a grid.
struct drawnCanvas {
    vq::client* link = mainWindow->getMonitor()->getCoordinator()->addClient("127.0.0.1:1", "bench");
    std::unique_ptr<vq::AgentClient> window = std::make_unique<vq::AgentClient>(link, mainWindow.get());
    QList<QRect> rects;

    drawnCanvas() {
        const char* keys[] = {"ethernet", "ip", "udp"};
        for (int s = 0; s < boxCount / 4; ++s) {
            const int x = 150 + (s % 10) * 160, y = 40 + (s / 10) * 270;
            auto* phy = new vq::lowLevelIfElement(link, "if" + std::to_string(s));
            link->getRootElement()->addChildAndRegister(phy);
            vq::ShapeItem* below = window->addBox(80, 25, "phy", QPoint(x, y + 75), QColor("lime"), phy);
            below->setGroupName("STACK" + std::to_string(s));
            for (int k = 0; k < 3; ++k) {
                vq::networkElement* e = link->createElement(keys[k], keys[k] + std::to_string(s));
                link->addElement(e);
                link->keepDetached(e);
                vq::ShapeItem* box = window->addBox(80, 25, keys[k], QPoint(x, y + 50 - 25 * k), QColor("wheat"), e);
                window->attachBox(box, below);
                below = box;
            }
        }
        window->updateVisibility();
        window->updateGroupHandles();
        for (int i = 0; i < window->boxes().size(); i += 7) window->boxes()[i]->selected = true;
        for (const vq::ShapeItem* b : window->boxes()) rects << b->rect();
    }
};

void BM_plainPainterPass(benchmark::State& state) {
    drawnCanvas canvas;
    QImage image(area, QImage::Format_ARGB32_Premultiplied);
    QPen pen;
    pen.setWidth(1);
    for (auto _ : state) {
        QPainter p(&image);
        p.setPen(pen);
        p.setRenderHint(QPainter::Antialiasing, true);
        for (const QRect& r : canvas.rects) {
            p.setBrush(QColor("wheat"));
            p.drawRect(r);
        }
        p.end();
        benchmark::DoNotOptimize(image.constBits());
    }
    state.counters["passes/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_plainPainterPass)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_canvasPaintPass(benchmark::State& state) {
    drawnCanvas canvas;
    QImage image(area, QImage::Format_ARGB32_Premultiplied);
    for (auto _ : state) {
        QPainter p(&image);
        canvas.window->paintCanvas(p);
        p.end();
        benchmark::DoNotOptimize(image.constBits());
    }
    state.counters["passes/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_canvasPaintPass)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The ratio needs both figures of this run: the plain pass is measured again here.
void BM_canvasPaintRatio(benchmark::State& state) {
    drawnCanvas canvas;
    QImage image(area, QImage::Format_ARGB32_Premultiplied);
    QPen pen;
    double plain = 0, ours = 0;
    for (auto _ : state) {
        QElapsedTimer t;
        t.start();
        {
            QPainter p(&image);
            p.setPen(pen);
            p.setRenderHint(QPainter::Antialiasing, true);
            for (const QRect& r : canvas.rects) {
                p.setBrush(QColor("wheat"));
                p.drawRect(r);
            }
        }
        plain += double(t.nsecsElapsed());
        t.restart();
        {
            QPainter p(&image);
            canvas.window->paintCanvas(p);
        }
        ours += double(t.nsecsElapsed());
        benchmark::DoNotOptimize(image.constBits());
    }
    state.counters["x plain"] = plain > 0 ? ours / plain : 0;
}
BENCHMARK(BM_canvasPaintRatio)->Unit(benchmark::kMillisecond)->Iterations(200);

} // namespace

int main(int argc, char** argv) {
    QTemporaryDir home;
    qputenv("HOME", home.path().toUtf8());
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    vq::setScreenScaleFactor(1);
    // A window without a built-in agent, as a second instance has.
    mainWindow = std::make_unique<vq::MainWindow>(0, false, true, true);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    mainWindow.reset();
    return 0;
}

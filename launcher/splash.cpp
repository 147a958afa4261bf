/*
 * Draws the splash window and moves its progress marker. A timer advances the tick and asks for a
 * repaint, and the paint handler picks the text for that tick, so both depend on the window
 * thread's event loop running.
 */
#include "launcher/splash.h"

#include <QApplication>
#include <QLinearGradient>
#include <QPainter>
#include <QScreen>

namespace vq {

namespace {
// The marker runs to the right and back without repeating an end, so the cycle closes smoothly.
// The count of 8 must match the modulo in the timer handler; at 100 ms a step one round takes 800
// ms.
const char* const progress[8] = {"+----", "-+---", "--+--", "---+-", "----+", "---+-", "--+--", "-+---"};
constexpr int WIDTH = 360;
constexpr int HEIGHT = 190;
} // namespace

splash::splash()
    : QWidget(nullptr, Qt::SplashScreen | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::Tool)
{
    setWindowTitle("Velotra Quillmar");
    setFixedSize(WIDTH, HEIGHT);
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        const QRect area = screen->geometry();
        // On a 1920 x 1080 screen at 0,0 this gives x = 780 and y = 445.
        move(area.x() + (area.width() - WIDTH) / 2, area.y() + (area.height() - HEIGHT) / 2);
    }
    QObject::connect(&timer, &QTimer::timeout, this, [this] {
        tick = (tick + 1) % 8;
        update();
    });
    timer.start(100);
}

void splash::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    QLinearGradient sky(0, 0, 0, HEIGHT);
    sky.setColorAt(0, QColor(0x1f, 0x4e, 0x8c));
    sky.setColorAt(1, QColor(0xe8, 0xf0, 0xfa));
    p.fillRect(rect(), sky);
    QFont title = p.font();
    title.setPointSize(18);
    title.setBold(true);
    p.setFont(title);
    p.setPen(Qt::white);
    p.drawText(QRect(0, 30, WIDTH, 40), Qt::AlignHCenter | Qt::AlignVCenter, "Velotra Quillmar");
    // Back to the widget's own font before measuring; otherwise the line height would be that of
    // the bold title.
    QFont text = font();
    p.setFont(text);
    p.setPen(Qt::black);
    const int lineHeight = p.fontMetrics().height();
    // Four and a half line heights above the bottom edge, in integers: a height of 16 gives 190 -
    // 72 = 118.
    const int top = HEIGHT - lineHeight * 45 / 10;
    p.drawText(QRect(0, top, WIDTH, lineHeight), Qt::AlignHCenter | Qt::AlignTop, progress[tick]);
    // Repeated with each paint, so the window comes forward again as the marker moves.
    raise();
}

} // namespace vq

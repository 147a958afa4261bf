#pragma once
// The splash window shown while the launcher works (with a display only): 360 x 190, centred,
// on top of the others, a picture with a progress text that moves every 100 ms.
#include <QTimer>
#include <QWidget>

namespace vq {

class splash : public QWidget {
public:
    splash();

protected:
    void paintEvent(QPaintEvent*) override;

private:
    QTimer timer;
    int tick = 0;
};

} // namespace vq

#pragma once
// What the tone generator needs of a media player layer beneath it: while a tone plays the
// player is paused (it makes no media of its own and passes the generator's packets down) and
// afterwards resumed. The player layer implements it beside its protocol base.
namespace vq {

class playerControl {
public:
    virtual ~playerControl() = default;
    virtual void pause() = 0;
    virtual void resume() = 0;
};

} // namespace vq

#pragma once
// The media file reader and converter that every RTP stack owns. This build has no media
// library behind it yet: the engine reports itself not ready, so playing a file is refused and
// nothing is opened.
#include <cstdint>

namespace vq {

class RTPStack;

class ContentEngine {
public:
    ContentEngine(RTPStack* owner, int width, int height, int frameRate)
        : owner(owner), width(width), height(height), frameRate(frameRate)
    {
    }

    // Whether the media libraries are there to open files with.
    bool IsReady() const { return false; }
    bool Activate() { return false; }
    bool IsOpen() const { return false; }
    bool OpenInput(const char*) { return false; }
    // 0 delivered, 2 end of file or no audio, 4 not open.
    int ReadAudio(int16_t*, int) { return 4; }
    int GetRate() const { return 0; }
    void CloseInput() {}
    void UnloadLibraries() {}

private:
    [[maybe_unused]] RTPStack* owner;
    [[maybe_unused]] int width;
    [[maybe_unused]] int height;
    [[maybe_unused]] int frameRate;
};

} // namespace vq

// The RTP stack across threads: stacks join and leave a mixing ring (and are freed) while its
// mixer decodes, mixes and sends; a voice recording is ended while frames are written into it.
// Run under both sanitizers.
#include "media/RTPStack.h"

#include "common/tempFolder.h"
#include "rtpStackTools.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <thread>

namespace vq {
namespace {

using test::feed;

struct ringStack : test::recordingStack {
    explicit ringStack(const char* name) : recordingStack(name, 0, "", 0, 20, 0)
    {
        test::engineMode(*this);
        SetDataCallback(count, &sentCount);
        EXPECT_TRUE(Activate());
    }
    ~ringStack() override { Deactivate(); }
    static void count(void* user, TransportData*) { ++*static_cast<std::atomic<int>*>(user); }
    std::atomic<int> sentCount{0};
};

void playAll(RTPStack& s)
{
    while (s.PlayOut()) {
    }
}

TEST(rtpStackThreads, StacksJoinAndLeaveTheRingWhileTheMixerMixesAndSendsForAll)
{
    ringStack a("a"), b("b");
    a.SetMixer(true);
    a.LinkStack(&b);
    constexpr int blocks = 2000;
    std::atomic<bool> done{false};
    std::thread mixing([&] {
        std::vector<int16_t> input(160, 1000);
        for (int i = 1; i <= blocks; ++i) {
            const auto seq = uint16_t(i);
            feed(a, test::rtpDatagram(seq, uint32_t(seq) * 160, 0, 160, false, 0x11223344, 0x9F));
            playAll(a);
            a.PushAudio(input.data(), 160, 0);
        }
        done = true;
    });
    int joined = 0;
    while (!done) {
        auto c = std::make_unique<ringStack>("c");
        for (uint16_t seq = 1; seq <= 3; ++seq) {
            feed(*c, test::rtpDatagram(seq, uint32_t(seq) * 160, 0, 160, false, 0x55667788, 0x8F));
            playAll(*c);
        }
        // Joined through either stack; left by an unlink or by being freed while in the ring.
        (joined % 2 ? b : a).LinkStack(c.get());
        if (joined % 3 == 0)
            c->UnlinkStack();
        c.reset();
        ++joined;
    }
    mixing.join();
    EXPECT_GT(joined, 0);
    EXPECT_EQ(a.GetLinkedStack(), &b);
    EXPECT_EQ(b.GetLinkedStack(), &a);
    // The mixer played every block it decoded, and both stacks sent every block pushed.
    EXPECT_EQ(a.played.size(), size_t(blocks) * 160);
    EXPECT_EQ(a.sentCount.load(), blocks);
    EXPECT_EQ(b.sentCount.load(), blocks);
}

TEST(rtpStackThreads, VoiceRecordingEndedWhileFramesAreWrittenHoldsWholeFrames)
{
    test::tempDir dir;
    // The WAV copy of each recording goes into the current folder.
    const std::filesystem::path previous = std::filesystem::current_path();
    std::filesystem::current_path(dir.path);
    ringStack s("v");
    s.SetRecordingSilenceTimeout(0);
    s.SetMaxRecordingTime(0);
    std::atomic<bool> done{false};
    std::thread frames([&] {
        std::vector<int16_t> block(160, 1234);
        while (!done)
            s.RecordFrame(block.data(), 160);
    });
    std::vector<std::string> paths;
    for (int i = 0; i < 40; ++i) {
        paths.push_back(dir / ("m" + std::to_string(i) + ".wav"));
        ASSERT_TRUE(s.StartVoiceRecording(paths.back().c_str(), false));
        std::this_thread::yield();
        s.EndVoiceRecording(false);
        EXPECT_TRUE(s.IsNotRecording());
    }
    done = true;
    frames.join();
    std::filesystem::current_path(previous);
    for (const std::string& path : paths) {
        const std::string wav = test::readFile(path);
        ASSERT_GE(wav.size(), 44u) << path;
        const auto data = uint32_t(uint8_t(wav[40])) | uint32_t(uint8_t(wav[41])) << 8 |
                          uint32_t(uint8_t(wav[42])) << 16 | uint32_t(uint8_t(wav[43])) << 24;
        EXPECT_EQ(data, wav.size() - 44) << path;
        EXPECT_EQ(data % 320, 0u) << path;
    }
}

} // namespace
} // namespace vq

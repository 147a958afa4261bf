// The RTP stack across threads: stacks join and leave a mixing ring (and are freed) while its
// mixer decodes, mixes and sends; codec stacks are freed in a ring while another stack encodes
// on them; a voice recording is ended while frames are written into it. Run under both sanitizers.
#include "media/G722RTPStack.h"
#include "media/OpusRTPStack.h"
#include "media/RTPStack.h"
#include "media/SILKRTPStack.h"
#include "media/SpeexRTPStack.h"

#include "common/tempFolder.h"
#include "rtpStackTools.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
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

// A codec stack freed while it is in a ring, without a Deactivate first, while another stack
// of the ring encodes its input on it: the coder state the codec's own destructor frees must
// not be coded on any more once that destructor runs.
TEST(rtpStackThreads, ACodecStackFreedInTheRingWithoutDeactivateIsNoLongerEncodedOn)
{
    struct ringCodec {
        const char* name;
        std::function<RTPStack*()> make;
        int samples;
        int rate;
    };
    const ringCodec codecs[] = {
        {"silk", [] { return new SILKRTPStack("silk", 0, "", 0); }, 160, 8000},
        {"g722", [] { return new G722RTPStack("g722", 0, "", 0); }, 320, 16000},
        {"opus", [] { return new OpusRTPStack("opus", 0, "", 0); }, 160, 8000},
        {"speex", [] { return new SpeexRTPStack("speex", 0, "", 0); }, 160, 8000},
    };
    const auto count = [](void* user, TransportData*) { ++*static_cast<std::atomic<int>*>(user); };
    for (const ringCodec& codec : codecs) {
        SCOPED_TRACE(codec.name);
        std::atomic<int> sentByMixer{0}, sentByLeg{0};
        std::unique_ptr<RTPStack> a(codec.make());
        test::engineMode(*a);
        a->SetDataCallback(count, &sentByMixer);
        ASSERT_TRUE(a->Activate());
        std::atomic<bool> done{false};
        std::thread pushing([&] {
            // A changing signal, so that no coder takes it for silence and skips its work.
            std::vector<int16_t> input(size_t(codec.samples));
            for (int block = 0; !done; ++block) {
                for (size_t i = 0; i < input.size(); ++i)
                    input[i] = int16_t(int((i * 37 + size_t(block)) % 4000) - 2000);
                a->PushAudio(input.data(), codec.samples, codec.rate);
            }
        });
        for (int round = 0; round < 100; ++round) {
            std::unique_ptr<RTPStack> c(codec.make());
            test::engineMode(*c);
            c->SetDataCallback(count, &sentByLeg);
            ASSERT_TRUE(c->Activate());
            const int before = sentByLeg.load();
            a->LinkStack(c.get());
            // Freed once the mixer's input is being encoded on it.
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            while (sentByLeg.load() < before + 2 && std::chrono::steady_clock::now() < deadline)
                std::this_thread::yield();
            ASSERT_GE(sentByLeg.load(), before + 2) << round;
            c.reset();
        }
        done = true;
        pushing.join();
        EXPECT_EQ(a->GetLinkedStack(), a.get());
        EXPECT_GT(sentByMixer.load(), 100);
    }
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

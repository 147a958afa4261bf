#pragma once
// A sound card without hardware: an ALSA configuration (ALSA_CONFIG_PATH, the system's alsa.conf
// included) that adds the PCM "vqcard" beside "null". What is played on it goes into a file,
// what is recorded from it comes out of another file; neither paces in real time. Made once per
// test program, in a scratch folder removed at exit.
#include "common/tempFolder.h"

#include <cstdlib>
#include <string>
#include <vector>

#include "mediatools/AudioControl.h"

namespace vq::test {

struct fileSoundCard {
    tempDir dir;
    std::string config = dir / "asound.conf";
    std::string played = dir / "played.raw";
    std::string recorded = dir / "recorded.raw";

    fileSoundCard() {
        writeFile(recorded, std::string());
        writeFile(config, "</usr/share/alsa/alsa.conf>\n"
                          "pcm.vqcard {\n"
                          "    type asym\n"
                          "    playback.pcm { type file; slave.pcm \"null\"; file \"" + played +
                          "\"; format \"raw\" }\n"
                          "    capture.pcm { type file; slave.pcm \"null\"; file \"/dev/null\"; infile \"" + recorded +
                          "\"; format \"raw\" }\n"
                          "    hint { show on; description \"file-backed test card\" }\n"
                          "}\n");
        ::setenv("ALSA_CONFIG_PATH", config.c_str(), 1);
    }

    // The index of "vqcard" among the playback or capture devices; -1 when it is missing.
    static int index(bool capture) {
        const std::vector<std::string> names = audioDeviceNames(capture);
        for (size_t i = 0; i < names.size(); ++i)
            if (names[i] == "vqcard") return int(i);
        return -1;
    }
};

inline fileSoundCard& soundCard() {
    static fileSoundCard card;
    return card;
}

} // namespace vq::test

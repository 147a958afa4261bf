#include "mediatools/speechEngine.h"

#include "core/util/audioResample.h"
#include "core/util/files.h"
#include "framework/util/fileArchive.h"
#include "framework/util/libraryLoader.h"
#include "media/ContentEngine.h"

#include <espeak-ng/speak_lib.h>
#include <pocketsphinx.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace vq {

namespace {

constexpr int SPOKEN_RATE = 8000;
constexpr int RECOGNITION_RATE = 16000;
constexpr const char* MODEL_FOLDER = "/usr/share/pocketsphinx/model/en-us";

std::atomic<bool> voiceObject{false};
int engineRate = 0;                 // espeak-ng's output rate once started; -1: it cannot start
std::vector<int16_t>* collected = nullptr;   // the synthesis in progress (under the speech lock)

int collect(short* samples, int count, espeak_EVENT*) {
    if (collected && samples && count > 0) collected->insert(collected->end(), samples, samples + count);
    return 0;
}

// Caller holds the speech lock.
bool startEngine() {
    if (engineRate == 0) {
        const int rate = espeak_Initialize(AUDIO_OUTPUT_SYNCHRONOUS, 0, nullptr, 0);
        engineRate = rate > 0 ? rate : -1;
        if (engineRate > 0) espeak_SetSynthCallback(collect);
    }
    return engineRate > 0;
}

moduleHandle resampleModule() {
    static const moduleHandle kept = loadLibrary(RESAMPLE_LIBRARY, 0, true);
    return kept;
}

void put32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}

bool writeWav(int fd, const std::vector<int16_t>& samples, uint32_t rate) {
    const uint32_t bytes = uint32_t(samples.size() * 2);
    uint8_t h[44];
    std::memcpy(h, "RIFF", 4);
    put32(h + 4, 36 + bytes);
    std::memcpy(h + 8, "WAVEfmt ", 8);
    put32(h + 16, 16);
    put32(h + 20, 1 | (1u << 16));      // PCM, one channel
    put32(h + 24, rate);
    put32(h + 28, rate * 2);
    put32(h + 32, 2 | (16u << 16));     // block align 2, 16 bits
    std::memcpy(h + 36, "data", 4);
    put32(h + 40, bytes);
    auto all = [fd](const void* data, size_t n) {
        const auto* p = static_cast<const uint8_t*>(data);
        while (n > 0) {
            const ssize_t w = ::write(fd, p, n);
            if (w <= 0) return false;
            p += w;
            n -= size_t(w);
        }
        return true;
    };
    return all(h, sizeof h) && all(samples.data(), bytes);
}

} // namespace

std::mutex& speechLock() {
    static std::mutex lock;
    return lock;
}

bool sapiInit() {
    voiceObject = false;
    std::lock_guard g(speechLock());
    if (!startEngine()) return false;
    voiceObject = true;
    return true;
}

bool sapiRelease() {
    return voiceObject.exchange(false);
}

bool sapiSpeakToFile(const std::string& text, std::string& path) {
    if (!voiceObject.load() || engineRate <= 0) return false;
    std::vector<int16_t> spoken;
    collected = &spoken;
    const espeak_ERROR result = espeak_Synth(text.c_str(), text.size() + 1, 0, POS_CHARACTER, 0,
                                             espeakCHARS_UTF8 | espeakENDPAUSE, nullptr, nullptr);
    collected = nullptr;
    if (result != EE_OK) return false;
    std::vector<int16_t> samples;
    if (!spoken.empty()) {
        void* resampler = dll_audio_resample_init(1, 1, SPOKEN_RATE, engineRate, resampleModule());
        if (!resampler) return false;
        dll_audio_resample(resampler, samples, spoken.data(), int(spoken.size()), resampleModule());
        dll_audio_resample_close(resampler, resampleModule());
    }
    // A new file; a name taken in the same clock tick gets a suffix.
    std::string base;
    makeUniqueFileName("tts", "wav", base, true);
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string candidate = base;
        if (attempt > 0) candidate.insert(candidate.size() - 4, "-" + std::to_string(attempt));
        const int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) continue;
        const bool written = writeWav(fd, samples, SPOKEN_RATE);
        ::close(fd);
        if (!written) {
            ::unlink(candidate.c_str());
            return false;
        }
        path = candidate;
        return true;
    }
    return false;
}

int sapiVoiceAt(int n, std::string* name, bool select) {
    if (engineRate <= 0) return 0;
    const espeak_VOICE** voices = espeak_ListVoices(nullptr);
    if (!voices) return 0;
    int counted = 0;
    for (; voices[counted]; ++counted) {
        if (counted + 1 != n) continue;
        const char* voiceName = voices[counted]->name ? voices[counted]->name : "";
        if (name) {
            *name = voiceName;
            return n;
        }
        if (select && voiceObject.load()) {
            espeak_SetVoiceByName(voiceName);
            return n;
        }
    }
    return counted;
}

std::string listVoices() {
    std::lock_guard g(speechLock());
    if (!startEngine()) return std::string();
    voiceObject = true;
    // One listing for every name: the engine reads all its voice files again for each listing,
    // so a listing per voice made this take seconds (and a busy agent's answer time out).
    const espeak_VOICE** voices = espeak_ListVoices(nullptr);
    std::string text;
    for (int i = 0; voices && voices[i]; ++i) {
        if (i > 0) text += ",";
        text += std::to_string(i) + " = " + (voices[i]->name ? voices[i]->name : "");
    }
    return text;
}

bool sapiRecognizeFile(const std::string& path, std::string& text) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
    if (FILE* f = std::fopen(path.c_str(), "rb")) std::fclose(f);
    else return false;
    const auto duration = std::chrono::milliseconds(int64_t(info.st_size) * 1000 / 16000);

    // The samples at 16 kHz mono.
    std::vector<int16_t> speech;
    {
        ContentEngine reader(nullptr, 0, 0, 15);
        if (!reader.Activate() || !reader.OpenInput(path)) return false;
        const int channels = std::max(reader.GetChannels(), 1);
        const int rate = reader.GetRate() / channels;
        if (rate <= 0 || channels > 2) return false;
        std::vector<int16_t> all;
        std::vector<uint8_t> block;
        for (;;) {
            const int result = reader.ReadAudio(block, std::max(rate / 100, 1) * channels);
            if (result == CONTENT_PICTURE) continue;
            if (result != CONTENT_AUDIO) break;
            const auto* s = reinterpret_cast<const int16_t*>(block.data());
            all.insert(all.end(), s, s + block.size() / 2);
        }
        reader.CloseInput();
        const int frames = int(all.size()) / channels;
        if (frames <= 0) return false;
        if (rate == RECOGNITION_RATE && channels == 1) {
            speech = std::move(all);
        } else {
            void* resampler = dll_audio_resample_init(1, channels, RECOGNITION_RATE, rate, resampleModule());
            if (!resampler) return false;
            dll_audio_resample(resampler, speech, all.data(), frames, resampleModule());
            dll_audio_resample_close(resampler, resampleModule());
        }
    }
    const std::string model = MODEL_FOLDER;
    cmd_ln_t* config = cmd_ln_init(nullptr, ps_args(), TRUE, "-hmm", (model + "/en-us").c_str(), "-lm",
                                   (model + "/en-us.lm.bin").c_str(), "-dict",
                                   (model + "/cmudict-en-us.dict").c_str(), "-logfn", "/dev/null", nullptr);
    if (!config) return false;
    ps_decoder_t* decoder = ps_init(config);
    if (!decoder) {
        cmd_ln_free_r(config);
        return false;
    }
    // The file is split into utterances where the decoder hears the speech pause, each decoded
    // on its own (as the decoder's own continuous tool does, in blocks of 2048 samples); the text
    // is the last phrase recognised.
    bool ran = ps_start_utt(decoder) >= 0;
    bool inUtterance = false, recognised = false;
    auto takePhrase = [&]() {
        int32 score = 0;
        if (const char* hypothesis = ps_get_hyp(decoder, &score); hypothesis && *hypothesis) {
            text = hypothesis;
            recognised = true;
        }
    };
    const auto deadline = std::chrono::steady_clock::now() + duration + std::chrono::milliseconds(1000);
    constexpr size_t chunk = 2048;
    for (size_t at = 0; ran && at < speech.size(); at += chunk) {
        if (ps_process_raw(decoder, speech.data() + at, std::min(chunk, speech.size() - at), FALSE, FALSE) < 0) {
            ran = false;
            break;
        }
        const bool inSpeech = ps_get_in_speech(decoder) != 0;
        if (inSpeech) inUtterance = true;
        if (!inSpeech && inUtterance) {
            ran = ps_end_utt(decoder) >= 0;
            if (ran) takePhrase();
            ran = ran && ps_start_utt(decoder) >= 0;
            inUtterance = false;
        }
        if (std::chrono::steady_clock::now() > deadline) break;
    }
    if (ran) ran = ps_end_utt(decoder) >= 0;
    if (ran && inUtterance) takePhrase();
    const bool hypothesis = recognised;
    ps_free(decoder);
    cmd_ln_free_r(config);
    return ran && hypothesis;
}

} // namespace vq

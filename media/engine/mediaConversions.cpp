#include "media/mediaConversions.h"

#include "core/util/audioResample.h"
#include "framework/util/fileHelpers.h"
#include "framework/util/libraryLoader.h"
#include "media/ContentEngine.h"
#include "media/ffmpegBinding.h"
#include "media/ffmpegFormatBinding.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

namespace vq {

namespace {

struct fileCloser {
    void operator()(FILE* f) const
    {
        if (f)
            std::fclose(f);
    }
};
using filePtr = std::unique_ptr<FILE, fileCloser>;

void note(ContentEngine* engine, const char* text)
{
    if (engine)
        engine->WriteLog(text);
}

void put32(uint8_t* at, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        at[i] = uint8_t(v >> (8 * i));
}

void put16(uint8_t* at, uint16_t v)
{
    at[0] = uint8_t(v);
    at[1] = uint8_t(v >> 8);
}

// The 44-byte header of a 16-bit PCM WAV file.
void wavHeader(uint8_t* h, uint32_t dataLength, uint32_t rate, uint16_t channels)
{
    std::memcpy(h, "RIFF", 4);
    put32(h + 4, dataLength + 36);
    std::memcpy(h + 8, "WAVEfmt ", 8);
    put32(h + 16, 16);
    put16(h + 20, 1);
    put16(h + 22, channels);
    put32(h + 24, rate);
    put32(h + 28, rate * channels * 2);
    put16(h + 32, uint16_t(channels * 2));
    put16(h + 34, 16);
    std::memcpy(h + 36, "data", 4);
    put32(h + 40, dataLength);
}

// A new file beside path (same folder, so that rename replaces path atomically), created
// exclusively; its name in tempPath.
filePtr createBeside(const std::string& path, std::string& tempPath)
{
    const size_t slash = path.find_last_of('/');
    const std::string folder = slash == std::string::npos ? std::string(".") : path.substr(0, slash);
    std::vector<char> name(folder.begin(), folder.end());
    const char tail[] = "/downXXXXXX";
    name.insert(name.end(), tail, tail + sizeof tail);
    const int fd = ::mkstemp(name.data());
    if (fd < 0)
        return nullptr;
    tempPath = name.data();
    FILE* f = ::fdopen(fd, "wb");
    if (!f) {
        ::close(fd);
        ::unlink(tempPath.c_str());
        return nullptr;
    }
    return filePtr(f);
}

// Closes the new file and moves it over path; removes it when anything failed.
bool replaceWith(filePtr file, const std::string& tempPath, const std::string& path, bool ok)
{
    FILE* f = file.release();
    ok = std::fflush(f) == 0 && ok;
    // The new file keeps the old one's permissions.
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0)
        ::fchmod(::fileno(f), st.st_mode & 07777);
    ok = std::fclose(f) == 0 && ok;
    if (ok && ::rename(tempPath.c_str(), path.c_str()) == 0)
        return true;
    ::unlink(tempPath.c_str());
    return false;
}

} // namespace

bool rawToWav(const std::string& rawPath, const std::string& wavPath)
{
    filePtr raw(std::fopen(rawPath.c_str(), "rb"));
    if (!raw)
        return false;
    struct stat st {};
    if (::fstat(::fileno(raw.get()), &st) != 0 || uint64_t(st.st_size) > uint64_t(0xFFFFFFFFu - 36))
        return false;
    filePtr wav(std::fopen(wavPath.c_str(), "wb"));
    if (!wav)
        return false;
    uint8_t header[44];
    wavHeader(header, uint32_t(st.st_size), 8000, 1);
    bool ok = std::fwrite(header, 1, sizeof header, wav.get()) == sizeof header;
    uint8_t block[1024];
    for (size_t n; ok && (n = std::fread(block, 1, sizeof block, raw.get())) > 0;)
        ok = std::fwrite(block, 1, n, wav.get()) == n;
    return ok && !std::ferror(raw.get()) && std::fflush(wav.get()) == 0;
}

bool decodeMediaToRaw(const std::string& mediaPath, const std::string& rawPath, int& samplesPerSecond)
{
    samplesPerSecond = 0;
    ContentEngine engine(nullptr, 0, 0, 18);
    if (!engine.Activate())
        return false;
    filePtr raw(std::fopen(rawPath.c_str(), "wb"));
    if (!raw || !engine.OpenInput(mediaPath))
        return false;
    samplesPerSecond = engine.GetRate();
    std::vector<uint8_t> block;
    for (;;) {
        const int result = engine.ReadAudio(block, 1024);
        if (result == CONTENT_END || result == CONTENT_OTHER)
            break;
        if (result == CONTENT_AUDIO)
            std::fwrite(block.data(), 1, block.size(), raw.get());
        else if (!engine.IsOpen())
            break;
    }
    engine.CloseInput();
    return true;
}

bool decodeMediaToRawFile(const std::string& mediaPath, const std::string& rawPath)
{
    int rate = 0;
    return decodeMediaToRaw(mediaPath, rawPath, rate);
}

bool upsample8kTo44k(const std::string& path, ContentEngine* logTo)
{
    filePtr in(std::fopen(path.c_str(), "rb"));
    std::string tempPath;
    filePtr out = in ? createBeside(path, tempPath) : nullptr;
    if (!out) {
        note(logTo, "Cannot downsample from 8Khz to 44.1Khz");
        return false;
    }
    int16_t block[80];
    int16_t wide[441];
    bool ok = true;
    for (size_t n; ok && (n = std::fread(block, 2, 80, in.get())) > 0;) {
        // A last block of fewer than 80 samples is widened in the same proportion.
        size_t k = 0;
        for (size_t i = 0; i < n; ++i)
            for (int r = (i % 2 == 0) ? 6 : 5; r > 0; --r)
                wide[k++] = block[i];
        if (n == 80)
            wide[k++] = block[79];
        ok = std::fwrite(wide, 2, k, out.get()) == k;
    }
    ok = ok && !std::ferror(in.get());
    in.reset();
    if (!replaceWith(std::move(out), tempPath, path, ok)) {
        note(logTo, "Cannot downsample from 8Khz to 44.1Khz");
        return false;
    }
    return true;
}

bool downsampleTo8k(int rate, const std::string& path, ContentEngine* logTo)
{
    const int step = rate / 8000;
    filePtr in(step >= 1 ? std::fopen(path.c_str(), "rb") : nullptr);
    std::string tempPath;
    filePtr out = in ? createBeside(path, tempPath) : nullptr;
    if (!out) {
        note(logTo, "Cannot downsample to 8Khz");
        return false;
    }
    std::vector<int16_t> block(size_t(step) * 1024);
    bool ok = true;
    for (size_t n; ok && (n = std::fread(block.data(), 2, block.size(), in.get())) > 0;) {
        size_t k = 0;
        for (size_t i = 0; i < n; i += size_t(step))
            block[k++] = block[i];
        ok = std::fwrite(block.data(), 2, k, out.get()) == k;
    }
    ok = ok && !std::ferror(in.get());
    in.reset();
    if (!replaceWith(std::move(out), tempPath, path, ok)) {
        note(logTo, "Cannot downsample to 8Khz");
        return false;
    }
    return true;
}

bool convertToMono8k(const std::string& source, const std::string& destination, ContentEngine* logTo)
{
    ContentEngine engine(nullptr, 0, 0, 18);
    if (!engine.Activate() || !engine.OpenInput(source)) {
        note(logTo, "Cannot open source file");
        return false;
    }
    const int channels = engine.GetChannels();
    const int rate = channels > 0 ? engine.GetRate() / channels : 0;
    static const moduleHandle library = loadLibrary(RESAMPLE_LIBRARY, 0, true);
    void* resampler = rate != 8000 ? dll_audio_resample_init(1, 1, 8000, rate, library) : nullptr;
    if (rate != 8000 && !resampler) {
        note(logTo, "Cannot resample");
        return false;
    }
    filePtr out(std::fopen(destination.c_str(), "wb"));
    const bool wav = getFileExtension(destination) == "wav";
    bool ok = out != nullptr;
    uint8_t header[44] = {};
    if (ok && wav)
        ok = std::fwrite(header, 1, sizeof header, out.get()) == sizeof header;
    uint64_t written = 0;
    std::vector<uint8_t> block;
    std::vector<int16_t> mono, resampled;
    const int frames = rate / 50 > 0 ? rate / 50 : 160;
    auto emit = [&](const std::vector<int16_t>& samples) {
        ok = ok && std::fwrite(samples.data(), 2, samples.size(), out.get()) == samples.size();
        written += samples.size() * 2;
    };
    while (ok) {
        int result = engine.ReadAudio(block, frames * channels);
        if (result == CONTENT_END) {
            // The tail shorter than a block.
            for (int n = frames - 1; n > 0 && result == CONTENT_END; n = n * 3 / 4)
                result = engine.ReadAudio(block, n * channels);
            if (result != CONTENT_AUDIO)
                break;
        } else if (result != CONTENT_AUDIO) {
            if (result == CONTENT_OTHER || !engine.IsOpen())
                break;
            continue;
        }
        const auto* s = reinterpret_cast<const int16_t*>(block.data());
        const size_t n = block.size() / 2 / size_t(channels);
        mono.resize(n);
        for (size_t i = 0; i < n; ++i) {
            int sum = 0;
            for (int c = 0; c < channels; ++c)
                sum += s[i * size_t(channels) + size_t(c)];
            mono[i] = int16_t(sum / channels);
        }
        if (resampler) {
            dll_audio_resample_stream(resampler, resampled, mono.data(), int(n), library);
            emit(resampled);
        } else {
            emit(mono);
        }
    }
    if (resampler) {
        // What the filter still holds.
        dll_audio_resample(resampler, resampled, nullptr, 0, library);
        emit(resampled);
        dll_audio_resample_close(resampler, library);
    }
    engine.CloseInput();
    if (ok && wav) {
        if (written > uint64_t(0xFFFFFFFFu - 36))
            ok = false;
        wavHeader(header, uint32_t(written), 8000, 1);
        ok = ok && std::fseek(out.get(), 0, SEEK_SET) == 0 && std::fwrite(header, 1, sizeof header, out.get()) == sizeof header;
    }
    ok = ok && std::fflush(out.get()) == 0;
    if (!ok)
        note(logTo, "Cannot convert to mono 8Khz");
    return ok;
}

namespace {

struct pictureSpan {
    int64_t pictures = 0;
    double first = 0, last = 0;   // seconds
};

// How many pictures a stream of a media file holds and the time from its first to its last.
pictureSpan videoSpan(const std::string& source, int stream)
{
    static const moduleHandle formats = loadLibrary(FFMPEG_FORMAT_LIBRARY, 0, true);
    static const moduleHandle codecs = loadLibrary(FFMPEG_LIBRARY, 0, true);
    pictureSpan span;
    void* input = nullptr;
    if (dll_av_open_input_file(&input, source.c_str(), nullptr, 0, nullptr, formats) < 0 || !input)
        return span;
    auto* in = static_cast<AVFormatContext*>(input);
    void* packet = dll_av_find_stream_info(input, formats) >= 0 && stream < int(in->nb_streams)
                       ? dll_av_packet_alloc(codecs) : nullptr;
    double first = 1e300, last = -1e300;
    while (packet && dll_av_read_frame(input, packet, formats) >= 0) {
        auto* p = static_cast<AVPacket*>(packet);
        if (p->stream_index == stream) {
            ++span.pictures;
            const int64_t stamp = p->pts != AV_NOPTS_VALUE ? p->pts : p->dts;
            const AVRational base = in->streams[stream]->time_base;
            if (stamp != AV_NOPTS_VALUE && base.den > 0) {
                const double at = double(stamp) * base.num / base.den;
                first = std::min(first, at);
                last = std::max(last, at);
            }
        }
        dll_av_packet_unref(packet, codecs);
    }
    dll_av_packet_free(&packet, codecs);
    dll_av_close_input_file(input, formats);
    if (last >= first) {
        span.first = first;
        span.last = last;
    }
    return span;
}

} // namespace

bool remuxFile(const std::string& source, const std::string& destination)
{
    static const moduleHandle formats = loadLibrary(FFMPEG_FORMAT_LIBRARY, 0, true);
    static const moduleHandle codecs = loadLibrary(FFMPEG_LIBRARY, 0, true);
    auto copyParameters = reinterpret_cast<int (*)(AVCodecParameters*, const AVCodecParameters*)>(
        systemLibraryEntry(codecs, "avcodec_parameters_copy"));
    auto rescale = reinterpret_cast<void (*)(AVPacket*, AVRational, AVRational)>(
        systemLibraryEntry(codecs, "av_packet_rescale_ts"));
    if (!formats || !codecs || !copyParameters || !rescale)
        return false;
    void* input = nullptr;
    if (dll_av_open_input_file(&input, source.c_str(), nullptr, 0, nullptr, formats) < 0 || !input)
        return false;
    bool ok = dll_av_find_stream_info(input, formats) >= 0;
    auto* in = static_cast<AVFormatContext*>(input);
    void* output = ok ? dll_av_alloc_output_context(nullptr, destination.c_str(), formats) : nullptr;
    auto* out = static_cast<AVFormatContext*>(output);
    std::vector<int> map(in->nb_streams, -1);
    std::vector<int64_t> lastDts(in->nb_streams, AV_NOPTS_VALUE);
    // Video streams written as one picture after the other at the rate they came.
    std::vector<bool> renumber(in->nb_streams, false);
    std::vector<int64_t> written(in->nb_streams, 0);
    const bool counting = out && std::strcmp(out->oformat->name, "avi") == 0;
    int streams = 0;
    for (unsigned i = 0; out && ok && i < in->nb_streams; ++i) {
        const AVCodecParameters* p = in->streams[i]->codecpar;
        if (p->codec_type != AVMEDIA_TYPE_AUDIO && p->codec_type != AVMEDIA_TYPE_VIDEO)
            continue;
        auto* stream = static_cast<AVStream*>(dll_av_new_stream(output, int(i), formats));
        ok = stream && copyParameters(stream->codecpar, p) >= 0;
        if (ok) {
            stream->codecpar->codec_tag = 0;
            // Pictures are counted at their own rate where the container counts them (AVI).
            AVRational rate = in->streams[i]->avg_frame_rate;
            if (p->codec_type == AVMEDIA_TYPE_VIDEO && counting) {
                // The rate the pictures came at (a camera faster or slower than the stream's
                // nominal rate): the file then lasts as long as they took.
                const pictureSpan span = videoSpan(source, int(i));
                if (span.pictures > 1 && span.last > span.first) {
                    const double perSecond = double(span.pictures - 1) / (span.last - span.first);
                    if (perSecond > 0.1 && perSecond < 1000) {
                        rate = AVRational{int(perSecond * 1000 + 0.5), 1000};
                        renumber[i] = true;
                    }
                }
            }
            if (p->codec_type == AVMEDIA_TYPE_VIDEO && rate.num > 0 && rate.den > 0) {
                stream->time_base = AVRational{rate.den, rate.num};
                stream->avg_frame_rate = rate;
                stream->r_frame_rate = rate;
            }
            map[i] = streams++;
        }
    }
    ok = ok && out && streams > 0;
    bool opened = false;
    if (ok && !(out->oformat->flags & AVFMT_NOFILE)) {
        ok = dll_url_fopen(output, destination.c_str(), 1, formats) >= 0;
        opened = ok;
    }
    ok = ok && dll_av_write_header(output, formats) >= 0;
    void* packet = ok ? dll_av_packet_alloc(codecs) : nullptr;
    ok = ok && packet;
    while (ok) {
        auto* p = static_cast<AVPacket*>(packet);
        if (dll_av_read_frame(input, packet, formats) < 0)
            break;
        const int index = p->stream_index;
        if (index >= 0 && unsigned(index) < map.size() && map[size_t(index)] >= 0) {
            AVStream* to = out->streams[map[size_t(index)]];
            // The copy starts at 0 (an MPEG system stream starts its clock half a second in).
            const AVRational from = in->streams[index]->time_base;
            if (in->start_time != AV_NOPTS_VALUE && from.num > 0) {
                const auto start = int64_t((long double)in->start_time * from.den / ((long double)AV_TIME_BASE * from.num));
                if (p->pts != AV_NOPTS_VALUE)
                    p->pts -= start;
                if (p->dts != AV_NOPTS_VALUE)
                    p->dts -= start;
            }
            rescale(p, from, to->time_base);
            if (renumber[size_t(index)])
                p->pts = p->dts = written[size_t(index)]++;
            // An MPEG system stream stamps only some pictures: the others, and stamps that
            // rounding to the new time base made equal, follow the last one.
            int64_t& last = lastDts[size_t(index)];
            if (p->dts == AV_NOPTS_VALUE)
                p->dts = p->pts;
            if (last != AV_NOPTS_VALUE && (p->dts == AV_NOPTS_VALUE || p->dts <= last))
                p->dts = last + 1;
            if (p->pts == AV_NOPTS_VALUE || (p->dts != AV_NOPTS_VALUE && p->pts < p->dts))
                p->pts = p->dts;
            last = p->dts;
            p->stream_index = to->index;
            p->pos = -1;
            ok = dll_av_write_frame(output, packet, formats) >= 0;
        }
        dll_av_packet_unref(packet, codecs);
    }
    if (ok)
        ok = dll_av_write_trailer(output, formats) >= 0;
    dll_av_packet_free(&packet, codecs);
    if (opened)
        dll_url_fclose(output, formats);
    dll_av_free_output_context(output, formats);
    dll_av_close_input_file(input, formats);
    if (!ok)
        ::unlink(destination.c_str());
    return ok;
}

int convertMain(int argc, const char* const argv[])
{
    if (!argv || argc < 4)
        return 1;
    for (int i = 0; i < argc; ++i)
        if (!argv[i])
            return 1;
    const std::string option = argv[1];
    if (option != "-i")
        return 1;
    if (argc == 4)
        return remuxFile(argv[2], argv[3]) ? 0 : 1;
    if (argc == 8 && std::string(argv[3]) == "-ac" && std::string(argv[4]) == "1" && std::string(argv[5]) == "-ar" &&
        std::string(argv[6]) == "8000")
        return convertToMono8k(argv[2], argv[7]) ? 0 : 1;
    return 1;
}

} // namespace vq

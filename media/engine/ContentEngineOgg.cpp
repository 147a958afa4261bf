// The content engine's Ogg output: Vorbis audio and optional Theora video through libogg,
// libvorbis and libtheora.
#include "contentEngineOgg.h"

#include <vorbis/vorbisenc.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace vq {

// The flags tell which library states were set up, so a half-opened output can be destroyed too.
// The info and comment structures need no flag, because openOgg initialises them right after
// creating the object. Each coder state goes before the info it was built from.
ContentEngine::oggOutput::~oggOutput()
{
    if (theoraStreamOpen)
        ogg_stream_clear(&theoraStream);
    if (vorbisStreamOpen)
        ogg_stream_clear(&vorbisStream);
    if (theoraStarted)
        theora_clear(&theoraState);
    theora_comment_clear(&theoraComment);
    theora_info_clear(&theoraInfo);
    if (vorbisStarted) {
        vorbis_block_clear(&vorbisBlock);
        vorbis_dsp_clear(&vorbisAnalysis);
    }
    vorbis_comment_clear(&vorbisComment);
    vorbis_info_clear(&vorbisInfo);
    if (file)
        std::fclose(file);
}

bool ContentEngine::oggOutput::writePage(const ogg_page& page)
{
    // Nothing after a failed page: the file stays what was written up to it.
    if (failed)
        return false;
    if (std::fwrite(page.header, 1, size_t(page.header_len), file) != size_t(page.header_len) ||
        std::fwrite(page.body, 1, size_t(page.body_len), file) != size_t(page.body_len))
    {
        failed = true;
        // errno is read at once, before another call can change it; closeOgg passes the text on to
        // outputFailure.
        cause = std::strerror(errno);
    }
    return !failed;
}

// Without flush, libogg hands out a page only when enough data has gathered, and the rest stays in
// the stream for a later call. With flush the remainder goes out as well, however short. True
// means that no write has failed, not that a page was written.
bool ContentEngine::oggOutput::writePages(ogg_stream_state& stream, bool flush)
{
    ogg_page page;
    for (;;) {
        const int result = flush ? ogg_stream_flush(&stream, &page) : ogg_stream_pageout(&stream, &page);
        if (result == 0)
            return !failed;
        if (result < 0 || !writePage(page))
            return false;
    }
}

// Opens the file and writes all the stream headers. It returns false with things half set up and
// leaves the clearing to closeOgg, which OpenOutput calls on failure.
bool ContentEngine::openOgg(const std::string& outputPath, bool withVideo)
{
    ogg = std::make_unique<oggOutput>();
    oggOutput& o = *ogg;
    o.withVideo = withVideo;
    theora_info_init(&o.theoraInfo);
    theora_comment_init(&o.theoraComment);
    vorbis_info_init(&o.vorbisInfo);
    vorbis_comment_init(&o.vorbisComment);
    o.file = std::fopen(outputPath.c_str(), "wb");
    if (!o.file) {
        log("Cannot open dest file for write");
        return false;
    }
    std::srand(unsigned(std::time(nullptr)));
    const int theoraSerial = std::rand();
    int vorbisSerial = std::rand();
    // The serial number is what tells a reader which stream a page belongs to, so the two must
    // differ within one file.
    if (vorbisSerial == theoraSerial)
        ++vorbisSerial;
    if (withVideo) {
        ogg_stream_init(&o.theoraStream, theoraSerial);
        o.theoraStreamOpen = true;
    }
    ogg_stream_init(&o.vorbisStream, vorbisSerial);
    o.vorbisStreamOpen = true;

    if (vorbis_encode_init_vbr(&o.vorbisInfo, 1, 44100, 0.0f) != 0)
        log("Cannot setup vorbis quality");
    if (vorbis_analysis_init(&o.vorbisAnalysis, &o.vorbisInfo) != 0) {
        log("Cannot proceed. Vorbis error");
        return false;
    }
    vorbis_block_init(&o.vorbisAnalysis, &o.vorbisBlock);
    o.vorbisStarted = true;

    ogg_packet packet;
    if (withVideo) {
        // Theora codes whole 16 x 16 blocks: the encoder is given the output size as it is.
        if (outputWidth <= 0 || outputHeight <= 0 || (outputWidth | outputHeight) & 15 || framesPerSecond <= 0) {
            log("Cannot encode theora header");
            return false;
        }
        theora_info& t = o.theoraInfo;
        t.width = t.frame_width = ogg_uint32_t(outputWidth);
        t.height = t.frame_height = ogg_uint32_t(outputHeight);
        t.offset_x = t.offset_y = 0;
        t.fps_numerator = ogg_uint32_t(framesPerSecond);
        t.fps_denominator = 1;
        t.aspect_numerator = t.aspect_denominator = 1;
        t.colorspace = OC_CS_UNSPECIFIED;
        t.target_bitrate = 352000;
        t.quality = 10;
        t.quick_p = 1;
        t.dropframes_p = 0;
        t.keyframe_auto_p = 1;
        t.keyframe_frequency = 64;
        t.keyframe_frequency_force = 64;
        t.keyframe_data_target_bitrate = 528000;
        t.keyframe_auto_threshold = 80;
        t.keyframe_mindistance = 8;
        t.noise_sensitivity = 1;
        t.pixelformat = OC_PF_420;
        if (theora_encode_init(&o.theoraState, &t) != 0) {
            log("Cannot encode theora header");
            return false;
        }
        o.theoraStarted = true;
        ogg_page page;
        if (theora_encode_header(&o.theoraState, &packet) != 0 || ogg_stream_packetin(&o.theoraStream, &packet) != 0 ||
            ogg_stream_pageout(&o.theoraStream, &page) != 1) {
            log("Cannot encode theora header");
            return false;
        }
        // Ogg wants the first page of each stream ahead of all other pages. The two Theora packets
        // that follow are therefore only queued here, and go out after Vorbis's first page.
        if (!o.writePage(page))
            return false;
        theora_encode_comment(&o.theoraComment, &packet);
        ogg_stream_packetin(&o.theoraStream, &packet);
        // The comment packet is the library's allocation.
        std::free(packet.packet);
        theora_encode_tables(&o.theoraState, &packet);
        ogg_stream_packetin(&o.theoraStream, &packet);
    }
    ogg_packet identification, comment, books;
    vorbis_analysis_headerout(&o.vorbisAnalysis, &o.vorbisComment, &identification, &comment, &books);
    ogg_stream_packetin(&o.vorbisStream, &identification);
    ogg_page page;
    if (ogg_stream_pageout(&o.vorbisStream, &page) != 1) {
        log("Cannot proceed. Vorbis error");
        return false;
    }
    if (!o.writePage(page))
        return false;
    ogg_stream_packetin(&o.vorbisStream, &comment);
    ogg_stream_packetin(&o.vorbisStream, &books);
    // Flushed rather than paged out, so that the headers end their pages and the coded data starts
    // on a new one.
    if (withVideo && !o.writePages(o.theoraStream, true)) {
        log("Cannot proceed. Ogg error");
        return false;
    }
    if (!o.writePages(o.vorbisStream, true)) {
        log("Cannot proceed. Ogg error");
        return false;
    }
    if (withVideo) {
        // A full plane of brightness and two quarter-size colour planes: 352 x 288 takes 152064
        // bytes. EncodeVideoFrame takes a non-empty yuv as the sign that this output has pictures.
        yuv.assign(size_t(outputWidth) * size_t(outputHeight) * 3 / 2, 0);
        picturesEncoded = 0;
    }
    // 10 ms at 44100 Hz. Vorbis accepts blocks of other lengths too, but callers size their
    // buffers by this value and take 0 as no output.
    samplesPerFrame = 441;
    return true;
}

namespace {

// Moves every block the analysis yields through the bit-rate manager into the stream.
void drainVorbis(vorbis_dsp_state& analysis, vorbis_block& block, ogg_stream_state& stream)
{
    ogg_packet packet;
    while (vorbis_analysis_blockout(&analysis, &block) == 1) {
        // No packet is asked for here, because with the bit-rate manager in use the finished
        // packets come from vorbis_bitrate_flushpacket.
        vorbis_analysis(&block, nullptr);
        vorbis_bitrate_addblock(&block);
        while (vorbis_bitrate_flushpacket(&analysis, &packet) == 1)
            ogg_stream_packetin(&stream, &packet);
    }
}

} // namespace

// Needs an open ogg and a count above 0, since a count of 0 tells libvorbis that the audio has
// ended. Full scale maps to -1 up to just under 1: -32768 gives -1.0 and 16384 gives 0.5.
bool ContentEngine::writeOggAudio(const int16_t* samples, int count)
{
    oggOutput& o = *ogg;
    float** buffer = vorbis_analysis_buffer(&o.vorbisAnalysis, count);
    for (int i = 0; i < count; ++i)
        buffer[0][i] = float(samples[i]) / 32768.0f;
    vorbis_analysis_wrote(&o.vorbisAnalysis, count);
    drainVorbis(o.vorbisAnalysis, o.vorbisBlock, o.vorbisStream);
    return o.writePages(o.vorbisStream, false);
}

// Codes the picture that EncodeVideoFrame has just left in yuv. No time is passed on: Theora
// places pictures by their count at the fixed rate set in openOgg.
bool ContentEngine::encodeOggPicture()
{
    oggOutput& o = *ogg;
    if (!o.theoraStarted)
        return false;
    yuv_buffer planes;
    planes.y_width = outputWidth;
    planes.y_height = outputHeight;
    planes.y_stride = outputWidth;
    planes.uv_width = outputWidth / 2;
    planes.uv_height = outputHeight / 2;
    planes.uv_stride = outputWidth / 2;
    planes.y = yuv.data();
    // The planes lie one after the other: for 352 x 288, U starts at byte 101376 and V at 126720.
    planes.u = yuv.data() + size_t(outputWidth) * size_t(outputHeight);
    planes.v = planes.u + size_t(outputWidth) * size_t(outputHeight) / 4;
    if (theora_encode_YUVin(&o.theoraState, &planes) != 0)
        return false;
    ogg_packet packet;
    if (theora_encode_packetout(&o.theoraState, 0, &packet) != 1)
        return false;
    ++picturesEncoded;
    ogg_stream_packetin(&o.theoraStream, &packet);
    return o.writePages(o.theoraStream, false);
}

// Ends both streams, closes the file and keeps the first failure in outputFailure. It also serves
// an output that openOgg gave up on, which is why each part is checked before it is ended. A
// second call finds no ogg and does nothing.
void ContentEngine::closeOgg()
{
    if (!ogg)
        return;
    oggOutput& o = *ogg;
    if (o.file && o.vorbisStarted && o.vorbisStreamOpen) {
        // The end of the audio: the last blocks, and the pages still held.
        vorbis_analysis_wrote(&o.vorbisAnalysis, 0);
        drainVorbis(o.vorbisAnalysis, o.vorbisBlock, o.vorbisStream);
        o.writePages(o.vorbisStream, true);
    }
    if (o.file && o.theoraStarted && o.theoraStreamOpen) {
        ogg_packet packet;
        if (theora_encode_packetout(&o.theoraState, 1, &packet) == 1)
            ogg_stream_packetin(&o.theoraStream, &packet);
        o.writePages(o.theoraStream, true);
    }
    if (o.file && !o.failed && std::fflush(o.file) != 0) {
        o.failed = true;
        o.cause = std::strerror(errno);
    }
    // Closing can fail as well, when the system reports a write error late. An earlier cause is
    // kept, as it is nearer to the origin.
    if (o.file && std::fclose(o.file) != 0 && !o.failed) {
        o.failed = true;
        o.cause = std::strerror(errno);
    }
    // Cleared so that the destructor, run by the reset below, does not close the file a second
    // time.
    o.file = nullptr;
    if (o.failed && outputFailure.empty())
        outputFailure = o.cause.empty() ? "the file cannot be written" : o.cause;
    ogg.reset();
    samplesPerFrame = 0;
    yuv.clear();
}

} // namespace vq

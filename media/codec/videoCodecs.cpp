/*
 * Supplies what the video codec template leaves to each codec: the engine it runs on and the
 * settings that belong to that codec alone. The template's createStack calls newEngine, which
 * reads the size fields at that moment, and then attaches the packet collector. Codec-specific
 * settings live in the engine, so without one they are listed as 0 and refused when set. The h264
 * codec also reshapes pictures before the template encodes them, and keeps the format parameters
 * it answers with between processSdp and getFmtp.
 */
#include "media/codec/videoCodecs.h"

#include "core/protocol.h"
#include "framework/util/mediaSamples.h"
#include "framework/util/textFields.h"

#include <algorithm>

namespace vq {

// Each line starts with its line break, so the result can be appended directly to the template's
// text, which ends without one. An empty list adds nothing.
std::string videoClassLines(protocol& layer, const std::string& codecName,
                            const std::vector<std::pair<const char*, int>>& own)
{
    std::string text;
    const std::string prefix = "set " + layer.getId() + " codec " + codecName + " ";
    for (const auto& [name, value] : own)
        text += "\n" + prefix + name + " " + std::to_string(value);
    return text;
}

namespace {

// The size of the picture format that the width names (0 × 0 for none).
std::pair<int, int> formatSize(int32_t width)
{
    const int format = videoFormatFromWidth(width);
    return {videoFormatWidth(format), videoFormatHeight(format)};
}

// A 24-bit picture scaled down to width x height, each pixel the mean of the pixels it covers.
void downscaleRgb(const uint8_t* from, int fromWidth, int fromHeight, uint8_t* to, int width, int height)
{
    for (int y = 0; y < height; ++y) {
        // Neighbouring output rows share a bound, so when shrinking no source row is skipped or
        // counted twice: 5 rows into 2 gives rows 0 to 1 and 2 to 4. Taking at least one row keeps
        // the divisor above zero even where a side grows, as when a width of 1 becomes 2. Columns
        // work the same way.
        const int y0 = int(int64_t(y) * fromHeight / height);
        const int y1 = std::max(y0 + 1, int(int64_t(y + 1) * fromHeight / height));
        for (int x = 0; x < width; ++x) {
            const int x0 = int(int64_t(x) * fromWidth / width);
            const int x1 = std::max(x0 + 1, int(int64_t(x + 1) * fromWidth / width));
            uint32_t sum[3] = {};
            for (int sy = y0; sy < y1; ++sy)
                for (int sx = x0; sx < x1; ++sx)
                    for (int c = 0; c < 3; ++c)
                        sum[c] += from[(size_t(sy) * size_t(fromWidth) + size_t(sx)) * 3 + size_t(c)];
            // Adding half the count rounds to the nearest value instead of down: a sum of 7 over 4
            // pixels gives 2, not 1.
            const uint32_t n = uint32_t((y1 - y0) * (x1 - x0));
            for (int c = 0; c < 3; ++c)
                to[(size_t(y) * size_t(width) + size_t(x)) * 3 + size_t(c)] = uint8_t((sum[c] + n / 2) / n);
        }
    }
}

} // namespace

int32_t h264::encode(codecFrame& in, codecFrame& out)
{
    // The scaler reads width x height x 3 bytes, so a picture with less data than that must not
    // reach it. It goes to the template unscaled.
    if (!engine || !in.data || in.width <= 0 || in.height <= 0 || in.length < in.width * in.height * 3)
        return videoCodec::encode(in, out);
    int width = in.width, height = in.height;
    // Pictures the coder cannot take (odd, or beyond 1408 x 1152) are scaled to the nearest it
    // takes, the aspect kept.
    if (width > VIDEO_MAX_WIDTH || height > VIDEO_MAX_HEIGHT) {
        // The smaller ratio serves both sides, so both fit: 2816 x 1152 has ratios 0.5 and 1, and
        // becomes 1408 x 576.
        const double scale = std::min(double(VIDEO_MAX_WIDTH) / width, double(VIDEO_MAX_HEIGHT) / height);
        width = std::max(2, int(width * scale));
        height = std::max(2, int(height * scale));
    }
    // Odd sides round down, 175 x 143 to 174 x 142, and the floor of 2 keeps a side of 1 from
    // becoming 0.
    width = std::max(2, width & ~1);
    height = std::max(2, height & ~1);
    engine->FitPictureSize(width, height);
    // Asked only once the size is settled, since the answer concerns the size to be coded. A
    // refused picture leaves out empty and unchained, so no packet of it is there to send.
    if (!engine->AdmitPicture(width, height)) {
        out.length = 0;
        out.next.reset();
        return 0;
    }
    if (width == in.width && height == in.height)
        return videoCodec::encode(in, out);
    // The frame passed on only borrows this buffer, which must stay unchanged until the template's
    // encode returns. The caller's picture is not modified.
    scaled.resize(size_t(width) * size_t(height) * 3);
    downscaleRgb(in.data, in.width, in.height, scaled.data(), width, height);
    codecFrame picture;
    picture.data = scaled.data();
    picture.length = width * height * 3;
    picture.width = width;
    picture.height = height;
    return videoCodec::encode(picture, out);
}

std::string h264::get(protocol& layer)
{
    return videoCodec::get(layer) + videoClassLines(layer, getName(),
                                                    {{"Profile", engine ? engine->GetProfile() : 0},
                                                     {"Level", engine ? engine->GetLevel() : 0}});
}

bool h264::set(const std::string& name, const std::string& value)
{
    if (name == "Width" || name == "Height") {
        // The coder takes even sizes up to 1408 x 1152: another size becomes the nearest of those.
        const int64_t size = codecNumber(value);
        // The range is checked on the size as given and only then fitted: Width 1921 becomes 1408,
        // Height 721 becomes 720 and 1 becomes 2, while 5000 is refused.
        if (size <= 0 || size > 4096)
            return false;
        const int64_t limit = name == "Width" ? VIDEO_MAX_WIDTH : VIDEO_MAX_HEIGHT;
        return videoCodec::set(name, std::to_string(std::max<int64_t>(2, std::min(size, limit) & ~int64_t(1))));
    }
    if (name == "Profile" || name == "Level") {
        // A class key needs the engine it is stored in.
        if (!engine)
            return false;
        if (name == "Profile")
            engine->SetProfile(int(codecNumber(value)));
        else
            engine->SetLevel(int(codecNumber(value)));
        return true;
    }
    return videoCodec::set(name, value);
}

void h264::processSdp(const std::string& fmtp, const std::string&, uint8_t side)
{
    // Cleared first, so parameters the engine refuses, or a call for another side, leave no answer
    // from an earlier negotiation. The engine is given the parameters for either side; only side 0
    // goes on to build an answer.
    answerFmtp.clear();
    if (!engine || !engine->ProcessSDP(fmtp.c_str()) || side != 0)
        return;
    std::string profileLevel, mode;
    size_t at = 0;
    while (at < fmtp.size()) {
        size_t end = fmtp.find(';', at);
        if (end == std::string::npos)
            end = fmtp.size();
        std::string item = fmtp.substr(at, end - at);
        at = end + 1;
        // An item of blanks alone is erased whole here, then skipped below for want of an equals
        // sign.
        item.erase(0, item.find_first_not_of(" \t"));
        const size_t equals = item.find('=');
        if (equals == std::string::npos)
            continue;
        std::string name = item.substr(0, equals), value = item.substr(equals + 1);
        name.erase(name.find_last_not_of(" \t") + 1);
        value.erase(0, value.find_first_not_of(" \t"));
        value.erase(value.find_last_not_of(" \t\r\n") + 1);
        // Only well-formed values are kept, and a later valid one replaces an earlier. From
        // "packetization-mode=1; profile-level-id=42e01f; max-br=500" the answer is
        // "profile-level-id=42e01f;packetization-mode=1": the order is fixed and other parameters
        // are left out.
        if (strCompareNoCase(name.c_str(), "profile-level-id") == 0 && value.size() == 6 &&
            value.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos)
            profileLevel = value;
        else if (strCompareNoCase(name.c_str(), "packetization-mode") == 0 && (value == "0" || value == "1"))
            mode = value;
    }
    if (!profileLevel.empty())
        answerFmtp = "profile-level-id=" + profileLevel;
    if (!mode.empty())
        answerFmtp += (answerFmtp.empty() ? "" : ";") + std::string("packetization-mode=") + mode;
}

void h264::setRemoteBandwidth(int32_t bitsPerSecond)
{
    // Without an engine the limit is dropped, not kept for one built later.
    if (engine)
        engine->SetBandwidthLimit(bitsPerSecond);
}

std::string h264::getFmtp(uint8_t side)
{
    return side == 0 ? answerFmtp : std::string();
}

std::unique_ptr<H264RTPStack> h264::newEngine()
{
    // The size fields count only when the engine is built. A picture of another size makes the
    // template's encode reopen the encoder.
    auto e = std::make_unique<H264RTPStack>(getName().c_str(), 0, "", 0, width, height, payloadTypeRx, 0, 0);
    e->SetSharedTimer(true);
    e->SetNoCommunications(true);
    e->SetNoPacketThread(true);
    e->SelectCodecLibrary(true, false);
    e->SetSlicesPerPicture(true);
    return e;
}

std::string h265::get(protocol& layer)
{
    return videoCodec::get(layer) + videoClassLines(layer, getName(),
                                                    {{"Profile", engine ? engine->GetProfile() : 0},
                                                     {"Level", engine ? engine->GetLevel() : 0},
                                                     {"Transport", engine ? engine->GetTransport() : 0},
                                                     {"High_Tier", engine && engine->GetHighTier() ? 1 : 0}});
}

bool h265::set(const std::string& name, const std::string& value)
{
    if (name == "Profile" || name == "Level" || name == "Transport" || name == "High_Tier") {
        if (!engine)
            return false;
        const int number = int(codecNumber(value));
        // Any non-zero High_Tier turns the flag on and is listed back as 1, while the other three
        // pass their number through.
        if (name == "Profile")
            engine->SetProfile(number);
        else if (name == "Level")
            engine->SetLevel(number);
        else if (name == "Transport")
            engine->SetTransport(number);
        else
            engine->SetHighTier(number != 0);
        return true;
    }
    return videoCodec::set(name, value);
}

std::unique_ptr<H265RTPStack> h265::newEngine()
{
    auto e = std::make_unique<H265RTPStack>(getName().c_str(), 0, "", 0, width, height, payloadTypeRx, 0, 0);
    e->SetSharedTimer(true);
    e->SetNoCommunications(true);
    e->SetNoPacketThread(true);
    return e;
}

std::string h263::get(protocol& layer)
{
    return videoCodec::get(layer) +
           videoClassLines(layer, getName(),
                           {{"RFC2429_Support", engine && engine->GetRFC2429Support() ? 1 : 0},
                            {"H263_Plus", engine && engine->GetH263Plus() ? 1 : 0}});
}

bool h263::set(const std::string& name, const std::string& value)
{
    if (name == "RFC2429_Support" || name == "H263_Plus") {
        if (!engine)
            return false;
        if (name == "RFC2429_Support")
            engine->SetRFC2429Support(codecNumber(value) != 0);
        else
            engine->SetH263Plus(codecNumber(value) != 0);
        return true;
    }
    return videoCodec::set(name, value);
}

std::unique_ptr<H263RTPStack> h263::newEngine()
{
    // This engine takes a format derived from the width alone, so the height field has no effect
    // here.
    auto e = std::make_unique<H263RTPStack>(getName().c_str(), 0, "", 0, videoFormatFromWidth(width), 34, 2, 0);
    e->SetSharedTimer(true);
    e->SetNoCommunications(true);
    e->SetNoPacketThread(true);
    e->SelectCodecLibrary(false, false);
    e->SetFrameRate(10);
    // Both flags start off and are held only in the engine, so they must be set after it has been
    // created.
    e->SetRFC2429Support(false);
    e->SetH263Plus(false);
    return e;
}

std::unique_ptr<H261RTPStack> h261::newEngine()
{
    // The width picks the format and the format gives both sides, so the engine may start at a
    // size other than the fields hold. The timer, communication and packet thread settings are
    // left to createStack, which applies them to the engine it gets from here. The vp8, mpegVideo,
    // mpeg4Video and theora engines are built the same way.
    const auto [w, h] = formatSize(width);
    return std::make_unique<H261RTPStack>(getName().c_str(), 0, "", 0, w, h, 31, 2, 0);
}

std::unique_ptr<VP8VideoRTPStack> vp8::newEngine()
{
    const auto [w, h] = formatSize(width);
    return std::make_unique<VP8VideoRTPStack>(getName().c_str(), 0, "", 0, w, h, 116, 2, 0);
}

std::string mpegVideo::get(protocol& layer)
{
    return videoCodec::get(layer) +
           videoClassLines(layer, getName(), {{"RFC2250", engine && engine->GetRFC2250() ? 1 : 0}});
}

bool mpegVideo::set(const std::string& name, const std::string& value)
{
    if (name == "RFC2250") {
        if (!engine)
            return false;
        // Only the exact text "1" turns this on. Other text, "2" included, turns it off and is
        // still accepted, unlike the h263 flags, which take any non-zero number.
        engine->SetRFC2250(value == "1");
        return true;
    }
    return videoCodec::set(name, value);
}

std::unique_ptr<MPEGVideoRTPStack> mpegVideo::newEngine()
{
    const auto [w, h] = formatSize(width);
    return std::make_unique<MPEGVideoRTPStack>(getName().c_str(), 0, "", 0, w, h, 32, 2, 0);
}

std::unique_ptr<MPEG4VideoRTPStack> mpeg4Video::newEngine()
{
    const auto [w, h] = formatSize(width);
    return std::make_unique<MPEG4VideoRTPStack>(getName().c_str(), 0, "", 0, w, h, 102, 2, 0);
}

std::unique_ptr<TheoraRTPStack> theora::newEngine()
{
    const auto [w, h] = formatSize(width);
    return std::make_unique<TheoraRTPStack>(getName().c_str(), 0, "", 0, w, h, 98, 2, 0);
}

} // namespace vq

#include "media/codec/codecCatalogue.h"

#include <typeinfo>

namespace vq {

engineLessCodec::engineLessCodec(uint8_t payloadType, std::string codecName, int32_t id, bool video)
    : baseCodec(payloadType, std::move(codecName), id)
{
    if (video) {
        samplingRate = 90000;
        width = 176;
        height = 144;
        mediaType = "video";
    } else
        mediaType = "audio";
}

std::string engineLessCodec::get(protocol& layer)
{
    const std::string common = baseCodec::get(layer);
    return mediaType == "video" ? common + "\n" + videoSizeLines(layer, getName(), width, height) : common;
}

bool engineLessCodec::set(const std::string& name, const std::string& value)
{
    return (mediaType == "video" && setVideoSize(name, value, width, height)) || baseCodec::set(name, value);
}

bool engineLessCodec::createStack()
{
    offer = false;
    return false;
}

const std::vector<codecClassInfo>& codecClasses()
{
    static const std::vector<codecClassInfo> classes = {
        {"g711u", "pcmu", false, 0, 10, false, 8000, 8000},
        {"g711a", "pcma", false, 8, 11, false, 8000, 8000},
        {"ilbc", "iLBC", false, 97, 2, true, 8000, 8000},
        {"gsmfr", "gsm", false, 3, 9, false, 8000, 8000},
        {"lpc10", "lpc10", false, 106, 35, true, 8000, 8000},
        {"rta", "x-msrta", false, 112, 29, true, 8000, 8000},
        {"opus", "opus", false, 117, 34, true, 8000, 48000},
        {"silk", "silk", false, 115, 31, true, 8000, 8000},
        {"gsmefr", "gsm-efr", false, 107, 19, true, 8000, 8000},
        {"lpc", "lpc", false, 7, 22, false, 8000, 8000},
        {"speex", "speex", false, 100, 3, true, 8000, 8000},
        {"g729", "g729", false, 18, 1, false, 8000, 8000},
        {"rfc4733", "telephone-event", false, 101, 0, false, 8000, 48000},
        {"evrc", "evrc", false, 103, 8, true, 8000, 8000},
        {"aac", "mp4v-latm", false, 113, 30, true, 8000, 8000},
        {"mpa", "mpa", false, 14, 17, false, 8000, 8000},
        {"g7231", "g723", false, 4, 0, false, 8000, 8000},
        {"isac", "isac", false, 118, 36, true, 8000, 8000},
        {"g7221", "g7221", false, 110, 26, true, 8000, 8000},
        {"g726", "g726", false, 110, 6, false, 8000, 8000},
        {"g722", "g722", false, 9, 5, false, 16000, 16000},
        {"g728", "g728", false, 15, 4, false, 8000, 8000},
        {"g718", "g718", false, 114, 32, true, 8000, 8000},
        {"amrwb", "amr-wb", false, 111, 27, true, 8000, 16000},
        {"amr", "amr", false, 96, 7, true, 8000, 8000},
        {"evs", "evs", false, 119, 37, true, 8000, 48000},
        {"h263", "h263", true, 34, 12, false, 90000, 8000},
        {"h264", "h264", true, 99, 13, true, 90000, 8000},
        {"h265", "h265", true, 120, 38, true, 90000, 8000},
        {"h261", "h261", true, 31, 23, false, 90000, 8000},
        {"vp8", "vp8", true, 116, 33, true, 90000, 8000},
        {"mpegVideo", "mpv", true, 32, 14, false, 90000, 8000},
        {"mpeg4Video", "mp4v-es", true, 102, 15, true, 90000, 8000},
        {"theora", "theora", true, 98, 16, true, 90000, 8000},
    };
    return classes;
}

namespace {

// The engine-less classes take their identity from their row.
class rowCodec : public engineLessCodec {
public:
    explicit rowCodec(const codecClassInfo& row)
        : engineLessCodec(row.payloadType, row.encodingName, row.codecId, row.video)
    {
        allowDynamicPt = row.dynamicPt;
        samplingRate = row.samplingRate;
        maxSamplingRate = row.maxSamplingRate;
    }
};

} // namespace

std::shared_ptr<baseCodec> makeCodecByClassName(const std::string& className)
{
    if (className == "g711u")
        return std::make_shared<g711u>();
    if (className == "g711a")
        return std::make_shared<g711a>();
    if (className == "g722")
        return std::make_shared<g722>();
    if (className == "g726")
        return std::make_shared<g726>();
    if (className == "g729")
        return std::make_shared<g729>();
    if (className == "g7231")
        return std::make_shared<g7231>();
    if (className == "g7221")
        return std::make_shared<g7221>();
    if (className == "g728")
        return std::make_shared<g728>();
    if (className == "opus")
        return std::make_shared<opus>();
    if (className == "isac")
        return std::make_shared<isac>();
    if (className == "amr")
        return std::make_shared<amr>();
    if (className == "amrwb")
        return std::make_shared<amrwb>();
    if (className == "gsmefr")
        return std::make_shared<gsmefr>();
    if (className == "evs")
        return std::make_shared<evs>();
    if (className == "ilbc")
        return std::make_shared<ilbc>();
    if (className == "speex")
        return std::make_shared<speex>();
    if (className == "silk")
        return std::make_shared<silk>();
    if (className == "aac")
        return std::make_shared<aac>();
    if (className == "gsmfr")
        return std::make_shared<gsmfr>();
    if (className == "rta")
        return std::make_shared<rta>();
    if (className == "lpc")
        return std::make_shared<lpc>();
    if (className == "lpc10")
        return std::make_shared<lpc10>();
    if (className == "mpa")
        return std::make_shared<mpa>();
    if (className == "evrc")
        return std::make_shared<evrc>();
    if (className == "g718")
        return std::make_shared<g718>();
    if (className == "h264")
        return std::make_shared<h264>();
    if (className == "h265")
        return std::make_shared<h265>();
    if (className == "h263")
        return std::make_shared<h263>();
    if (className == "h261")
        return std::make_shared<h261>();
    if (className == "vp8")
        return std::make_shared<vp8>();
    if (className == "mpegVideo")
        return std::make_shared<mpegVideo>();
    if (className == "mpeg4Video")
        return std::make_shared<mpeg4Video>();
    if (className == "theora")
        return std::make_shared<theora>();
    if (className == "rfc4733")
        return std::make_shared<rfc4733>(101);
    for (const codecClassInfo& row : codecClasses())
        if (className == row.className)
            return std::make_shared<rowCodec>(row);
    return nullptr;
}

namespace {

template <class C> std::shared_ptr<baseCodec> madeIfOf(const baseCodec& codec)
{
    return typeid(codec) == typeid(C) ? std::make_shared<C>() : nullptr;
}

template <class... C> std::shared_ptr<baseCodec> firstOf(const baseCodec& codec)
{
    std::shared_ptr<baseCodec> made;
    ((made = made ? made : madeIfOf<C>(codec)), ...);
    return made;
}

} // namespace

std::shared_ptr<baseCodec> makeStatefulAudioCodecLike(const baseCodec& codec)
{
    if (typeid(codec) == typeid(rfc4733))
        return std::make_shared<rfc4733>(codec.getPayloadTypeRx());
    return firstOf<g722, g726, g729, g7231, g7221, g728, opus, isac, amr, amrwb, gsmefr, evs, ilbc, speex, silk, aac,
                   gsmfr, rta, lpc, lpc10, mpa, evrc, g718>(codec);
}

std::vector<std::shared_ptr<baseCodec>> buildCodecCatalogue()
{
    std::vector<std::shared_ptr<baseCodec>> catalogue;
    for (const codecClassInfo& row : codecClasses())
        catalogue.push_back(makeCodecByClassName(row.className));
    return catalogue;
}

} // namespace vq

#pragma once
// The Ogg output of the content engine: a Vorbis stream and, with video, a Theora stream, each
// page written to the file as soon as its stream yields it.
#include "media/ContentEngine.h"

#include <ogg/ogg.h>
#include <theora/theora.h>
#include <vorbis/codec.h>

#include <cstdio>
#include <string>

namespace vq {

struct ContentEngine::oggOutput {
    FILE* file = nullptr;
    bool withVideo = false;
    bool vorbisStarted = false;   // info, comment, analysis and block initialised
    bool theoraStarted = false;   // encoder initialised
    ogg_stream_state theoraStream{};
    ogg_stream_state vorbisStream{};
    bool theoraStreamOpen = false;
    bool vorbisStreamOpen = false;
    theora_state theoraState{};
    theora_info theoraInfo{};
    theora_comment theoraComment{};
    vorbis_info vorbisInfo{};
    vorbis_comment vorbisComment{};
    vorbis_dsp_state vorbisAnalysis{};
    vorbis_block vorbisBlock{};
    bool failed = false;
    std::string cause;            // why a page was not written

    ~oggOutput();
    // Writes the page; false (and failed set) when the file takes less.
    bool writePage(const ogg_page& page);
    // Writes every page the stream yields; with flush, also the partial one.
    bool writePages(ogg_stream_state& stream, bool flush);
};

} // namespace vq

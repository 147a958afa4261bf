// One analysis pass of the script editor (the scan that colours comments, strings and words,
// the indentation, the word before the cursor and the block matching around it) over a script of
// 5,000 and of 100,000 lines; beside it a plain scan of the same characters that only counts the
// line breaks, the floor of any pass over the whole text.
#include "scripting/luascript.h"
#include "scripting/scriptAnalysis.h"

#include <benchmark/benchmark.h>

#include <map>
#include <string>

using namespace vq;

namespace {

// Lines as scripts have them: comments, strings, the engine's words, declarations and blocks.
std::u16string scriptOf(int lines) {
    static const char16_t* block[] = {
        u"-- send one request and wait for its answer",
        u"function request(layer, count)",
        u"\tlocal answer = \"\"",
        u"\tfor i = 1, count do",
        u"\t\tprint(\"sending request \" .. i .. ' of ' .. count)",
        u"\t\tif waitForEvent(layer, \"ready\", 500) then",
        u"\t\t\tanswer = query(layer, \"status\") --[[ the status line ]]",
        u"\t\telse",
        u"\t\t\tsleep(100)",
        u"\t\tend",
        u"\tend",
        u"\treturn answer",
        u"end",
    };
    std::u16string text;
    for (int i = 0; i < lines; ++i) {
        text += block[i % (sizeof(block) / sizeof(block[0]))];
        text += u'\n';
    }
    return text;
}

const std::map<std::string, int>& engineWords() {
    static const std::map<std::string, int> words = [] {
        lua engine;
        auto table = engine.getCompletionWords();
        table.emplace("request", 6);
        return table;
    }();
    return words;
}

void BM_AnalysisPass(benchmark::State& state) {
    const std::u16string text = scriptOf(int(state.range(0)));
    const auto& words = engineWords();
    // The cursor on the "do" of a loop in the middle of the script.
    const int cursor = int(text.find(u"do\n", text.size() / 2));
    for (auto _ : state) {
        const scriptScanResult scan = scanScript(text, cursor, words);
        benchmark::DoNotOptimize(scan.markers.data());
        benchmark::DoNotOptimize(scriptIndentLevel(text, cursor));
        benchmark::DoNotOptimize(scriptTypedWord(text, cursor));
        std::vector<matchRange> ranges;
        if (!matchScriptPair(false, ranges, text, int(text.size()), cursor, bracketTable(), u""))
            if (!matchScriptPair(true, ranges, text, int(text.size()), cursor, blockTable(), u""))
                matchScriptPair(true, ranges, text, int(text.size()), cursor, functionBlockTable(), u"");
        benchmark::DoNotOptimize(ranges.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size() * sizeof(char16_t)));
}

// The peer: the same characters, only line breaks counted.
void BM_LineBreakCount(benchmark::State& state) {
    const std::u16string text = scriptOf(int(state.range(0)));
    for (auto _ : state) {
        int64_t breaks = 0;
        for (char16_t c : text) breaks += c == u'\n';
        benchmark::DoNotOptimize(breaks);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size() * sizeof(char16_t)));
}

} // namespace

BENCHMARK(BM_AnalysisPass)->Arg(5000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LineBreakCount)->Arg(5000)->Arg(100000)->Unit(benchmark::kMillisecond);

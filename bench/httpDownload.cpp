// httpDownload of a 64 MB file from lighttpd on loopback, beside `curl -o /dev/null` of the same
// URL in the same run; both figures in bytes per second. Both write to /dev/null.
#include "tests/framework/httpTestUtil.h"

#include "framework/util/httpClient.h"
#include "framework/util/processSettings.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>

namespace {

constexpr size_t FILE_SIZE = 64u << 20;

// One server for the whole run.
http_test::lighttpdServer* server()
{
    static std::unique_ptr<http_test::lighttpdServer> web = [] {
        auto s = std::make_unique<http_test::lighttpdServer>();
        if (!s->start())
            return std::unique_ptr<http_test::lighttpdServer>();
        std::string block(1 << 20, '\0');
        for (size_t i = 0; i < block.size(); ++i)
            block[i] = char(i * 131 + i / 977);
        std::string content;
        content.reserve(FILE_SIZE);
        while (content.size() < FILE_SIZE)
            content += block;
        http_test::writeFile(s->www("big.bin"), content);
        return s;
    }();
    return web.get();
}

void BM_httpDownload(benchmark::State& state)
{
    auto* web = server();
    if (!web) {
        state.SkipWithError("lighttpd is not available");
        return;
    }
    vq::setWebProxy("", "", "", false);
    const std::string url = web->url("/big.bin");
    for (auto _ : state) {
        std::string output = "/dev/null";
        if (!vq::httpDownload(url, output, false, nullptr, 10000)) {
            state.SkipWithError("download failed");
            break;
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(FILE_SIZE));
}
BENCHMARK(BM_httpDownload)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

// The peer's figure: the curl program fetching the same URL.
void BM_curlDownload(benchmark::State& state)
{
    auto* web = server();
    if (!web || !http_test::haveTool("curl")) {
        state.SkipWithError("lighttpd or curl is not available");
        return;
    }
    const std::string command = "curl -s --noproxy '*' -o /dev/null " + web->url("/big.bin");
    for (auto _ : state) {
        if (std::system(command.c_str()) != 0) {
            state.SkipWithError("curl failed");
            break;
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(FILE_SIZE));
}
BENCHMARK(BM_curlDownload)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

} // namespace

// The user agent's hot paths under many dialogs: finding the dialog of a received request by
// its tag, making tags, Via branches and Call-IDs, and the removal pass over a list with finished
// dialogs; beside them the Digest answer to a challenge. No peer library has these paths; the
// sip layer's calls-per-second bench measures them inside whole calls.
#include "sip/stack/SipEndPoint.h"
#include "sip/stack/sipDigest.h"

#include <benchmark/benchmark.h>

#include <memory>
#include <string>

using namespace vq;

namespace {

class benchEndPoint : public SipEndPoint {
public:
    benchEndPoint() : SipEndPoint("bench", 5060, 0, -1)
    {
        SetLocalAddressText("192.0.2.10");
        SetAdvertisedPort(5060);
    }
};

void fill(benchEndPoint& ep, int count)
{
    for (int i = 0; i < count; ++i) {
        SipConnection* d = ep.NewConnection(("call" + std::to_string(i) + "@h").c_str());
        d->SetFrom(("<sip:peer@h>;tag=T" + std::to_string(i)).c_str());
    }
}

void lookupByTag(benchmark::State& state)
{
    benchEndPoint ep;
    const int count = int(state.range(0));
    fill(ep, count);
    XPTransaction request(&ep, "192.0.2.20", 5060, false, "in", nullptr);
    request.Parse("BYE sip:a@h SIP/2.0\nFrom: <sip:peer@h>;tag=T" + std::to_string(count / 2) +
                  "\nTo: <sip:a@h>;tag=x\nCall-ID: c@h\nCSeq: 2 BYE\nContent-Length: 0\n\n");
    for (auto _ : state)
        benchmark::DoNotOptimize(ep.GetSipConnection(&request));
    state.counters["lookups/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(lookupByTag)->Arg(100)->Arg(10000);

void identifiers(benchmark::State& state)
{
    benchEndPoint ep;
    ep.SetNumericCallId(false);
    std::string tag, via, callId;
    for (auto _ : state) {
        ep.GenerateTag(tag);
        ep.GenerateVia(via, false, 1);
        ep.GenerateCallId(callId, nullptr);
        benchmark::DoNotOptimize(tag.data());
    }
    state.counters["sets/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(identifiers);

void removalPass(benchmark::State& state)
{
    const int count = int(state.range(0));
    for (auto _ : state) {
        state.PauseTiming();
        auto ep = std::make_unique<benchEndPoint>();
        fill(*ep, count);
        int n = 0;
        for (BasicObject* o = ep->GetConnectionList()->GetFirst(); o; o = o->GetNext())
            if (n++ % 2 == 0)
                static_cast<SipConnection*>(o)->SetTerminate(true);
        state.ResumeTiming();
        ep->BeforeReceive();
        state.PauseTiming();
        ep.reset();
        state.ResumeTiming();
    }
    state.counters["dialogs/s"] =
        benchmark::Counter(double(state.iterations()) * double(count), benchmark::Counter::kIsRate);
}
BENCHMARK(removalPass)->Arg(1000)->Unit(benchmark::kMillisecond);

void digestAnswer(benchmark::State& state)
{
    std::string out;
    for (auto _ : state)
        buildDigestAuthorization(nullptr, "Digest realm=\"vq.test\", nonce=\"abc\", qop=\"auth\", algorithm=MD5",
                                 "sip:vq.test", "alice", "s3cret", "REGISTER", 1, false, out, "", nullptr);
    state.counters["answers/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(digestAnswer);

} // namespace


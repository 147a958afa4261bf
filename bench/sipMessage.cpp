// SIP messages per second through the message layer: framing of one datagram, parsing, the
// Call-ID, CSeq and Via lookups and building a 200 reply, on sipp's INVITE with SDP; beside
// libosip2 parsing the same text, reading the same headers and writing the message back, in the
// same run on one thread. The counters give both rates and their ratio (goal: at least 0.5).
#include "sip/stack/XPEndPoint.h"

#include <benchmark/benchmark.h>
#include <osipparser2/osip_parser.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

using namespace vq;

namespace {

std::string invite()
{
    std::ifstream in(std::string(VQ_SOURCE_DIR) + "/tests/sip/data/sippInvite.txt", std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

class answeringEndPoint : public XPEndPoint {
public:
    answeringEndPoint() : XPEndPoint("bench", 5060, 0, -1) {}
    bool AcceptReceived(XPTransaction* t) override
    {
        const char* callId = t->GetHeaderOrCompact("Call-ID", "i", 1);
        const char* cseq = t->GetHeader("CSeq", 1);
        const char* via = t->GetHeaderOrCompact("Via", "v", 1);
        if (!callId || !cseq || !via)
            std::abort();
        XPTransaction reply(this, t->GetAddress().c_str(), t->GetPort(), true, "InviteOk", nullptr);
        reply.AddLine("SIP/2.0 200 OK");
        reply.CopyHeader(t, "Via", "Via", "v");
        reply.CopyHeader(t, "From", "From", "f");
        reply.CopyHeader(t, "To", "To", "t");
        reply.CopyHeader(t, "Call-ID", "Call-ID", "i");
        reply.CopyHeader(t, "CSeq", "CSeq", nullptr);
        std::unique_ptr<XPMessage> m(reply.BuildMessage());
        bytes += m->GetDataLength();
        return false;
    }
    uint64_t bytes = 0;
};

double oursPerSecond(const std::string& text, int count)
{
    answeringEndPoint ep;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < count; ++i)
        ep.ReceiveChunk(text.data(), text.size(), "127.0.0.1", 5061, false);
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    benchmark::DoNotOptimize(ep.bytes);
    return count / s;
}

double osipPerSecond(const std::string& text, int count)
{
    size_t written = 0;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < count; ++i) {
        osip_message_t* m = nullptr;
        osip_message_init(&m);
        if (osip_message_parse(m, text.data(), text.size()) != 0)
            std::abort();
        osip_call_id_t* callId = osip_message_get_call_id(m);
        osip_cseq_t* cseq = osip_message_get_cseq(m);
        osip_via_t* via = nullptr;
        osip_message_get_via(m, 0, &via);
        if (!callId || !cseq || !via)
            std::abort();
        char* out = nullptr;
        size_t length = 0;
        osip_message_to_str(m, &out, &length);
        written += length;
        osip_free(out);
        osip_message_free(m);
    }
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    benchmark::DoNotOptimize(written);
    return count / s;
}

void BM_SipMessageParseAndAnswer(benchmark::State& state)
{
    parser_init();
    const std::string text = invite();
    constexpr int COUNT = 20000;
    double ours = 0, theirs = 0;
    for (auto _ : state) {
        ours = oursPerSecond(text, COUNT);
        theirs = osipPerSecond(text, COUNT);
    }
    state.counters["ours_msgs_per_s"] = ours;
    state.counters["libosip2_msgs_per_s"] = theirs;
    state.counters["ratio"] = ours / theirs;
}

} // namespace

BENCHMARK(BM_SipMessageParseAndAnswer)->Iterations(3)->Unit(benchmark::kMillisecond);

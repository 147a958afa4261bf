// The mqtt client engine's connection adapter, fed as the layer graph feeds it: bytes that pass
// what a pbuf chain can count (16 bits) reach the engine whole, in pieces, and an engine that
// closes the connection while it takes one gets no more.
#include "iot/mqttTransport.h"
#include "net/tcpLwipAccess.h"

#include "lwip/altcp.h"
#include "lwip/altcp_tcp.h"
#include "lwip/pbuf.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

extern "C" altcp_pcb* altcp_tls_wrap(altcp_tls_config* config, altcp_pcb* inner);

namespace vq::test {
namespace {

// MQTT PUBLISH frames (topic "t") with payloads of the given sizes, so that the adapter's frame
// check lets them all through.
std::string publishFrames(const std::vector<size_t>& payloads) {
    std::string out;
    for (size_t i = 0; i < payloads.size(); ++i) {
        std::string body = std::string("\0\1t", 3) + std::string(payloads[i], char('a' + i % 26));
        out += char(0x30);
        for (size_t n = body.size();;) {
            const uint8_t b = uint8_t(n % 128);
            n /= 128;
            out += char(n ? b | 0x80 : b);
            if (!n) break;
        }
        out += body;
    }
    return out;
}

// Stands where the engine would: keeps each piece, and closes the connection on the piece
// numbered closeAt (as the engine does on a packet it refuses).
struct standInEngine {
    std::vector<std::string> pieces;
    std::vector<size_t> totals;
    bool chained = true;   // each piece's total is what its chain holds
    size_t closeAt = 0;    // 0: never
    bool sawEnd = false;

    static err_t recv(void* arg, altcp_pcb* conn, pbuf* p, err_t) {
        auto* self = static_cast<standInEngine*>(arg);
        if (!p) {
            self->sawEnd = true;
            return ERR_OK;
        }
        std::string piece;
        size_t sum = 0;
        for (pbuf* q = p; q; q = q->next) {
            piece.append(static_cast<const char*>(q->payload), q->len);
            sum += q->len;
        }
        self->totals.push_back(p->tot_len);
        if (sum != p->tot_len) self->chained = false;
        self->pieces.push_back(piece);
        pbuf_free(p);
        if (self->closeAt && self->pieces.size() == self->closeAt) {
            altcp_recv(conn, nullptr);
            altcp_close(conn);
        }
        return ERR_OK;
    }
};

class mqttTransportFeed : public ::testing::Test {
protected:
    void SetUp() override {
        config.layerTransport = true;   // no layer: the adapter's close only frees the connection
        lwipCore core;
        altcp_pcb* inner = altcp_tcp_new_ip_type(IPADDR_TYPE_ANY);
        ASSERT_NE(inner, nullptr);
        conn = altcp_tls_wrap(&config, inner);
        ASSERT_NE(conn, nullptr);
        altcp_arg(conn, &engine);
        altcp_recv(conn, standInEngine::recv);
    }
    void TearDown() override {
        lwipCore core;
        if (conn && config.ended == 0) altcp_close(conn);
    }
    bool feed(const std::string& bytes) {
        lwipCore core;
        return mqttTransport::received(conn, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    }

    altcp_tls_config config;
    altcp_pcb* conn = nullptr;
    standInEngine engine;
};

// Up to a full TCP window and a record beyond it, and far more: every byte arrives, in order, in
// pieces whose totals fit 16 bits.
TEST_F(mqttTransportFeed, largeBurstsArriveWholeInCountablePieces) {
    for (const std::vector<size_t>& payloads : std::vector<std::vector<size_t>>{
             {100}, {65000}, {64240, 16384}, {200000}, {70000, 3, 130000}}) {
        engine.pieces.clear();
        engine.totals.clear();
        const std::string bytes = publishFrames(payloads);
        ASSERT_TRUE(feed(bytes)) << bytes.size();
        std::string joined;
        for (size_t i = 0; i < engine.pieces.size(); ++i) {
            EXPECT_LE(engine.totals[i], mqttTransport::pieceLimit);
            EXPECT_EQ(engine.totals[i], engine.pieces[i].size());
            joined += engine.pieces[i];
        }
        EXPECT_TRUE(engine.chained);
        EXPECT_EQ(joined.size(), bytes.size());
        EXPECT_TRUE(joined == bytes) << "bytes lost or reordered in a burst of " << bytes.size();
        EXPECT_EQ(engine.pieces.size(), (bytes.size() + mqttTransport::pieceLimit - 1) / mqttTransport::pieceLimit);
        EXPECT_FALSE(engine.sawEnd);
    }
}

// The engine closes the connection while it takes the first piece: the rest of the burst is
// dropped without the adapter touching the freed connection (the sanitizer would see it).
TEST_F(mqttTransportFeed, noPieceFollowsTheEnginesClose) {
    engine.closeAt = 1;
    EXPECT_TRUE(feed(publishFrames({200000})));
    EXPECT_EQ(engine.pieces.size(), 1u);
    EXPECT_EQ(config.ended, 1u);
}

// A stream whose framing breaks (a remaining length of five bytes) ends the connection towards
// the engine instead of reaching it, also when it comes after a first countable piece.
TEST_F(mqttTransportFeed, brokenFramingEndsTheStream) {
    std::string bytes = publishFrames({70000});
    bytes += std::string("\x30\xff\xff\xff\xff\x01", 6);
    EXPECT_TRUE(feed(bytes));
    EXPECT_EQ(engine.pieces.size(), 1u);
    EXPECT_TRUE(engine.sawEnd);
}

} // namespace
} // namespace vq::test

// The mqtt client engine's connection adapter, fed as the layer graph feeds it: bytes that pass
// what a pbuf chain can count (16 bits) reach the engine whole, in pieces that end where the
// engine can take the next, and an engine that closes the connection while it takes one gets no
// more.
#include <arpa/inet.h>   // the system's socket headers before lwIP's

#include "iot/mqtt.h"
#include "iot/mqttTransport.h"
#include "net/tcpLwipAccess.h"

#include "lwip/altcp.h"
#include "lwip/altcp_tcp.h"
#include "lwip/apps/mqtt.h"
#include "lwip/apps/mqtt_priv.h"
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

// Up to a full TCP window and a record beyond it, and far more, arriving at once or in parts
// that end anywhere: every byte arrives, in order, in pieces whose totals fit 16 bits.
TEST_F(mqttTransportFeed, burstsArriveWholeInCountablePieces) {
    struct row {
        std::vector<size_t> payloads;
        std::vector<size_t> parts;   // lengths of the arrivals before the last; none: all at once
    };
    for (const row& r : std::vector<row>{{{100}, {}},
                                         {{65000}, {}},
                                         {{64240, 16384}, {}},
                                         {{200000}, {}},
                                         {{70000, 3, 130000}, {}},
                                         {{1000, 1000}, {1, 1, 500, 127, 700}},
                                         {{300000}, {64240, 16384, 3}}}) {
        engine.pieces.clear();
        engine.totals.clear();
        const std::string bytes = publishFrames(r.payloads);
        size_t at = 0;
        for (size_t part : r.parts) {
            ASSERT_TRUE(feed(bytes.substr(at, part)));
            at += part;
        }
        ASSERT_TRUE(feed(bytes.substr(at)));
        std::string joined;
        for (size_t i = 0; i < engine.pieces.size(); ++i) {
            EXPECT_LE(engine.totals[i], mqttTransport::pieceLimit);
            EXPECT_EQ(engine.totals[i], engine.pieces[i].size());
            joined += engine.pieces[i];
        }
        EXPECT_TRUE(engine.chained);
        EXPECT_EQ(joined.size(), bytes.size());
        EXPECT_TRUE(joined == bytes) << "bytes lost or reordered in a burst of " << bytes.size();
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
// the engine instead of reaching it, the bytes before the break in the same arrival included.
TEST_F(mqttTransportFeed, brokenFramingEndsTheStream) {
    std::string bytes = publishFrames({70000});
    bytes += std::string("\x30\xff\xff\xff\xff\x01", 6);
    EXPECT_TRUE(feed(bytes));
    EXPECT_EQ(engine.pieces.size(), 0u);
    EXPECT_TRUE(engine.sawEnd);
}

// lwIP's engine itself behind the adapter: publications longer than its buffer, arriving in
// parts that end anywhere (in a header, inside its buffer, beyond 64 KB), reach its data callback
// whole and in order.
struct engineOutcome {
    bool accepted = false;
    std::string data;
    int ends = 0;
    static void onConnection(mqtt_client_t*, void* arg, mqtt_connection_status_t status) {
        static_cast<engineOutcome*>(arg)->accepted = status == MQTT_CONNECT_ACCEPTED;
    }
    static void onPublish(void*, const char*, u32_t) {}
    static void onData(void* arg, const u8_t* data, u16_t length, u8_t flags) {
        auto* self = static_cast<engineOutcome*>(arg);
        self->data.append(reinterpret_cast<const char*>(data), length);
        if (flags & MQTT_DATA_FLAG_LAST) ++self->ends;
    }
};

TEST(mqttTransportEngine, longPublicationsReachTheEngineWholeHoweverTheyArrive) {
    const std::vector<size_t> payloads = {1000, 70000, 200000};
    const std::string bytes = publishFrames(payloads);
    std::string expected;
    for (size_t i = 0; i < payloads.size(); ++i) expected += std::string(payloads[i], char('a' + i % 26));
    mqtt layer;   // carries the engine's bytes down; nothing is below it
    for (const std::vector<size_t>& parts : std::vector<std::vector<size_t>>{
             {}, {1, 2, 3, 500, 127, 1460, 1460}, {1460, 1460, 1460, 1460}, {16384, 16384, 64240, 80000}}) {
        SCOPED_TRACE(parts.size());
        lwipCore core;
        mqtt_client_t* client = mqtt_client_new();
        ASSERT_NE(client, nullptr);
        altcp_tls_config config;
        config.layer = &layer;
        config.layerTransport = true;
        mqtt_connect_client_info_t info{};
        info.client_id = "vq-long";
        info.keep_alive = 20;
        info.tls_config = &config;
        ip_addr_t broker{};
        engineOutcome seen;
        ASSERT_EQ(mqtt_client_connect(client, &broker, 1883, engineOutcome::onConnection, &seen, &info), ERR_OK);
        mqtt_set_inpub_callback(client, engineOutcome::onPublish, engineOutcome::onData, &seen);
        mqttTransport::connected(client->conn);
        const uint8_t connack[] = {0x20, 0x02, 0x00, 0x00};
        ASSERT_TRUE(mqttTransport::received(client->conn, connack, sizeof connack));
        ASSERT_TRUE(seen.accepted);
        size_t at = 0;
        for (size_t part : parts) {
            ASSERT_TRUE(mqttTransport::received(client->conn, reinterpret_cast<const uint8_t*>(bytes.data()) + at, part));
            at += part;
        }
        ASSERT_TRUE(mqttTransport::received(client->conn, reinterpret_cast<const uint8_t*>(bytes.data()) + at,
                                            bytes.size() - at));
        EXPECT_EQ(seen.ends, 3);
        EXPECT_EQ(seen.data.size(), expected.size());
        EXPECT_TRUE(seen.data == expected) << "bytes lost or reordered";
        EXPECT_NE(client->conn, nullptr) << "the engine closed the connection";
        mqtt_disconnect(client);
        mqtt_client_free(client);
    }
}

} // namespace
} // namespace vq::test

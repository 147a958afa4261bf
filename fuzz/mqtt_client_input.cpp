// Bytes of a broker into lwIP's MQTT client engine, through the connection adapter of the layer
// graph, without reading outside what arrived. The engine connects (its CONNECT goes down an
// mqtt layer with nothing below), then the input arrives as records: a length byte, then that
// many bytes (fewer at the end) received on the connection. Once the engine reports a connection
// it also subscribes and publishes at QoS 0, 1 and 2, so acknowledgements find requests waiting.
#include <arpa/inet.h>   // the system's socket headers before lwIP's

#include "iot/mqtt.h"
#include "iot/mqttTransport.h"
#include "net/tcpLwipAccess.h"

#include "lwip/apps/mqtt.h"
#include "lwip/apps/mqtt_priv.h"

#include <cstddef>
#include <cstdint>

namespace {

struct outcome {
    bool accepted = false;
    size_t dataBytes = 0;
    int requests = 0;
};

void onConnection(mqtt_client_t*, void* arg, mqtt_connection_status_t status) {
    static_cast<outcome*>(arg)->accepted = status == MQTT_CONNECT_ACCEPTED;
}
void onRequest(void* arg, err_t) { ++static_cast<outcome*>(arg)->requests; }
void onPublish(void*, const char* topic, u32_t) {
    if (!topic) __builtin_trap();
}
void onData(void* arg, const u8_t* data, u16_t length, u8_t) {
    if (length && !data) __builtin_trap();
    static_cast<outcome*>(arg)->dataBytes += length;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    vq::mqtt layer;   // carries the engine's bytes down; nothing is below it
    outcome seen;
    {
        vq::lwipCore core;
        mqtt_client_t* client = mqtt_client_new();
        if (!client) return 0;
        altcp_tls_config config;
        config.layer = &layer;
        config.layerTransport = true;
        mqtt_connect_client_info_t info{};
        info.client_id = "fuzz";
        info.keep_alive = 20;
        info.tls_config = &config;
        ip_addr_t broker{};
        if (mqtt_client_connect(client, &broker, 1883, onConnection, &seen, &info) == ERR_OK) {
            mqtt_set_inpub_callback(client, onPublish, onData, &seen);
            vq::mqttTransport::connected(client->conn);
            bool asked = false;
            size_t at = 0;
            while (at < size && client->conn) {
                size_t length = data[at++];
                if (length > size - at) length = size - at;
                if (length) vq::mqttTransport::received(client->conn, data + at, length);
                at += length;
                if (seen.accepted && !asked && client->conn) {
                    asked = true;
                    mqtt_sub_unsub(client, "vq/in", 1, onRequest, &seen, 1);
                    for (u8_t qos = 0; qos <= 2; ++qos) mqtt_publish(client, "vq/out", "42", 2, qos, 0, onRequest, &seen);
                }
            }
            if (client->conn) vq::mqttTransport::closed(client->conn);
        }
        mqtt_disconnect(client);
        mqtt_client_free(client);
    }
    return seen.dataBytes == size_t(-1);
}

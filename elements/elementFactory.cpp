#include "elements/elementFactory.h"

#include "elements/configElement.h"
#include "elements/media/asrElement.h"
#include "elements/media/cameraElement.h"
#include "elements/media/detectorElement.h"
#include "elements/media/freePBXElement.h"
#include "elements/media/ftElement.h"
#include "elements/media/generatorElement.h"
#include "elements/media/playbackElement.h"
#include "elements/media/playerElement.h"
#include "elements/media/qosElement.h"
#include "elements/media/recorderElement.h"
#include "elements/media/pcapPlayerElement.h"
#include "elements/media/rtcpElement.h"
#include "elements/media/rtpElement.h"
#include "elements/media/srtpElement.h"
#include "elements/media/timerElement.h"
#include "elements/media/ttsElement.h"
#include "elements/network/actuatorElement.h"
#include "elements/network/ads1015Element.h"
#include "elements/network/awsElement.h"
#include "elements/network/azureElement.h"
#include "elements/network/bleElement.h"
#include "elements/network/bmp280Element.h"
#include "elements/network/coapElement.h"
#include "elements/network/dhcpElement.h"
#include "elements/network/echoElement.h"
#include "elements/network/ethernetElement.h"
#include "elements/network/fourGElement.h"
#include "elements/network/httpElement.h"
#include "elements/network/mdnsElement.h"
#include "elements/network/i2cElement.h"
#include "elements/network/ieee802154Element.h"
#include "elements/network/ieee80211Element.h"
#include "elements/network/impairElement.h"
#include "elements/network/ioElement.h"
#include "elements/network/ipElement.h"
#include "elements/network/loWPANElement.h"
#include "elements/network/loraElement.h"
#include "elements/network/lowLevelIfElement.h"
#include "elements/network/mqttElement.h"
#include "elements/network/nbIoTElement.h"
#include "elements/network/routerElement.h"
#include "elements/network/sipElement.h"
#include "elements/network/sensorElement.h"
#include "elements/network/spiElement.h"
#include "elements/network/snmpElement.h"
#include "elements/network/tcpElement.h"
#include "elements/network/tlsElement.h"
#include "elements/network/uartElement.h"
#include "elements/network/udpElement.h"
#include "elements/network/wiresharkElement.h"

#include <mutex>
#include <new>

namespace vq {

namespace {

struct factoryRow {
    std::vector<std::string> keys;
    elementConstructor construct = nullptr;
};

struct factoryTable {
    std::mutex lock;
    std::vector<factoryRow> rows;
};

void fillBuiltInRows(factoryTable& t) {
    // The rows in their order of testing; the classes that exist so far fill theirs below.
    static const std::vector<std::vector<std::string>> order = {
        {"virtualPhy"}, {"ethernet"}, {"ip"}, {"6lowpan"}, {"6lobtle"}, {"802154"}, {"ble"}, {"lora"},
        {"nbiot", "ltem"}, {"80211"}, {"4g"}, {"generator"}, {"stun"}, {"player"}, {"tts"}, {"asr"},
        {"audio"}, {"camera"}, {"router"}, {"recorder"}, {"qos"}, {"impair"}, {"markovImpair"},
        {"capacity"}, {"coap"}, {"mqtt"}, {"iotSensor"}, {"iotActuator"}, {"bind"}, {"raw"}, {"bmp280"},
        {"ads1015"}, {"aws"}, {"azure"}, {"freepbx"}, {"gpio"}, {"i2c"}, {"uart"}, {"spi"}, {"mdns"},
        {"snmp"}, {"pcap"}, {"ft"}, {"timer"}, {"detector"}, {"wireshark"}, {"udp"}, {"quic"}, {"config"},
        {"tcp"}, {"tls", "dtls"}, {"echo"}, {"http"}, {"rtp"}, {"srtp"}, {"dhcp"}, {"rtcp", "srtcp"}, {"sip"},
    };
    for (const auto& keys : order) t.rows.push_back({keys, nullptr});
    auto fill = [&](const std::string& key, elementConstructor construct) {
        for (factoryRow& row : t.rows)
            for (const std::string& k : row.keys)
                if (k == key) row.construct = construct;
    };
    fill("virtualPhy", [](clientIf* c, const std::string& name, const std::string&) -> networkElement* {
        return new (std::nothrow) virtualLowLevelIfElement(c, name);
    });
    fill("ethernet", [](clientIf* c, const std::string& name, const std::string&) -> networkElement* {
        return new (std::nothrow) ethernetElement(c, name, std::string());
    });
    fill("ip", [](clientIf* c, const std::string& name, const std::string&) -> networkElement* {
        return new (std::nothrow) ipElement(c, name, true);
    });
    fill("6lowpan", [](clientIf* c, const std::string& name, const std::string&) -> networkElement* {
        return new (std::nothrow) loWPANElement(c, name);
    });
    fill("6lobtle", [](clientIf* c, const std::string& name, const std::string&) -> networkElement* {
        return new (std::nothrow) loBTLEElement(c, name);
    });
    fill("802154", [](clientIf* c, const std::string& name, const std::string&) -> networkElement* {
        return new (std::nothrow) ieee802154Element(c, name);
    });
    fill("ble", [](clientIf* c, const std::string& name, const std::string&) -> networkElement* {
        return new (std::nothrow) bleElement(c, name);
    });
    fill("lora", [](clientIf* c, const std::string& name, const std::string&) -> networkElement* {
        return new (std::nothrow) loraElement(c, name);
    });
    // One class for both keys; it is told which one was asked for.
    for (const char* key : {"nbiot", "ltem"})
        fill(key, [](clientIf* c, const std::string& name, const std::string& asked) -> networkElement* {
            return new (std::nothrow) nbIoTElement(c, name, asked);
        });
    fill("80211", [](clientIf* c, const std::string& name, const std::string&) -> networkElement* {
        return new (std::nothrow) ieee80211Element(c, name);
    });
    fill("4g", [](clientIf* c, const std::string& name, const std::string&) -> networkElement* {
        return new (std::nothrow) fourGElement(c, name);
    });
    fill("wireshark", [](clientIf* c, const std::string& name, const std::string&) -> networkElement* {
        return new (std::nothrow) wiresharkElement(c, name);
    });
    fill("router", [](clientIf* c, const std::string& name, const std::string&) -> networkElement* {
        return new (std::nothrow) routerElement(c, name);
    });
    fill("impair", [](clientIf* c, const std::string& name, const std::string&) -> networkElement* {
        return new (std::nothrow) impairElement(c, name);
    });
    fill("markovImpair", [](clientIf* c, const std::string& name, const std::string&) -> networkElement* {
        return new (std::nothrow) markovImpairElement(c, name);
    });
    fill("capacity", [](clientIf* c, const std::string& name, const std::string&) -> networkElement* {
        return new (std::nothrow) capacityElement(c, name);
    });
    fill("bind", [](clientIf* c, const std::string& name, const std::string&) -> networkElement* {
        return new (std::nothrow) bindElement(c, name);
    });
    fill("raw", [](clientIf* c, const std::string& name, const std::string&) -> networkElement* {
        return new (std::nothrow) rawElement(c, name);
    });
    // Transport elements take the next default port of their class.
    fill("udp", [](clientIf* c, const std::string& name, const std::string&) -> networkElement* {
        return new (std::nothrow) udpElement(c, name, 0);
    });
    fill("quic", [](clientIf* c, const std::string& name, const std::string&) -> networkElement* {
        return new (std::nothrow) quicElement(c, name);
    });
    fill("tcp", [](clientIf* c, const std::string& name, const std::string&) -> networkElement* {
        return new (std::nothrow) tcpElement(c, name, 0);
    });
    fill("echo", [](clientIf* c, const std::string& name, const std::string&) -> networkElement* {
        return new (std::nothrow) echoElement(c, name, false);
    });
    fill("dhcp", [](clientIf* c, const std::string& name, const std::string&) -> networkElement* {
        return new (std::nothrow) dhcpElement(c, name);
    });
    fill("config", [](clientIf* c, const std::string& name, const std::string&) -> networkElement* {
        return new (std::nothrow) configElement(c, name);
    });
    // Media interfaces start as audio.
    fill("rtp", [](clientIf* c, const std::string& name, const std::string&) -> networkElement* {
        return new (std::nothrow) rtpElement(c, name, 0);
    });
    fill("srtp", [](clientIf* c, const std::string& name, const std::string&) -> networkElement* {
        return new (std::nothrow) srtpElement(c, name, 0);
    });
    fill("generator", [](clientIf* c, const std::string& name, const std::string&) -> networkElement* {
        return new (std::nothrow) generatorElement(c, name);
    });
    fill("detector", [](clientIf* c, const std::string& name, const std::string&) -> networkElement* {
        return new (std::nothrow) detectorElement(c, name);
    });
    fill("timer", [](clientIf* c, const std::string& name, const std::string&) -> networkElement* {
        return new (std::nothrow) timerElement(c, name);
    });
    fill("player", [](clientIf* c, const std::string& name, const std::string&) -> networkElement* {
        return new (std::nothrow) playerElement(c, name);
    });
    fill("recorder", [](clientIf* c, const std::string& name, const std::string&) -> networkElement* {
        return new (std::nothrow) recorderElement(c, name);
    });
    fill("qos", [](clientIf* c, const std::string& name, const std::string&) -> networkElement* {
        return new (std::nothrow) qosElement(c, name);
    });
    fill("tts", [](clientIf* c, const std::string& name, const std::string&) -> networkElement* {
        return new (std::nothrow) ttsElement(c, name);
    });
    fill("asr", [](clientIf* c, const std::string& name, const std::string&) -> networkElement* {
        return new (std::nothrow) asrElement(c, name);
    });
    fill("ft", [](clientIf* c, const std::string& name, const std::string&) -> networkElement* {
        return new (std::nothrow) ftElement(c, name);
    });
    fill("camera", [](clientIf* c, const std::string& name, const std::string&) -> networkElement* {
        return new (std::nothrow) cameraElement(c, name);
    });
    fill("audio", [](clientIf* c, const std::string& name, const std::string&) -> networkElement* {
        return new (std::nothrow) playbackElement(c, name);
    });
    fill("freepbx", [](clientIf* c, const std::string& name, const std::string&) -> networkElement* {
        return new (std::nothrow) freePBXElement(c, name);
    });
    // The row's second key has no class of its own.
    fill("rtcp", [](clientIf* c, const std::string& name, const std::string& asked) -> networkElement* {
        return asked == "rtcp" ? new (std::nothrow) rtcpElement(c, name) : nullptr;
    });
    fill("sip", [](clientIf* c, const std::string& name, const std::string&) -> networkElement* {
        return new (std::nothrow) vyxSipElement(c, name);
    });
    fill("coap", [](clientIf* c, const std::string& name, const std::string&) -> networkElement* {
        return new (std::nothrow) coapElement(c, name);
    });
    fill("mqtt", [](clientIf* c, const std::string& name, const std::string&) -> networkElement* {
        return new (std::nothrow) mqttElement(c, name);
    });
    fill("http", [](clientIf* c, const std::string& name, const std::string&) -> networkElement* {
        return new (std::nothrow) httpElement(c, name);
    });
    // One class for both keys; it is told which one was asked for.
    for (const char* key : {"tls", "dtls"})
        fill(key, [](clientIf* c, const std::string& name, const std::string& asked) -> networkElement* {
            return new (std::nothrow) tlsElement(c, name, asked);
        });
    fill("mdns", [](clientIf* c, const std::string& name, const std::string&) -> networkElement* {
        return new (std::nothrow) mdnsElement(c, name);
    });
    fill("snmp", [](clientIf* c, const std::string& name, const std::string&) -> networkElement* {
        return new (std::nothrow) snmpElement(c, name);
    });
    fill("aws", [](clientIf* c, const std::string& name, const std::string&) -> networkElement* {
        return new (std::nothrow) awsElement(c, name);
    });
    fill("azure", [](clientIf* c, const std::string& name, const std::string&) -> networkElement* {
        return new (std::nothrow) azureElement(c, name);
    });
    fill("iotSensor", [](clientIf* c, const std::string& name, const std::string&) -> networkElement* {
        return new (std::nothrow) sensorElement(c, name);
    });
    fill("iotActuator", [](clientIf* c, const std::string& name, const std::string&) -> networkElement* {
        return new (std::nothrow) actuatorElement(c, name);
    });
    fill("gpio", [](clientIf* c, const std::string& name, const std::string&) -> networkElement* {
        return new (std::nothrow) ioElement(c, name);
    });
    fill("i2c", [](clientIf* c, const std::string& name, const std::string&) -> networkElement* {
        return new (std::nothrow) i2cElement(c, name);
    });
    fill("spi", [](clientIf* c, const std::string& name, const std::string&) -> networkElement* {
        return new (std::nothrow) spiElement(c, name);
    });
    fill("uart", [](clientIf* c, const std::string& name, const std::string&) -> networkElement* {
        return new (std::nothrow) uartElement(c, name);
    });
    fill("bmp280", [](clientIf* c, const std::string& name, const std::string&) -> networkElement* {
        return new (std::nothrow) bmp280Element(c, name);
    });
    fill("ads1015", [](clientIf* c, const std::string& name, const std::string&) -> networkElement* {
        return new (std::nothrow) ads1015Element(c, name);
    });
    fill("pcap", [](clientIf* c, const std::string& name, const std::string&) -> networkElement* {
        return new (std::nothrow) pcapPlayerElement(c, name);
    });
}

factoryTable& table() {
    static factoryTable t;
    static std::once_flag once;
    std::call_once(once, [] { fillBuiltInRows(t); });
    return t;
}

} // namespace

bool registerElementClass(const std::string& key, elementConstructor construct) {
    if (key.empty() || !construct) return false;
    factoryTable& t = table();
    std::lock_guard g(t.lock);
    for (factoryRow& row : t.rows)
        for (const std::string& k : row.keys)
            if (k == key) {
                row.construct = construct;
                return true;
            }
    t.rows.push_back({{key}, construct});
    return true;
}

networkElement* constructElement(clientIf* client, const std::string& key, const std::string& name) {
    elementConstructor construct = nullptr;
    {
        factoryTable& t = table();
        std::lock_guard g(t.lock);
        for (const factoryRow& row : t.rows) {
            bool match = false;
            for (const std::string& k : row.keys) match = match || k == key;
            if (!match) continue;
            construct = row.construct;
            break;
        }
    }
    return construct ? construct(client, name, key) : nullptr;
}

std::vector<std::string> elementTypeKeys() {
    factoryTable& t = table();
    std::lock_guard g(t.lock);
    std::vector<std::string> keys;
    for (const factoryRow& row : t.rows)
        for (const std::string& k : row.keys) keys.push_back(k);
    return keys;
}

} // namespace vq

#include "elements/elementCatalogue.h"

#include "elements/configElement.h"
#include "elements/media/asrElement.h"
#include "elements/media/cameraElement.h"
#include "elements/media/detectorElement.h"
#include "elements/media/ftElement.h"
#include "elements/media/generatorElement.h"
#include "elements/media/playbackElement.h"
#include "elements/media/playerElement.h"
#include "elements/media/recorderElement.h"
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
#include "elements/network/i2cElement.h"
#include "elements/network/ieee802154Element.h"
#include "elements/network/httpElement.h"
#include "elements/network/mdnsElement.h"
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

namespace vq {

namespace {

struct catalogueTable {
    std::mutex lock;
    std::vector<elementPrototypeMaker> makers;   // one per row
};

template <class T, class... Extra>
elementPrototypeMaker makerOf(Extra... extra) {
    return [=] { return std::static_pointer_cast<networkElement>(std::make_shared<T>(nullptr, std::string(), extra...)); };
}

catalogueTable& table() {
    static catalogueTable t;
    static std::once_flag once;
    std::call_once(once, [] {
        t.makers.resize(elementCatalogueRows().size());
        // The classes built so far; the others fill their rows as they come.
        const std::vector<std::pair<std::string, elementPrototypeMaker>> builtIn = {
            {"quic", makerOf<quicElement>()},
            {"phy", makerOf<lowLevelIfElement>()},
            {"virtualPhy", makerOf<virtualLowLevelIfElement>()},
            {"ble", makerOf<bleElement>()},
            {"ethernet", makerOf<ethernetElement>(std::string())},
            {"ip", makerOf<ipElement>(true)},
            {"router", makerOf<routerElement>()},
            {"dns", makerOf<dnsElement>()},
            {"dhcp", makerOf<dhcpElement>()},
            {"udp", makerOf<udpElement>(uint16_t(0))},
            {"tcp", makerOf<tcpElement>(uint16_t(0))},
            {"capacity", makerOf<capacityElement>()},
            {"impair", makerOf<impairElement>()},
            {"markovImpair", makerOf<markovImpairElement>()},
            {"raw", makerOf<rawElement>()},
            {"wireshark", makerOf<wiresharkElement>()},
            {"echo", makerOf<echoElement>(false)},
            {"config", makerOf<configElement>()},
            {"bind", makerOf<bindElement>()},
            {"80211", makerOf<ieee80211Element>()},
            {"802154", makerOf<ieee802154Element>()},
            {"6lowpan", makerOf<loWPANElement>()},
            {"lora", makerOf<loraElement>()},
            {"6lobtle", makerOf<loBTLEElement>()},
            {"nbiot", makerOf<nbIoTElement>(std::string("nbiot"))},
            {"generator", makerOf<generatorElement>()},
            {"detector", makerOf<detectorElement>()},
            {"player", makerOf<playerElement>()},
            {"recorder", makerOf<recorderElement>()},
            {"ft", makerOf<ftElement>()},
            {"tts", makerOf<ttsElement>()},
            {"asr", makerOf<asrElement>()},
            {"audio", makerOf<playbackElement>()},
            {"camera", makerOf<cameraElement>()},
            {"timer", makerOf<timerElement>()},
            {"sip", makerOf<sipElement>()},
            {"aws", makerOf<awsElement>()},
            {"azure", makerOf<azureElement>()},
            {"http", makerOf<httpElement>()},
            {"mdns", makerOf<mdnsElement>()},
            {"tls", makerOf<tlsElement>(std::string("tls"))},
            {"snmp", makerOf<snmpElement>()},
            {"coap", makerOf<coapElement>()},
            {"mqtt", makerOf<mqttElement>()},
            {"bmp280", makerOf<bmp280Element>()},
            {"i2c", makerOf<i2cElement>()},
            {"spi", makerOf<spiElement>()},
            {"uart", makerOf<uartElement>()},
            {"iotSensor", makerOf<sensorElement>()},
            {"iotActuator", makerOf<actuatorElement>()},
            {"gpio", makerOf<ioElement>()},
        };
        const auto& rows = elementCatalogueRows();
        for (const auto& [key, make] : builtIn)
            for (size_t i = 0; i < rows.size(); ++i)
                if (rows[i].typeKey == key) t.makers[i] = make;
    });
    return t;
}

} // namespace

const std::vector<elementCatalogueRow>& elementCatalogueRows() {
    static const std::vector<elementCatalogueRow> rows = {
        {"aws", "AWS"},
        {"azure", "Azure"},
        {"freepbx", "FreePBX"},
        {"bmp280", "BMP280"},
        {"i2c", "I2C"},
        {"spi", "SPI"},
        {"uart", "UART"},
        {"snmp", "SNMP"},
        {"quic", "QUIC"},
        {"phy", "Physical"},
        {"virtualPhy", "Virtual Physical"},
        {"ble", "BLE"},
        {"ethernet", "Ethernet"},
        {"ip", "IP"},
        {"router", "Router"},
        {"dns", "DNS"},
        {"stun", "STUN"},
        {"dhcp", "DHCP"},
        {"udp", "UDP"},
        {"tcp", "TCP"},
        {"tls", "TLS"},
        {"http", "HTTP"},
        {"coap", "CoAP"},
        {"mqtt", "MQTT"},
        {"mdns", "mDNS"},
        {"iotSensor", "Sensor"},
        {"iotActuator", "Actuator"},
        {"sip", "SIP"},
        {"rtp", "RTP"},
        {"srtp", "SRTP"},
        {"rtcp", "RTCP"},
        {"generator", "Generator"},
        {"detector", "Detector"},
        {"player", "Media Player"},
        {"recorder", "Media Recorder"},
        {"ft", "File Transfer"},
        {"tts", "Text-to-Speech"},
        {"asr", "Automatic Speech Recognition"},
        {"audio", "Audio"},
        {"camera", "Video Camera"},
        {"capacity", "Channel Capacity"},
        {"impair", "Impairment"},
        {"markovImpair", "Markov Impairment"},
        {"raw", "Raw"},
        {"wireshark", "Wireshark"},
        {"gpio", "GPIO"},
        {"timer", "Timer"},
        {"echo", "Echo"},
        {"pcap", "PCAP Player"},
        {"config", "Configuration"},
        {"bind", "Bind"},
        {"80211", "IEEE 802.11"},
        {"802154", "IEEE 802.15.4"},
        {"6lowpan", "6LoWPAN"},
        {"lora", "LoRa"},
        {"6lobtle", "6LoBTLE"},
        {"nbiot", "NB-IoT"},
    };
    return rows;
}

bool registerCatalogueElement(const std::string& typeKey, elementPrototypeMaker make) {
    if (!make) return false;
    catalogueTable& t = table();
    const auto& rows = elementCatalogueRows();
    std::lock_guard g(t.lock);
    for (size_t i = 0; i < rows.size(); ++i)
        if (rows[i].typeKey == typeKey) {
            t.makers[i] = std::move(make);
            return true;
        }
    return false;
}

bool buildElementCatalogue(std::vector<std::shared_ptr<networkElement>>& list) {
    list.clear();
    std::vector<elementPrototypeMaker> makers;
    {
        catalogueTable& t = table();
        std::lock_guard g(t.lock);
        makers = t.makers;
    }
    for (const elementPrototypeMaker& make : makers)
        if (make)
            if (std::shared_ptr<networkElement> prototype = make()) list.push_back(std::move(prototype));
    return true;
}

} // namespace vq

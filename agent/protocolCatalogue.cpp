#include "agent/protocolCatalogue.h"

#include "agent/config.h"
#include "agent/layerTypes.h"
#include "applayers/http.h"
#include "applayers/mdns.h"
#include "applayers/snmp.h"
#include "applayers/stun.h"
#include "applayers/tls.h"
#include "iot/cloudWrappers.h"
#include "iot/coap.h"
#include "iot/i2c.h"
#include "iot/io.h"
#include "iot/ioSensor.h"
#include "iot/iotActuator.h"
#include "iot/mqtt.h"
#include "iot/spi.h"
#include "iot/uart.h"
#include "core/protocol.h"
#include "emulation/binder.h"
#include "emulation/capacity.h"
#include "emulation/detector.h"
#include "mediatools/recorder.h"
#include "emulation/echo.h"
#include "emulation/ft.h"
#include "emulation/generator.h"
#include "emulation/impair.h"
#include "emulation/markovImpair.h"
#include "emulation/pcapPlayer.h"
#include "emulation/raw.h"
#include "emulation/timerFile.h"
#include "emulation/wireshark.h"
#include "link/ble.h"
#include "link/fourG.h"
#include "link/ieee80211.h"
#include "link/ieee802154.h"
#include "link/lora.h"
#include "link/lowLevelIf.h"
#include "link/nbiot.h"
#include "media/layers/rtcp.h"
#include "media/layers/rtp.h"
#include "mediatools/camera.h"
#include "mediatools/player.h"
#include "mediatools/asr.h"
#include "mediatools/tts.h"
#include "mediatools/playback.h"
#include "net/dhcpLayer.h"
#include "net/dns.h"
#include "net/ethernet.h"
#include "net/ip.h"
#include "net/loWPAN.h"
#include "net/quic.h"
#include "net/router.h"
#include "net/tcp.h"
#include "net/udp.h"
#include "sip/layer/sip.h"

#include <map>
#include <mutex>

namespace vq {

namespace {

// The interface is built by its own form of "new", not through the type registry.
const char* const interfaceWord = "phy";

template <class T>
prototypeMaker makerOf() {
    return [] { return std::static_pointer_cast<protocol>(std::make_shared<T>()); };
}

struct prototypeTable {
    std::mutex lock;
    std::map<std::string, prototypeMaker> makers;
};

prototypeTable& table() {
    static prototypeTable t;
    static std::once_flag once;
    std::call_once(once, [] {
        auto& m = t.makers;
        m[interfaceWord] = makerOf<lowLevelIf>();
        m["ethernet"] = makerOf<ethernet>();
        m["impair"] = makerOf<impair>();
        m["markovImpair"] = makerOf<markovImpair>();
        m["capacity"] = makerOf<capacity>();
        m["bind"] = makerOf<binder>();
        m["raw"] = makerOf<raw>();
        m["timer"] = makerOf<timerFile>();
        m["echo"] = makerOf<echo>();
        m["wireshark"] = makerOf<wireshark>();
        m["pcap"] = makerOf<pcapPlayer>();
        m["ft"] = makerOf<ft>();
        m["generator"] = makerOf<generator>();
        m["player"] = makerOf<player>();
        m["tts"] = makerOf<tts>();
        m["asr"] = makerOf<asr>();
        m["detector"] = makerOf<detector>();
        m["recorder"] = makerOf<recorder>();
        m["audio"] = makerOf<playback>();
        m["camera"] = [] { return std::static_pointer_cast<protocol>(std::make_shared<camera>(352, 288, 15)); };
        m["config"] = makerOf<config>();
        m["quic"] = makerOf<quic>();
        m["dns"] = makerOf<dns>();
        m["udp"] = makerOf<udp>();
        m["tcp"] = makerOf<tcp>();
        m["tls"] = makerOf<tls>();
        m["mqtt"] = makerOf<mqtt>();
        m["coap"] = makerOf<coap>();
        m["iotSensor"] = makerOf<iotSensor>();
        m["iotActuator"] = makerOf<iotActuator>();
        m["gpio"] = makerOf<io>();
        m["uart"] = makerOf<uart>();
        m["i2c"] = makerOf<i2c>();
        m["spi"] = makerOf<spi>();
        m["bmp280"] = makerOf<bmp280>();
        m["ads1015"] = makerOf<ads1015>();
        m["aws"] = makerOf<aws>();
        m["azure"] = makerOf<azure>();
        m["freepbx"] = makerOf<freepbx>();
        m["http"] = makerOf<http>();
        m["mdns"] = makerOf<mdns>();
        m["snmp"] = makerOf<snmp>();
        m["stun"] = makerOf<stun>();
        m["ip"] = makerOf<ip>();
        m["router"] = makerOf<router>();
        m["dhcp"] = makerOf<dhcpLayer>();
        m["80211"] = makerOf<ieee80211>();
        m["lora"] = makerOf<lora>();
        m["nbiot"] = makerOf<nbiot>();
        m["4g"] = makerOf<fourG>();
        m["802154"] = makerOf<ieee802154>();
        m["ble"] = makerOf<ble>();
        m["6lowpan"] = makerOf<loWPAN>();
        m["6lobtle"] = makerOf<loBTLE>();
        m["rtp"] = makerOf<rtp>();
        m["sip"] = makerOf<sip>();
        m["rtcp"] = makerOf<rtcp>();
    });
    return t;
}

prototypeMaker makerFor(const std::string& word) {
    prototypeTable& t = table();
    std::lock_guard g(t.lock);
    auto it = t.makers.find(word);
    return it == t.makers.end() ? prototypeMaker() : it->second;
}

// Type words that build the class of another word, or no layer at all (the codec objects of
// an rtp layer), and so have no entry of their own.
bool isAlias(const std::string& word) {
    return word == "ipv6" || word == "codec";
}

std::vector<std::string> catalogueWords() {
    std::vector<std::string> words{interfaceWord};
    for (std::string& word : registeredTypeWords())
        if (word != interfaceWord && !isAlias(word)) words.push_back(std::move(word));
    return words;
}

// Gives back a layer's per-type instance count for good: the layer then counts as uncounted, so
// its destruction does not give the count back a second time (which would take it from a live
// layer of the same type).
struct countRelease : protocol {
    static void release(protocol& layer) {
        bool& uncountedFlag = layer.*(&countRelease::uncounted);
        if (uncountedFlag) return;
        releaseInstanceName(layer.baseObject::getName());
        uncountedFlag = true;
    }
};

} // namespace

std::vector<std::string> catalogueTypeWords() {
    return catalogueWords();
}

void registerCataloguePrototype(const std::string& typeWord, prototypeMaker make) {
    prototypeTable& t = table();
    std::lock_guard g(t.lock);
    if (make) t.makers[typeWord] = std::move(make);
    else t.makers.erase(typeWord);
}

void unregisterCataloguePrototype(const std::string& typeWord) {
    registerCataloguePrototype(typeWord, nullptr);
}

std::vector<std::string> typeWordsWithoutPrototype() {
    std::vector<std::string> missing;
    for (const std::string& word : catalogueWords())
        if (!makerFor(word)) missing.push_back(word);
    return missing;
}

bool buildProtocolCatalogue(std::vector<std::shared_ptr<protocol>>& list, bool release) {
    list.clear();
    for (const std::string& word : catalogueWords()) {
        prototypeMaker make = makerFor(word);
        if (!make) continue;
        if (std::shared_ptr<protocol> layer = make()) list.push_back(std::move(layer));
    }
    if (release)
        for (const auto& layer : list) countRelease::release(*layer);
    return true;
}

} // namespace vq

// The "new" command: the grammar, the interface form, the parent "none", the common steps
// after construction and the registry of type words.
#include "agent/layerTypes.h"

#include "agent/config.h"
#include "agent/layerAccess.h"
#include "agent/session.h"
#include "agent/stackTypes.h"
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
#include "iot/peripheralPages.h"
#include "iot/spi.h"
#include "iot/uart.h"
#include "core/protocol.h"
#include "core/util/addressText.h"
#include "core/util/files.h"
#include "core/util/safePath.h"
#include "emulation/binder.h"
#include "emulation/capacity.h"
#include "emulation/detector.h"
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
#include "link/linkLayers.h"
#include "link/lora.h"
#include "link/lowLevelIfList.h"
#include "link/nbiot.h"
#include "media/codec/codecCatalogue.h"
#include "media/layers/rtcp.h"
#include "media/layers/rtp.h"
#include "media/layers/webRtcAnswer.h"
#include "mediatools/recorder.h"
#include "mediatools/camera.h"
#include "mediatools/faxConverter.h"
#include "mediatools/player.h"
#include "mediatools/asr.h"
#include "mediatools/speechEngine.h"
#include "mediatools/tts.h"
#include "mediatools/playback.h"
#include "mediatools/pesqScore.h"
#include "net/dhcpLayer.h"
#include "net/dns.h"
#include "net/ethernet.h"
#include "net/icmp.h"
#include "net/ip.h"
#include "net/loWPAN.h"
#include "net/quic.h"
#include "net/router.h"
#include "net/tcp.h"
#include "net/udp.h"
#include "sip/layer/sip.h"

#include <strings.h>
#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <mutex>

namespace vq {

namespace {

// The type words in the order in which "new" tests them; words registered that are not here
// (test layers) follow in the order of their registration.
const std::vector<std::string>& typeOrder() {
    static const std::vector<std::string> order = {
        "ethernet", "generator", "detector", "player", "tts", "asr", "audio", "camera", "tls",
        "recorder", "ft", "impair", "markovImpair", "iotSensor", "iotActuator", "capacity", "coap",
        "mqtt", "bind", "80211", "802154", "ble", "lora", "nbiot", "4g", "raw", "wireshark",
        "bmp280", "ads1015", "aws", "azure", "freepbx", "quic", "gpio", "i2c", "spi", "uart", "6lowpan",
        "6lobtle", "snmp", "mdns", "dns", "router", "stun", "timer", "pcap", "udp", "echo", "http",
        "config", "dhcp", "rtcp", "rtp", "sip", "codec", "tcp", "ip", "ipv6",
    };
    return order;
}

size_t orderOf(const std::string& word) {
    const auto& order = typeOrder();
    auto it = std::find(order.begin(), order.end(), word);
    return it == order.end() ? order.size() : size_t(it - order.begin());
}

struct typeRegistry {
    std::mutex lock;
    std::vector<layerType> types;   // kept in test order
    definitionExpander expander;
};

void registerBuiltInLayerTypes();

// Set on the thread that fills the registry with the built-in types, so that the helpers of
// agent/stackTypes.h (which go through registerLayerType) enter their types directly.
thread_local bool fillingBuiltIns = false;

typeRegistry& registryRaw() {
    static typeRegistry r;
    return r;
}

typeRegistry& types() {
    static std::once_flag once;
    std::call_once(once, registerBuiltInLayerTypes);
    return registryRaw();
}

void insertType(typeRegistry& r, layerType type) {
    std::lock_guard g(r.lock);
    auto overlaps = [&](const layerType& old) {
        if (old.word != type.word) return false;
        for (size_t n : old.counts)
            if (type.acceptsCount(n)) return true;
        for (size_t n : type.counts)
            if (old.acceptsCount(n)) return true;
        return false;
    };
    r.types.erase(std::remove_if(r.types.begin(), r.types.end(), overlaps), r.types.end());
    size_t position = orderOf(type.word);
    auto at = std::find_if(r.types.begin(), r.types.end(),
                           [&](const layerType& t) { return orderOf(t.word) > position; });
    r.types.insert(at, std::move(type));
}

// Removes every entry of `lower` that holds `upper`.
void unlinkEverywhere(protocol* lower, protocol* upper) {
    for (const auto& [key, layer] : lower->getUppers())
        if (layer == upper) lower->removeProtocol(key);
}

// ---- the simple types whose classes exist -----------------------------------------------

buildResult buildEthernet(layerBuild& b) {
    const std::string& spec = b.word(3);
    size_t hash = spec.find('#');
    // The layer is keyed by its address as frames are looked up: in its canonical form.
    std::string address;
    if (!canonicalMacText(spec.substr(0, hash), address)) return buildResult::bad();
    long range = hash == std::string::npos ? 1 : leadingNumber(spec.substr(hash + 1));
    auto* layer = b.adopt(new ethernet());
    layer->setRange(uint32_t(std::clamp<long>(range, 0, long(UINT32_MAX))));
    b.link(b.parent, address, layer);
    return buildResult::main(layer);
}

// "recorder" [file] (3 or 4 words): the fourth word becomes the file to record.
buildResult buildRecorder(layerBuild& b) {
    auto* layer = b.adopt(new recorder());
    if (b.count() == 4) layer->setFilename(b.word(3));
    b.link(b.parent, "recorder", layer);
    return buildResult::main(layer);
}

// "tts" [voice] (3 or 4 words): the fourth word is the voice's index, set before linking.
buildResult buildTts(layerBuild& b) {
    auto* layer = b.adopt(new tts());
    if (b.count() == 4) layer->set("Voice", b.word(3));
    b.link(b.parent, "tts", layer);
    return buildResult::main(layer);
}

// "echo" flag (4 words): the flag is set when the number is not 0.
buildResult buildEcho(layerBuild& b) {
    auto* layer = b.adopt(new echo());
    layer->setBroadcast(leadingNumber(b.word(3)) != 0);
    b.link(b.parent, "echo", layer);
    return buildResult::main(layer);
}

// "echo" flag other (5 words): one echo layer above both the parent and the named layer.
buildResult buildEchoPair(layerBuild& b) {
    protocol* other = protocol::findByTag(b.word(4));
    if (!other) return buildResult::bad();
    auto* layer = b.adopt(new echo());
    layer->setBroadcast(leadingNumber(b.word(3)) != 0);
    b.link(b.parent, "echo", layer);
    b.link(other, "echo", layer);
    return buildResult::main(layer);
}

// "bind" bound (4 words). The bound layer is looked up before anything is built: a missing
// one is answered without leaving an unbound, uninitialised binder on the parent.
buildResult buildBind(layerBuild& b) {
    protocol* bound = protocol::findByTag(b.word(3));
    if (!bound) {
        b.agent.log(7, "%s: bindee '%s' not found", "server::newLayer", b.word(3).c_str());
        b.out.writeFormat("%s not found\n", b.word(3).c_str());
        return buildResult::answer(false);
    }
    auto* layer = b.adopt(new binder());
    b.link(b.parent, "bind", layer);
    layer->setPartner(bound);
    return buildResult::main(layer);
}

// "lora" address network-id spreading-factor coding-rate preamble bandwidth band (10 words):
// the radio values of the layer, which "set" does not change.
buildResult buildLora(layerBuild& b) {
    auto* layer = b.adopt(new lora());
    auto n = [&](size_t i) { return leadingNumber(b.word(i)); };
    layer->setRadio(uint16_t(n(3)), uint8_t(n(4)), uint8_t(n(5)), uint8_t(n(6)), uint8_t(n(7)), uint8_t(n(8)),
                    uint8_t(n(9)));
    b.link(b.parent, "lora", layer);
    return buildResult::main(layer);
}

// "802154" address short-address pan channel (7 words): the layer is filed under its address text,
// which becomes its instance name; the three numbers are its radio values.
buildResult buildIeee802154(layerBuild& b) {
    auto* layer = b.adopt(new ieee802154());
    layer->setRadio(uint16_t(leadingNumber(b.word(4))), uint16_t(leadingNumber(b.word(5))),
                    uint8_t(leadingNumber(b.word(6))));
    b.link(b.parent, b.word(3), layer);
    return buildResult::main(layer);
}

// "ble" address (4 words): the node's own BD address.
buildResult buildBle(layerBuild& b) {
    auto* layer = b.adopt(new ble());
    layer->setOwnAddress(b.word(3));
    b.link(b.parent, "ble", layer);
    return buildResult::main(layer);
}

// "nbiot" mode (4 words): 0 selects LTE-M, anything else NB-IoT.
buildResult buildNbIot(layerBuild& b) {
    auto* layer = b.adopt(new nbiot());
    layer->setModeFlag(leadingNumber(b.word(3)) == 0);
    b.link(b.parent, "nbiot", layer);
    return buildResult::main(layer);
}

// "mdns" host-name (4 words).
buildResult buildMdns(layerBuild& b) {
    auto* layer = b.adopt(new mdns(b.word(3)));
    b.link(b.parent, "mdns", layer);
    return buildResult::main(layer);
}

// "camera" width height frameRate (6 words): three whole positive numbers; the sides are at most
// 8192 pixels, as the pictures the camera decodes.
buildResult buildCamera(layerBuild& b) {
    int values[3];
    for (int i = 0; i < 3; ++i) {
        const std::string& w = b.word(size_t(3 + i));
        if (w.empty() || w.size() > 9 || w.find_first_not_of("0123456789") != std::string::npos)
            return buildResult::bad();
        values[i] = std::stoi(w);
        if (values[i] <= 0) return buildResult::bad();
    }
    if (values[0] > 8192 || values[1] > 8192) return buildResult::bad();
    auto* layer = b.adopt(new camera(values[0], values[1], values[2]));
    b.link(b.parent, "camera", layer);
    return buildResult::main(layer);
}

// "audio" speaker microphone rate (6 words): the device indexes and the rate of the sound cards.
buildResult buildAudio(layerBuild& b) {
    std::optional<long> values[3];
    for (int i = 0; i < 3; ++i)
        if (!(values[i] = decimalNumber(b.word(size_t(3 + i)))) || *values[i] > INT_MAX) return buildResult::bad();
    auto* layer = b.adopt(new playback());
    layer->setDevices(int(*values[0]), int(*values[1]), int(*values[2]));
    b.link(b.parent, "audio", layer);
    return buildResult::main(layer);
}

// "coap" forward-list (4 words).
buildResult buildCoap(layerBuild& b) {
    auto* layer = b.adopt(new coap(b.word(3)));
    b.link(b.parent, "coap", layer);
    return buildResult::main(layer);
}

// "i2c" address device topic (6 words): the address is a decimal integer of 32 bits.
buildResult buildI2c(layerBuild& b) {
    auto* layer = b.adopt(new i2c());
    if (!decimalNumber(b.word(3)) || !layer->setAddress(b.word(3))) return buildResult::bad();
    layer->setDevice(b.word(4));
    layer->setTopic(b.word(5));
    b.link(b.parent, "i2c", layer);
    return buildResult::main(layer);
}

// "spi" device mode speed bitsPerWord topic (8 words): the three numbers are decimal integers
// of 32 bits.
buildResult buildSpi(layerBuild& b) {
    auto* layer = b.adopt(new spi());
    layer->setDevice(b.word(3));
    for (size_t i = 4; i <= 6; ++i)
        if (!decimalNumber(b.word(i))) return buildResult::bad();
    if (!layer->setMode(b.word(4)) || !layer->setSpeed(b.word(5)) || !layer->setBitsPerWord(b.word(6)))
        return buildResult::bad();
    layer->setTopic(b.word(7));
    b.link(b.parent, "spi", layer);
    return buildResult::main(layer);
}

// "bmp280" and "ads1015" period (4 words): the readout period in ms.
template <class T>
layerBuilder sensorChipBuilder(const std::string& key) {
    return [key](layerBuild& b) {
        T* layer = b.adopt(new T());
        if (!layer->setPeriod(b.word(3))) return buildResult::bad();
        b.link(b.parent, key, layer);
        return buildResult::main(layer);
    };
}

// "snmp" contact location description name (7 words).
buildResult buildSnmp(layerBuild& b) {
    auto* layer = b.adopt(new snmp(b.word(3), b.word(4), b.word(5), b.word(6)));
    b.link(b.parent, "snmp", layer);
    return buildResult::main(layer);
}

// The codec forms of "get", "set" and "remove" on rtp layers.
void installCodecServices() {
    layerAccessServices sv;
    sv.getCodec = [](protocol* layer, const std::string& name) {
        auto* media = dynamic_cast<rtp*>(layer);
        auto codec = media ? media->findCodec(name) : nullptr;
        return codec ? codec->get(*layer) : std::string();
    };
    sv.setCodec = [](protocol* layer, const std::string& name, const std::string& key, const std::string& value) {
        auto* media = dynamic_cast<rtp*>(layer);
        bool all = true;
        for (auto codec = media ? media->findCodec(name) : nullptr; codec; codec = codec->getNextCodec())
            all = codec->set(key, value) && all;
        return all;
    };
    sv.removeCodec = [](protocol* layer, const std::string& name) {
        auto* media = dynamic_cast<rtp*>(layer);
        return media && media->removeCodec(name);
    };
    // The sound cards' devices for "get AudioCfg".
    sv.playbackDevices = [] { return audioDeviceNames(false); };
    sv.captureDevices = [] { return audioDeviceNames(true); };
    sv.listVoices = [] { return listVoices(); };
    setLayerAccessServices(std::move(sv));
    // An http layer serves the pages of the sensor and actuator layers above it and hands the
    // actuators its form posts.
    http::setPageBuilder("iotSensor", [](protocol& layer, const std::string& path) {
        auto* sensor = dynamic_cast<iotSensor*>(&layer);
        return sensor ? sensor->buildPage(path) : std::string();
    });
    http::setPageBuilder("iotActuator", [](protocol& layer, const std::string& path) {
        auto* actuator = dynamic_cast<iotActuator*>(&layer);
        return actuator ? actuator->buildPage(path) : std::string();
    });
    http::setFormHandler("iotActuator", [](protocol& layer, const std::string& path, const std::string& body) {
        auto* actuator = dynamic_cast<iotActuator*>(&layer);
        return actuator && actuator->handleSet(path, body);
    });
    // A browser's offer posted to an http layer is answered by the rtp layer its path names, with
    // the certificate of the first tls layer above the rtp layer's udp layer.
    http::setMediaHooks(
        [](protocol& layer, const std::string& offer) {
            auto* media = dynamic_cast<rtp*>(&layer);
            if (!media) return std::string();
            std::function<tls*(protocol&, int)> findTls = [&](protocol& at, int depth) -> tls* {
                if (depth > 16) return nullptr;
                for (auto& [key, upper] : at.getUppers()) {
                    if (auto* found = dynamic_cast<tls*>(upper)) return found;
                    if (upper && upper != &at)
                        if (tls* deeper = findTls(*upper, depth + 1)) return deeper;
                }
                return nullptr;
            };
            webRtcAnswerInputs inputs;
            protocol* below = layer.findLower("udp");
            if (tls* secure = below ? findTls(*below, 0) : nullptr) inputs.certFile = secure->getCertFile();
            std::string port;
            int range = 0, skip = 0, portRange = 1, portSkip = 1;
            media->getL3L4Add(inputs.sessionAddress, range, skip, port, portRange, portSkip);
            return buildWebRtcAnswer(*media, offer, inputs).sdp;
        },
        nullptr);
}

void registerBuiltInLayerTypes() {
    registerFaxPageServices();
    // The media engine's quality captures are scored by the media tools' measurement.
    setQualityScorer(pesqCompare);
    // Its "tts://" playback sources are spoken by the media tools' speech voice.
    setSpeechSynthesizer([](const std::string& text, std::string& path) {
        std::lock_guard g(speechLock());
        return sapiSpeakToFile(text, path);
    });
    // A player's pictures go to the video stream of the call its rtp layer carries.
    player::setPeerStreamFinder([](protocol* layer, const std::string& type) -> protocol* {
        auto* media = dynamic_cast<rtp*>(layer);
        return media ? media->findPeerRtp(type) : nullptr;
    });
    typeRegistry& r = registryRaw();
    fillingBuiltIns = true;
    insertType(r, {"ethernet", {4}, false, buildEthernet});
    insertType(r, {"impair", {3}, false, simpleBuilder<impair>("impair")});
    insertType(r, {"markovImpair", {3}, false, simpleBuilder<markovImpair>("markovImpair")});
    insertType(r, {"capacity", {3}, false, simpleBuilder<capacity>("capacity")});
    insertType(r, {"bind", {4}, false, buildBind});
    insertType(r, {"raw", {3}, false, simpleBuilder<raw>("raw")});
    insertType(r, {"timer", {3}, false, simpleBuilder<timerFile>("timer")});
    insertType(r, {"wireshark", {3}, false, simpleBuilder<wireshark>("wireshark")});
    insertType(r, {"ft", {3}, false, simpleBuilder<ft>("ft")});
    insertType(r, {"generator", {3}, false, simpleBuilder<generator>("generator")});
    insertType(r, {"detector", {3}, false, simpleBuilder<detector>("detector")});
    insertType(r, {"recorder", {3, 4}, false, buildRecorder});
    registerFileLayerType<pcapPlayer>("pcap");
    registerFileLayerType<player>("player");
    insertType(r, {"tts", {3, 4}, false, buildTts});
    insertType(r, {"asr", {3}, false, simpleBuilder<asr>("asr")});
    insertType(r, {"echo", {4}, false, buildEcho});
    insertType(r, {"echo", {5}, false, buildEchoPair});
    insertType(r, {"config", {3}, false, buildConfigLayer});
    insertType(r, {"quic", {3}, false, simpleBuilder<quic>("quic")});
    insertType(r, {"dns", {3}, false, simpleBuilder<dns>("dns")});
    insertType(r, {"80211", {3}, false, simpleBuilder<ieee80211>("80211")});
    insertType(r, {"lora", {10}, false, buildLora});
    insertType(r, {"nbiot", {4}, false, buildNbIot});
    insertType(r, {"4g", {3}, false, simpleBuilder<fourG>("4g")});
    insertType(r, {"802154", {7}, false, buildIeee802154});
    insertType(r, {"ble", {4}, false, buildBle});
    insertType(r, {"6lowpan", {3}, false, simpleBuilder<loWPAN>("6lowpan")});
    insertType(r, {"6lobtle", {3}, false, simpleBuilder<loBTLE>("6lobtle")});
    insertType(r, {"tls", {3}, false, simpleBuilder<tls>("tls")});
    registerTlsType<tls>();
    insertType(r, {"mqtt", {3}, false, simpleBuilder<mqtt>("mqtt")});
    insertType(r, {"coap", {4}, false, buildCoap});
    insertType(r, {"iotSensor", {3}, false, simpleBuilder<iotSensor>("iotSensor")});
    insertType(r, {"iotActuator", {3}, false, simpleBuilder<iotActuator>("iotActuator")});
    insertType(r, {"gpio", {3}, false, simpleBuilder<io>("gpio")});
    insertType(r, {"uart", {3}, false, simpleBuilder<uart>("uart")});
    insertType(r, {"i2c", {6}, false, buildI2c});
    insertType(r, {"spi", {8}, false, buildSpi});
    insertType(r, {"bmp280", {4}, false, sensorChipBuilder<bmp280>("bmp280")});
    insertType(r, {"ads1015", {4}, false, sensorChipBuilder<ads1015>("ads1015")});
    insertType(r, {"aws", {3}, false, simpleBuilder<aws>("aws")});
    insertType(r, {"azure", {3}, false, simpleBuilder<azure>("azure")});
    insertType(r, {"freepbx", {3}, false, simpleBuilder<freepbx>("freepbx")});
    insertType(r, {"http", {3}, false, simpleBuilder<http>("http")});
    insertType(r, {"mdns", {4}, false, buildMdns});
    insertType(r, {"snmp", {7}, false, buildSnmp});
    insertType(r, {"camera", {6}, false, buildCamera});
    insertType(r, {"audio", {6}, false, buildAudio});
    insertType(r, {"stun", {3}, false, simpleBuilder<stun>("stun")});
    registerUdpType<udp>();
    registerTcpType<tcp>();
    registerIpTypes<ip, icmp, icmp6, udp, dns>();
    registerRouterType<router>();
    registerDhcpType<dhcpLayer>();
    registerRtpType<rtp>();
    registerSipType<sip, rtp>();
    registerRtcpType<rtcp, rtp>();
    registerCodecType<rtp, udp, baseCodec>(makeCodecByClassName);
    installCodecServices();
    installPeripheralPages();
    // "phy" is the interface form; the link layers with type words of their own (radios)
    // register here with registerSimpleLayerType or a builder of their own when they land.
    fillingBuiltIns = false;
}

} // namespace

// ---- layerBuild ---------------------------------------------------------------------------

layerBuild::~layerBuild() {
    discard();
}

bool layerBuild::link(protocol* lower, const std::string& key, protocol* layer) {
    if (!lower || !layer) return false;
    links.push_back({lower, lower->attachProtocol(key, layer), layer});
    return true;
}

void layerBuild::giveEvents(protocol* layer) {
    layer->setEventCallback(&server::eventCallback, &agent);
}

const std::string& layerBuild::word(size_t index) const {
    static const std::string none;
    return index < words.size() ? words[index] : none;
}

void layerBuild::discard() {
    // No link entered a list unless the build was kept, but a layer's own work may have linked
    // it (an ip layer relinks itself when lwIP binds an address): unlink first, so no packet path
    // leads into a layer that is about to go.
    for (auto it = links.rbegin(); it != links.rend(); ++it) unlinkEverywhere(it->lower, it->upper);
    links.clear();
    for (auto& undo : undos) undo();
    undos.clear();
    for (protocol* layer : initialised) {
        layer->terminate();
        layer->close();
    }
    initialised.clear();
    afterMain.clear();
    beforeMain.clear();
    for (auto it = built.rbegin(); it != built.rend(); ++it) delete *it;
    built.clear();
}

void layerBuild::keep() {
    for (auto it = links.rbegin(); it != links.rend(); ++it) {
        // A layer that linked itself meanwhile (see discard) is not entered a second time.
        bool present = false;
        for (const auto& [key, layer] : it->lower->getUppers()) present = present || layer == it->upper;
        if (!present) it->lower->enterProtocol(it->key, it->upper);
    }
    built.clear();
    links.clear();
    initialised.clear();
    afterMain.clear();
    beforeMain.clear();
    undos.clear();
}

// ---- registry -----------------------------------------------------------------------------

bool layerType::acceptsCount(size_t n) const {
    if (std::find(counts.begin(), counts.end(), n) != counts.end()) return true;
    return orMore && !counts.empty() && n >= counts.back();
}

void registerLayerType(layerType type) {
    insertType(fillingBuiltIns ? registryRaw() : types(), std::move(type));
}

void unregisterLayerType(const std::string& word) {
    typeRegistry& r = types();
    std::lock_guard g(r.lock);
    r.types.erase(std::remove_if(r.types.begin(), r.types.end(),
                                 [&](const layerType& t) { return t.word == word; }),
                  r.types.end());
}

std::vector<std::string> registeredTypeWords() {
    typeRegistry& r = types();
    std::lock_guard g(r.lock);
    std::vector<std::string> out;
    for (const auto& t : r.types)
        if (std::find(out.begin(), out.end(), t.word) == out.end()) out.push_back(t.word);
    return out;
}

std::optional<layerType> findLayerType(const std::string& word, size_t count) {
    typeRegistry& r = types();
    std::lock_guard g(r.lock);
    for (const auto& t : r.types)
        if (t.word == word && t.acceptsCount(count)) return t;
    return std::nullopt;
}

layerTypeSnapshot::layerTypeSnapshot() {
    typeRegistry& r = types();
    std::lock_guard g(r.lock);
    saved = r.types;
    expander = r.expander;
}

layerTypeSnapshot::~layerTypeSnapshot() {
    typeRegistry& r = types();
    std::lock_guard g(r.lock);
    r.types = std::move(saved);
    r.expander = std::move(expander);
}

void setDefinitionExpander(definitionExpander expander) {
    typeRegistry& r = types();
    std::lock_guard g(r.lock);
    r.expander = std::move(expander);
}

// ---- argument helpers ------------------------------------------------------------------------

long leadingNumber(const std::string& text) {
    long value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') break;
        if (value > (LONG_MAX - 9) / 10) return LONG_MAX;
        value = value * 10 + (c - '0');
    }
    return value;
}

std::optional<long> decimalNumber(const std::string& text) {
    if (text.empty() || text[0] < '0' || text[0] > '9') return std::nullopt;
    return leadingNumber(text);
}

bool resolveLayerFile(const std::string& name, std::string& resolved, std::string& error) {
    // A bare name that a controller shipped ("xfer" stores it in the temporary folder) is that
    // file; any other name resolves inside the home folder.
    if (!name.empty() && name.find_first_of("/\\") == std::string::npos && isSafeRelativeName(name)) {
        const std::string temp = getTempFolder();
        struct stat st {};
        if (!temp.empty() && ::stat((temp + name).c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
            resolved = temp + name;
            return true;
        }
    }
    return resolveSafePath(name, resolved, error);
}

// ---- the command ------------------------------------------------------------------------------

namespace {

const char* const where = "server::newLayer";

std::shared_ptr<lowLevelIf> findInterface(lowLevelIfList& list, const std::string& name) {
    std::shared_ptr<lowLevelIf> itf;
    for (int i = 0; (itf = list.getAt(i)); ++i)
        if (itf->getTag() == name || itf->getDeviceName() == name) return itf;
    return nullptr;
}

} // namespace

std::string virtualMediumName(const std::string& name) {
    static const char* const media[] = {"Virtual-IEEE802-15-4", "Virtual-Ethernet", "Virtual-BLE", "Virtual-LoRa",
                                        "Virtual-NB-IoT",       "Virtual-4G",       "Virtual-5G"};
    for (const char* m : media)
        if (::strcasecmp(name.c_str(), m) == 0) return m;
    return std::string();
}

bool isVirtualMediumName(const std::string& name) {
    return !name.empty() && virtualMediumName(name) == name;
}

std::string missingInterfaceText(const server& agent, const std::string& name) {
    if (isVirtualMediumName(name) && !agent.getEnumerationFlag())
        return "no interface " + name + ": virtual media are off (set virtual_media = 1 in agent.conf to use them)";
    return "no interface " + name;
}

namespace {

// The interface form: "new[/tag] phy device".
std::optional<bool> newInterface(server& agent, session& out, const std::string& tag, const std::string& device) {
    std::shared_ptr<lowLevelIfList> list = agent.getInterfaceList();
    if (!list) return std::nullopt;
    // A virtual medium is the agent's own, made once by the enumeration (and attached to with
    // "activate if"): an interface of that name made here would be a dead end that answers as if
    // it were the medium. An unquoted name arrives in lower case.
    if (const std::string medium = virtualMediumName(device); !medium.empty()) {
        if (!findInterface(*list, medium))
            out.writeFormat("%s\n", missingInterfaceText(agent, medium).c_str());
        else
            out.writeFormat("%s is the agent's own medium: attach to it with activate if 0 \"%s\"\n", medium.c_str(),
                            medium.c_str());
        return false;
    }
    std::shared_ptr<lowLevelIf> itf = newUnboundPhy(*list, device, tag);
    itf->setLogFile(agent.getLogFile());
    itf->setLogLevel(agent.getLogLevel());
    itf->setEventCallback(&server::eventCallback, &agent);
    itf->setName(device);
    if (!itf->getTag().empty())
        out.writeFormat("%d/%s\n", itf->getInstanceId(), itf->getTag().c_str());
    else
        out.writeFormat("%d\n", itf->getInstanceId());
    return true;
}

// The steps every constructed main layer goes through; false when it must not stay.
bool finishLayer(layerBuild& b, protocol* layer) {
    server& agent = b.agent;
    b.out.setEventsMuted(false);
    b.giveEvents(layer);
    agent.log(7, "%s: checking tag", where);

    const std::string& type = layer->baseObject::getName();
    if ((type == "ip" || type == "ipv6") && isPhyOsTransport(layer)) {
        auto* phy = dynamic_cast<lowLevelIf*>(layer->findLower("phy"));
        if (!phy || phy->getAddresses().empty()) {
            b.out.writeFormat("cannot find a valid address\n");
            return false;
        }
        layer->setName(phy->getAddresses().front());
    }

    // The layers that serve beside the main one (the other addresses of a range) run as well.
    for (protocol* sibling : b.siblingsToInit()) {
        sibling->setAgentServer(&agent);
        if (!sibling->init()) {
            agent.log(7, "%s: failed to init protocol", where);
            b.out.writeFormat("failed to init\n");
            return false;
        }
        b.markInitialised(sibling);
        sibling->postInit(sibling);
        sibling->setLogFile(agent.getLogFile());
        sibling->setLogLevel(agent.getLogLevel());
    }
    layer->setAgentServer(&agent);
    if (!layer->init()) {
        agent.log(7, "%s: failed to init protocol", where);
        b.out.writeFormat("failed to init\n");
        return false;
    }
    b.markInitialised(layer);
    for (protocol* helper : b.helpersToInit()) {
        if (!helper->init()) {
            agent.log(7, "%s: failed to init protocol", where);
            b.out.writeFormat("failed to init\n");
            return false;
        }
        b.markInitialised(helper);
    }
    layer->postInit(layer);
    // The file before the level: a running layer must never log to standard output meanwhile.
    layer->setLogFile(agent.getLogFile());
    layer->setLogLevel(agent.getLogLevel());
    if (!b.tag.empty()) {
        agent.log(7, "%s: setting tag %s", where, b.tag.c_str());
        layer->setTag(b.tag);
    }
    // Whole now: the layers of the line enter the graph, and only then is the reply written.
    b.keep();
    if (b.reply.empty()) b.reply = std::to_string(layer->getInstanceId());
    if (!layer->getTag().empty()) {
        agent.log(7, "%s: => %s/%s", where, b.reply.c_str(), layer->getTag().c_str());
        b.out.writeFormat("%s/%s\n", b.reply.c_str(), layer->getTag().c_str());
    } else {
        agent.log(7, "%s: => %s", where, b.reply.c_str());
        b.out.writeFormat("%s\n", b.reply.c_str());
    }
    agent.log(7, "%s: tag %s activated", where, layer->getTag().c_str());
    return true;
}

} // namespace

std::optional<bool> newLayerCommand(server& agent, session& out, const commandWords& words) {
    if (words.size() < 2 || words[0].compare(0, 3, "new") != 0) return std::nullopt;
    std::string tag;
    size_t slash = words[0].find('/');
    if (slash != std::string::npos) {
        tag = words[0].substr(slash + 1);
        if (!tag.empty() && protocol::findByTag(tag)) {
            out.writeFormat("tag '%s' already found\n", tag.c_str());
            return false;
        }
    }
    if (words[1] == "phy" && words.size() == 3) {
        return newInterface(agent, out, tag, words[2]);
    }
    if (words.size() < 3) return std::nullopt;
    protocol* parent = nullptr;
    if (words[1] == "none") {
        std::shared_ptr<lowLevelIfList> list = agent.getInterfaceList();
        if (list) parent = list->getAt(0).get();
    } else {
        parent = protocol::findByTag(words[1]);
    }
    if (!parent) return std::nullopt;

    if (const std::vector<std::string>* elements = agent.findDefinition(words[2])) {
        definitionExpander expand;
        {
            typeRegistry& r = types();
            std::lock_guard g(r.lock);
            expand = r.expander;
        }
        if (expand) return expand(agent, out, words, *elements);
    }

    std::optional<layerType> type = findLayerType(words[2], words.size());
    if (!type) return std::nullopt;
    layerBuild build(agent, out, words, parent, tag);
    buildResult made = type->build(build);
    switch (made.what) {
    case buildResult::badRequest:
        return std::nullopt;   // the build's destructor takes back whatever was made
    case buildResult::answered:
        if (made.result) build.keep();
        return made.result;
    case buildResult::built:
        break;
    }
    if (!made.layer || !finishLayer(build, made.layer)) return false;
    build.keep();
    return true;
}

void installLayerConstruction(server& agent) {
    agent.addCommandFamily(commandStep::construct, [&agent](session& s, const commandWords& words) {
        return newLayerCommand(agent, s, words);
    });
}

} // namespace vq

// Feeds arbitrary "name=value" lines to the parameters of the interface, virtual interface,
// Wireshark, Ethernet, ip, udp, tcp, impairment, echo, raw, QUIC, Markov, capacity, bind, DHCP,
// router, radio link (802.15.4, LoRa, NB-IoT, LTE-M, 4G, BLE, 802.11), 6LoWPAN/6LoBTLE, rtp, srtp,
// rtcp, SIP, CoAP, MQTT, HTTP, AWS, Azure, sensor, actuator, GPIO, I2C, SPI, UART, sensor chip and
// media tool (player, recorder, QoS, tts, asr, audio, camera, generator, detector, timer, ft, FreePBX)
// elements of a small tree (the rtp elements' codec blocks and every codec entry too), then reads
// every declared parameter back, asks which ones (and which
// "Add "/"Remove " rows) the editor may change and which actions it offers, renders the "new"
// lines, checks and saves the elements; lines beginning with "@" go to the ip, sip and CoAP elements
// and to the media tool elements' event handlers as event texts; the whole input is also read as
// the agent's "AudioCfg" and "List_Voices" replies. Lines "%State=", "%Connections=" and "%Connection_List=" are what the agent answers for
// the tcp element's statistics, which build and offer its actions; lines beginning with "!" are
// picked action texts for its Disconnect handler; lines beginning with "#" ("#name=value") are
// what the agent answers for a run-time parameter (the BLE layer's Role, Loopback, Connected,
// Scanning). The first byte chooses the interface's kind
// (loopback adapter, system sockets, wireless, saved for reassignment).
//
// Each input is read back at the elements whose parameters it names, and at the slice of the
// tree its first byte's upper half picks.
//
// The link and the tree are made once: before each input every element takes back the
// parameters it had when it was made (its saved text), so that an input meets the same tree
// whatever ran before it, without the cost of making some forty elements per input.
#include "controller/client.h"
#include "elements/media/codecConfig.h"
#include "elements/media/playbackElement.h"
#include "elements/media/ttsElement.h"
#include "elements/media/rtpElement.h"
#include "elements/network/ethernetElement.h"
#include "elements/network/ipElement.h"
#include "elements/network/lowLevelIfElement.h"
#include "elements/network/tcpElement.h"
#include "elements/network/wiresharkElement.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace {

// A link that is never connected, but answers statistics and run-time parameters from the input.
class answeringLink : public vq::client {
public:
    answeringLink() : vq::client(nullptr) {}
    std::string getStatistic(const std::string&, const std::string& statistic, vq::replyCallback, void*) override {
        auto found = statistics.find(statistic);
        return found == statistics.end() ? std::string() : found->second;
    }
    std::string get(const std::string&, const std::string& parameter, vq::replyCallback, void*) override {
        auto found = parameters.find(parameter);
        return found == parameters.end() ? std::string() : found->second;
    }
    std::map<std::string, std::string> statistics, parameters;
};

struct elementTree {
    answeringLink link;
    vq::lowLevelIfElement* phy = nullptr;
    vq::lowLevelIfElement* medium = nullptr;
    vq::networkElement* t1 = nullptr;
    std::vector<vq::networkElement*> all;
    std::vector<std::string> made;   // each element's saved parameters as made
    std::vector<std::string> tools;  // the media tool elements, which take the event texts too

    elementTree();
};

elementTree::elementTree() {
    // Whatever else an element asks of its agent fails at once.
    vq::networkElement::resetInstanceCounters();
    phy = new vq::lowLevelIfElement(&link, "eth0");
    phy->setHardwareAddress("00:11:22:33:44:55");
    phy->setAddressText("192.168.21.5");
    phy->setAddressList("192.168.21.5,10.0.0.1");
    link.getRootElement()->addChildAndRegister(phy);
    auto* virtualMedium = new vq::virtualLowLevelIfElement(&link, "Virtual-Ethernet");
    link.getRootElement()->addChildAndRegister(virtualMedium);
    medium = virtualMedium;
    phy->reassign();
    virtualMedium->reassign();

    all = {phy, medium};
    auto add = [&](const char* type, const char* name, vq::networkElement* below) {
        vq::networkElement* e = link.createElement(type, name);
        if (!e) return below;
        if (!below) below = link.getRootElement();
        below->addChildAndRegister(e);
        all.push_back(e);
        return e;
    };
    vq::networkElement* shark = add("wireshark", "w1", phy);
    vq::networkElement* eth = add("ethernet", "e1", shark);
    vq::networkElement* ip1 = add("ip", "ip1", eth);
    vq::networkElement* ip2 = add("ip", "ip2", eth);
    vq::networkElement* u1 = add("udp", "u1", ip1);
    add("echo", "x1", add("impair", "i1", u1));
    t1 = add("tcp", "t1", ip1);
    add("raw", "r1", t1);
    vq::networkElement* u2 = add("udp", "u2", ip1);
    add("quic", "q1", u2);
    add("bind", "b1", add("capacity", "c1", add("markovImpair", "m1", u2)));
    add("dhcp", "d1", add("udp", "u67", ip2));
    add("router", "r", ip1);
    vq::networkElement* rtp1 = add("rtp", "rtp1", add("udp", "u5004", ip1));
    // The media tools, each with what it may stand on.
    add("tts", "tts1", add("recorder", "rec1", add("detector", "det1", add("generator", "gen1", rtp1))));
    add("asr", "asr1", add("player", "pl1", add("qos", "qos1", rtp1)));
    add("camera", "cam1", add("audio", "snd1", add("udp", "u7000", ip1)));
    add("ft", "ft1", add("udp", "u7001", ip1));
    add("timer", "tm1", nullptr);
    tools = {"tts1", "rec1", "det1", "gen1", "asr1", "pl1", "qos1", "cam1", "snd1", "ft1", "pbx1", "tm1"};
    add("rtcp", "rc1", add("udp", "u5005", ip1));
    add("srtp", "srtp1", add("udp", "u6000", ip2));
    add("freepbx", "pbx1", add("sip", "s1", add("udp", "u5060", ip1)));
    add("pcap", "p1", rtp1);
    add("ip", "ip3", add("ethernet", "e2", medium));
    add("ip", "ip4", add("6lowpan", "l1", add("802154", "wpan1", eth)));
    add("6lobtle", "k1", add("ble", "ble1", eth));
    add("80211", "wifi1", phy);
    for (const char* name : {"NRF52840+BLE+1", "CC2540+BLE+1", "CC2640+BLE+1", "Virtual-LoRa", "Virtual-4G",
                             "SIM7080g+LTE-M+NB-IoT+1", "CC2531+IEEE802-15-4+1"}) {
        auto* device = new vq::lowLevelIfElement(&link, name);
        link.getRootElement()->addChildAndRegister(device);
        all.push_back(device);
    }
    auto itf = [&](const char* name) { return link.findElement(name); };
    add("6lobtle", "k2", add("ble", "ble2", itf("NRF52840+BLE+1")));
    add("ble", "ble3", itf("CC2540+BLE+1"));
    add("ble", "ble4", itf("CC2640+BLE+1"));
    add("6lobtle", "k3", add("lora", "lora1", itf("Virtual-LoRa")));
    add("ip", "ip5", add("4g", "g1", itf("Virtual-4G")));
    add("nbiot", "n1", itf("SIM7080g+LTE-M+NB-IoT+1"));
    add("ltem", "ltem1", itf("SIM7080g+LTE-M+NB-IoT+1"));
    add("6lowpan", "l2", add("802154", "wpan2", itf("CC2531+IEEE802-15-4+1")));
    // The IoT protocols and devices: a cloud stack over a tcp element, a coap element with a sensor,
    // an actuator and the buses with their chips.
    vq::networkElement* mqtt = add("mqtt", "mq1", t1);
    add("iotSensor", "se2", add("aws", "aws1", mqtt));
    add("iotActuator", "ac2", add("azure", "az1", mqtt));
    add("http", "web1", add("tcp", "t2", ip1));
    vq::networkElement* coap = add("coap", "co1", add("udp", "u3", ip1));
    add("iotSensor", "se1", coap);
    add("iotActuator", "ac1", coap);
    add("gpio", "g1", coap);
    add("bmp280", "bm1", add("i2c", "i2c1", coap));
    add("bmp280", "bm2", add("spi", "spi1", coap));
    add("ads1015", "ad1", add("i2c", "i2c2", nullptr));
    add("uart", "ua1", nullptr);

    for (vq::networkElement* e : all) {
        std::string saved;
        e->saveParameters(saved);
        made.push_back(saved);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    static elementTree* tree = new elementTree();   // lives to the end of the process
    answeringLink& link = tree->link;
    const std::vector<vq::networkElement*>& all = tree->all;

    const uint8_t flags = data[0];
    const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
    std::string parameters;
    std::vector<std::string> events, picked;
    link.statistics.clear();
    link.parameters.clear();
    size_t at = 0;
    while (at <= text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(at, end - at);
        if (!line.empty() && line[0] == '@') events.push_back(line.substr(1));
        else if (!line.empty() && line[0] == '!') picked.push_back(line.substr(1));
        else if (!line.empty() && line[0] == '%' && line.find('=') != std::string::npos)
            link.statistics[line.substr(1, line.find('=') - 1)] = line.substr(line.find('=') + 1);
        else if (!line.empty() && line[0] == '#' && line.find('=') != std::string::npos)
            link.parameters[line.substr(1, line.find('=') - 1)] = line.substr(line.find('=') + 1);
        else parameters += line + "\n";
        at = end + 1;
    }

    tree->phy->setLoopbackAdapter(flags & 1);
    tree->phy->setOsTransport(flags & 2);
    tree->phy->setWireless(flags & 4);
    tree->phy->setReassignOnLoad(flags & 8);
    for (size_t i = 0; i < all.size(); ++i) all[i]->loadParameters(tree->made[i]);
    tree->phy->reassign();
    tree->medium->reassign();

    for (vq::networkElement* e : all) {
        e->loadParameters(parameters);
        if (dynamic_cast<vq::ipElement*>(e) || e->getTypeKey() == "sip" || e->getTypeKey() == "coap")
            for (const std::string& event : events) e->event(event);
    }
    for (const std::string& name : tree->tools)
        if (vq::networkElement* tool = link.findElement(name))
            for (const std::string& event : events) (void)tool->onEvent(event);
    // The agent's device and voice replies.
    std::vector<std::string> microphones, speakers;
    vq::playbackElement::parseDeviceList(text, microphones, speakers);
    (void)vq::ttsElement::parseVoiceList(text);
    // The names the input sets; an element is read back whole when the input names one of its
    // parameters, and otherwise only in the slice the first byte's upper half picks, which keeps
    // each input's cost to the few elements it is about.
    std::vector<std::string> named;
    for (size_t line = 0; line < parameters.size();) {
        size_t end = parameters.find('\n', line);
        if (end == std::string::npos) end = parameters.size();
        const size_t equals = parameters.find('=', line);
        if (equals < end) named.push_back(parameters.substr(line, equals - line));
        line = end + 1;
    }
    const size_t slice = flags >> 4;
    for (size_t index = 0; index < all.size(); ++index) {
        vq::networkElement* e = all[index];
        bool wanted = index % 16 == slice;
        for (const vq::networkElement::paramRef& p : e->getParameterList()) {
            if (wanted) break;
            for (const std::string& name : named)
                if (p->name == name) wanted = true;
        }
        if (!wanted) continue;
        (void)e->initialize();
        for (const vq::networkElement::paramRef& p : e->getParameterList()) {
            std::string value;
            e->getParameter(p->name, value);
            (void)e->isParameterEnabled(*p);
            for (const char* row : {"Add ", "Remove "})
                (void)e->isParameterEnabled(vq::networkElement::initParam(row + p->name, p->kind, nullptr, nullptr,
                                                                          false, false, false));
        }
        std::vector<std::string> linked, choices;
        (void)e->getLinkedElements(linked);
        for (const vq::networkElement::paramRef& p : e->getParameterList())
            for (const char* row : {"", "Add ", "Remove "}) (void)e->getChoices(row + p->name, choices);
        (void)e->buildNewCommand();
        std::string error, saved;
        (void)e->validate(error);
        e->saveParameters(saved);
        (void)e->isEmulated();
        for (const vq::networkElement::actionRef& a : e->getActions()) (void)e->isActionAvailable(*a);
        for (vq::networkElement* other : all) (void)e->canAttach(other, false);
        if (auto* rtp = dynamic_cast<vq::rtpElement*>(e)) {
            // Every codec entry read back as it would be pushed, then the phase-5 settings.
            for (const auto& [name, entry] : rtp->getCodecMap())
                for (const vq::networkElement::paramRef& p : entry->getParameterList()) {
                    std::string value;
                    if (entry->getParameter(p->name, value)) (void)entry->pushedValue(*p, value);
                    (void)entry->isParameterEnabled(*p);
                }
            rtp->pushSettings(5, nullptr);
        }
    }
    if (auto* tcp = dynamic_cast<vq::tcpElement*>(tree->t1)) {
        tcp->refreshActions();
        for (const vq::networkElement::actionRef& action : tcp->getActions()) (void)tcp->isActionAvailable(*action);
        for (const vq::networkElement::actionRef& action : tcp->getActions())
            if (action->name.rfind("Disconnect [", 0) == 0) (void)tcp->runAction(action->name);
        for (const std::string& text : picked) {
            tcp->setRunningAction(text);
            (void)tcp->disconnectSelected(nullptr);
        }
    }
    return 0;
}

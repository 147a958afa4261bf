// Lines of text into an iotSensor and an iotActuator, each over a ready coap layer of its own,
// as a controller, a script, a web browser, an MQTT peer or a CoAP client could send them. The
// first character of a line picks what the rest is:
//   L / l  sensor / actuator "List" value       A / a  sensor / actuator "Add" (or other) query
//   P / p  sensor / actuator page path          f      actuator form: path, blank, body
//   m      actuator MQTT message: topic, blank, payload
//   w      actuator CoAP write of the rest to the resource of its first entry
#include "iot/coap.h"
#include "iot/iotActuator.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace {

// The udp layer under a coap layer: keeps nothing, answers every packet as sent.
class quietUdp : public vq::protocol {
public:
    quietUdp() : protocol("udp", true) {}
    int sendDown(std::unique_ptr<vq::msg>) override { return 1; }
};

template <typename T>
struct overCoap {
    overCoap() {
        below.addProtocol("coap", &c);
        c.addProtocol("device", &layer);
        c.makeContext("192.0.2.10", 5683);
        layer.init();
    }
    ~overCoap() {
        layer.close();
        c.removeProtocol("device");
        below.removeProtocol("coap");
    }
    quietUdp below;
    vq::coap c;
    T layer;
};

void split(const std::string& text, std::string& first, std::string& rest) {
    const size_t blank = text.find(' ');
    first = text.substr(0, blank);
    rest = blank == std::string::npos ? std::string() : text.substr(blank + 1);
}

std::vector<std::string> queryWords(const std::string& text) {
    std::string first, rest;
    split(text, first, rest);
    if (rest.empty()) return {first};
    return {first, rest};
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    overCoap<vq::iotSensor> sensor;
    overCoap<vq::iotActuator> actuator;
    const std::string input(reinterpret_cast<const char*>(data), size);
    size_t given = 0;
    size_t at = 0;
    while (at < input.size()) {
        size_t end = input.find('\n', at);
        if (end == std::string::npos) end = input.size();
        const std::string line = input.substr(at, end - at);
        at = end + 1;
        if (line.empty()) continue;
        const std::string rest = line.substr(1);
        std::string first, second, result;
        switch (line[0]) {
        case 'L': sensor.layer.set("List", rest); break;
        case 'l': actuator.layer.set("List", rest); break;
        case 'A': sensor.layer.query(queryWords(rest), result); break;
        case 'a': actuator.layer.query(queryWords(rest), result); break;
        case 'P': given += sensor.layer.buildPage(rest).size(); break;
        case 'p': given += actuator.layer.buildPage(rest).size(); break;
        case 'f':
            split(rest, first, second);
            actuator.layer.handleSet(first, second);
            break;
        case 'm':
            split(rest, first, second);
            actuator.layer.onMqttMessage(first, second);
            break;
        case 'w': {
            auto entries = actuator.layer.copyEntries();
            if (!entries.empty()) actuator.layer.onResourceWrite(entries.begin()->second->resource, rest);
            break;
        }
        default: break;
        }
        given += result.size();
    }
    // Whatever went in, both layers list themselves and publish again.
    given += sensor.layer.get().size() + actuator.layer.get().size();
    sensor.layer.publish();
    actuator.layer.publish();
    return given == size_t(-1);
}

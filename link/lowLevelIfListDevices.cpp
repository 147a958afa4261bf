// The radio dongles, modules and modems of the interface list: the BLE modules on USB-HID bridges,
// then every serial port, probed for each kind of device in a fixed order; the first kind that
// answers gets an interface.
#include "core/util/process.h"
#include "link/lowLevelDongleIf.h"
#include "link/lowLevelIfList.h"

#include <map>

namespace vq {

namespace {

struct serialDeviceKind {
    const char* phyName;
    bool (*probe)(const std::string& port);
    std::shared_ptr<lowLevelIf> (*make)(const std::string& port);
};

// In the order in which a port is probed.
const serialDeviceKind serialKinds[] = {
    {lowLevelNRF52840If::phyName, &probeNRF52840,
     [](const std::string& port) -> std::shared_ptr<lowLevelIf> { return lowLevelIf::make<lowLevelNRF52840If>(port); }},
    {"RYLR896+LoRa", &probeRYLR896,
     [](const std::string& port) -> std::shared_ptr<lowLevelIf> { return lowLevelIf::make<lowLevelRYLR896If>(port); }},
    {"SIM7080g+LTE-M+NB-IoT", &probeSIM7080g,
     [](const std::string& port) -> std::shared_ptr<lowLevelIf> { return lowLevelIf::make<lowLevelSIM7080gIf>(port); }},
    {lowLevelCC2540If::phyName, &probeCC2540,
     [](const std::string& port) -> std::shared_ptr<lowLevelIf> { return lowLevelIf::make<lowLevelCC2540If>(port); }},
    {lowLevelCC2531If::phyName, &probeCC2531,
     [](const std::string& port) -> std::shared_ptr<lowLevelIf> { return lowLevelIf::make<lowLevelCC2531If>(port); }},
};

} // namespace

void lowLevelIfList::findDeviceInterfaces(const progressFn& progress) {
    // BLE modules behind USB-HID bridges (none are offered: see listCC2640Modules).
    int modules = 0;
    for (const std::string& path : listCC2640Modules())
        registerDevice(lowLevelIf::make<lowLevelCC2640If>(path), path, ++modules);

    const std::vector<std::string> ports = serialPorts ? *serialPorts : listSerialPorts();
    std::map<std::string, int> counters;   // per phy name, from 1
    for (size_t i = 0; i < ports.size() && !stopProbes; ++i) {
        if (progress) progress(70 + int(i * 20 / ports.size()));
        const std::string& port = ports[i];
        for (const serialDeviceKind& kind : serialKinds) {
            if (stopProbes) return;
            if (!kind.probe(port)) continue;
            log(7, "%s: %s found on %s", "lowLevelIfList::findAllDevs", kind.phyName, port.c_str());
            registerDevice(kind.make(port), port, ++counters[kind.phyName]);
            break;
        }
    }
}

void lowLevelIfList::registerDevice(const std::shared_ptr<lowLevelIf>& itf, const std::string& port, int counter) {
    adopt(*itf);
    // Named and described before init starts the device's reader thread, which logs under the tag.
    const std::string name = itf->getPhyName() + "+" + std::to_string(counter);
    itf->setTag(name);
    itf->getAddresses().push_back(port);
    itf->setHardwareAddress(port);
    itf->setWireless(false);
    itf->init();
    itf->open(name);
    append(itf);
}

} // namespace vq

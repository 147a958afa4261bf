// A radio device on a pseudo-terminal, to try the agent by hand:
//
//   radio_sim rylr896|sim7080g|nrf52840|cc2540|cc2531 [--pair] [--whole] [--quiet] [--seed N]
//
// prints the device path to give the agent (agent.conf: serial_ports = <path>), then every
// command the agent writes, and takes lines on standard input:
//   rylr896:  rcv <address> <text>     a payload from another module (+RCV=...)
//   sim7080g: data <connection> <text> a datagram on a connection (+CADATAIND, AT+CARECV)
//             reg <state>              the registration state AT+CGREG? reports (1, 5, 0 ...)
//   nrf52840: data <hex>               received data (evt:data)
//             master                   reports the master role from now on
//   cc2540:   drop                     the link ends from the other side
//   text devices: raw <text>           writes the text and CR LF as it is
// --pair (nrf52840, cc2531) makes two devices that hear each other and prints both paths (for two
// agents); --whole writes reports in one piece, --quiet puts no unrelated lines between them.
#include "sim/cc2531Simulator.h"
#include "sim/cc2540Simulator.h"
#include "sim/nrf52840Simulator.h"
#include "sim/rylr896Simulator.h"
#include "sim/sim7080gSimulator.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace vq::sim;

int main(int argc, char** argv) {
    const std::string kind = argc >= 2 ? argv[1] : "";
    const char* kinds[] = {"rylr896", "sim7080g", "nrf52840", "cc2540", "cc2531"};
    if (std::find(std::begin(kinds), std::end(kinds), kind) == std::end(kinds)) {
        std::fprintf(stderr, "usage: %s rylr896|sim7080g|nrf52840|cc2540|cc2531 [--pair] [--whole] [--quiet] [--seed N]\n",
                     argv[0]);
        return 1;
    }
    ptySimulator::options settings;
    bool pair = false;
    for (int i = 2; i < argc; ++i) {
        if (std::strcmp(argv[i], "--whole") == 0) settings.split = false;
        else if (std::strcmp(argv[i], "--quiet") == 0) settings.noise = false;
        else if (std::strcmp(argv[i], "--pair") == 0) pair = true;
        else if (std::strcmp(argv[i], "--seed") == 0 && i + 1 < argc) settings.seed = unsigned(std::atoi(argv[++i]));
    }
    // The binary dongles take no unrelated lines; the CC2540's reader would lose its step.
    if (kind == "cc2540") settings.noise = false;
    std::unique_ptr<rylr896Simulator> module;
    std::unique_ptr<sim7080gSimulator> modem;
    std::unique_ptr<nrf52840Simulator> nrf[2];
    std::unique_ptr<cc2540Simulator> cc2540;
    std::unique_ptr<cc2531Simulator> cc2531[2];
    std::vector<ptySimulator*> devices;
    const int count = pair && (kind == "nrf52840" || kind == "cc2531") ? 2 : 1;
    for (int n = 0; n < count; ++n) {
        if (kind == "rylr896") devices.push_back((module = std::make_unique<rylr896Simulator>(settings)).get());
        else if (kind == "sim7080g") devices.push_back((modem = std::make_unique<sim7080gSimulator>(settings)).get());
        else if (kind == "nrf52840") devices.push_back((nrf[n] = std::make_unique<nrf52840Simulator>(settings)).get());
        else if (kind == "cc2540") devices.push_back((cc2540 = std::make_unique<cc2540Simulator>(settings)).get());
        else devices.push_back((cc2531[n] = std::make_unique<cc2531Simulator>(settings)).get());
    }
    if (count == 2) {
        if (nrf[1]) nrf[0]->pair(*nrf[1]);
        if (cc2531[1]) cc2531[0]->pair(*cc2531[1]);
    }
    for (ptySimulator* device : devices) {
        if (!device->start()) {
            std::fprintf(stderr, "%s: cannot open a pseudo-terminal\n", argv[0]);
            return 1;
        }
        std::printf("%s\n", device->path().c_str());
    }
    std::fflush(stdout);

    // Shows the commands as they come.
    std::atomic<bool> done{false};
    std::thread shower([&] {
        std::vector<size_t> shown(devices.size(), 0);
        while (!done) {
            for (size_t d = 0; d < devices.size(); ++d) {
                auto list = devices[d]->commands();
                for (; shown[d] < list.size(); ++shown[d])
                    std::printf("%s< %s\n", devices.size() > 1 ? std::to_string(d + 1).c_str() : "",
                                list[shown[d]].c_str());
            }
            std::fflush(stdout);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    });

    ptySimulator* device = devices[0];
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream in(line);
        std::string word;
        in >> word;
        std::string rest;
        std::getline(in >> std::ws, rest);
        if (word == "raw" && !cc2540 && !cc2531[0]) {
            device->report(rest);
        } else if (module && word == "rcv") {
            std::istringstream r(rest);
            unsigned address = 0;
            r >> address;
            std::string text;
            std::getline(r >> std::ws, text);
            module->receive(address, text);
        } else if (modem && word == "data") {
            std::istringstream r(rest);
            int connection = 0;
            r >> connection;
            std::string text;
            std::getline(r >> std::ws, text);
            modem->deliver(connection, text);
        } else if (modem && word == "reg") {
            modem->setRegistration(std::atoi(rest.c_str()));
        } else if (nrf[0] && word == "data") {
            nrf[0]->report("evt:data " + rest);
        } else if (nrf[0] && word == "master") {
            nrf[0]->setMaster(true);
        } else if (cc2540 && word == "drop") {
            cc2540->dropLink();
        } else if (!word.empty()) {
            std::fprintf(stderr, "unknown: %s\n", word.c_str());
        }
    }
    done = true;
    shower.join();
    return 0;
}

// A radio device on a pseudo-terminal, to try the agent by hand:
//
//   radio_sim rylr896|sim7080g [--whole] [--quiet] [--seed N]
//
// prints the device path to give the agent (agent.conf: serial_ports = <path>), then every
// command the agent writes, and takes lines on standard input:
//   rylr896:  rcv <address> <text>     a payload from another module (+RCV=...)
//   sim7080g: data <connection> <text> a datagram on a connection (+CADATAIND, AT+CARECV)
//             reg <state>              the registration state AT+CGREG? reports (1, 5, 0 ...)
//   both:     raw <text>               writes the text and CR LF as it is
// --whole writes reports in one piece, --quiet puts no unrelated lines between them.
#include "sim/rylr896Simulator.h"
#include "sim/sim7080gSimulator.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

using namespace vq::sim;

int main(int argc, char** argv) {
    if (argc < 2 || (std::strcmp(argv[1], "rylr896") != 0 && std::strcmp(argv[1], "sim7080g") != 0)) {
        std::fprintf(stderr, "usage: %s rylr896|sim7080g [--whole] [--quiet] [--seed N]\n", argv[0]);
        return 1;
    }
    ptySimulator::options settings;
    for (int i = 2; i < argc; ++i) {
        if (std::strcmp(argv[i], "--whole") == 0) settings.split = false;
        else if (std::strcmp(argv[i], "--quiet") == 0) settings.noise = false;
        else if (std::strcmp(argv[i], "--seed") == 0 && i + 1 < argc) settings.seed = unsigned(std::atoi(argv[++i]));
    }
    const bool lora = std::strcmp(argv[1], "rylr896") == 0;
    std::unique_ptr<rylr896Simulator> module;
    std::unique_ptr<sim7080gSimulator> modem;
    ptySimulator* device;
    if (lora) device = (module = std::make_unique<rylr896Simulator>(settings)).get();
    else device = (modem = std::make_unique<sim7080gSimulator>(settings)).get();
    if (!device->start()) {
        std::fprintf(stderr, "%s: cannot open a pseudo-terminal\n", argv[0]);
        return 1;
    }
    std::printf("%s\n", device->path().c_str());
    std::fflush(stdout);

    // Shows the commands as they come.
    std::atomic<bool> done{false};
    std::thread shower([&] {
        size_t shown = 0;
        while (!done) {
            auto list = device->commands();
            for (; shown < list.size(); ++shown) std::printf("< %s\n", list[shown].c_str());
            std::fflush(stdout);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    });

    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream in(line);
        std::string word;
        in >> word;
        std::string rest;
        std::getline(in >> std::ws, rest);
        if (word == "raw") {
            device->report(rest);
        } else if (lora && word == "rcv") {
            std::istringstream r(rest);
            unsigned address = 0;
            r >> address;
            std::string text;
            std::getline(r >> std::ws, text);
            module->receive(address, text);
        } else if (!lora && word == "data") {
            std::istringstream r(rest);
            int connection = 0;
            r >> connection;
            std::string text;
            std::getline(r >> std::ws, text);
            modem->deliver(connection, text);
        } else if (!lora && word == "reg") {
            modem->setRegistration(std::atoi(rest.c_str()));
        } else if (!word.empty()) {
            std::fprintf(stderr, "unknown: %s\n", word.c_str());
        }
    }
    done = true;
    shower.join();
    return 0;
}

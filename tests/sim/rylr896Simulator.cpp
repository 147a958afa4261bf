#include "sim/rylr896Simulator.h"

#include <cstdlib>

namespace vq::sim {

void rylr896Simulator::receive(unsigned fromAddress, const std::string& payload, int rssi, int snr) {
    report("+RCV=" + std::to_string(fromAddress) + "," + std::to_string(payload.size()) + "," + payload + "," +
           std::to_string(rssi) + "," + std::to_string(snr));
}

std::vector<rylr896Simulator::sent> rylr896Simulator::sentPayloads() {
    std::lock_guard g(sentMutex);
    return payloads;
}

std::string rylr896Simulator::noiseLine() {
    return "+READY";
}

void rylr896Simulator::consume(std::string& input) {
    for (;;) {
        // "AT+SEND=<address>,<length>,<payload>" carries its payload as it is, line ends and all.
        if (input.compare(0, 8, "AT+SEND=") == 0) {
            size_t first = input.find(',', 8);
            size_t second = first == std::string::npos ? first : input.find(',', first + 1);
            if (second == std::string::npos) {
                if (input.find("\r\n") == std::string::npos) return;
            } else {
                size_t length = size_t(std::strtoul(input.c_str() + first + 1, nullptr, 10));
                size_t end = second + 1 + length;
                if (input.size() < end + 2) return;
                std::string command = input.substr(0, end);
                input.erase(0, end + 2);
                noteCommand(command);
                {
                    std::lock_guard g(sentMutex);
                    payloads.push_back({unsigned(std::strtoul(command.c_str() + 8, nullptr, 10)),
                                        command.substr(second + 1)});
                }
                if (!silent) report("+OK");
                continue;
            }
        }
        size_t end = input.find("\r\n");
        if (end == std::string::npos) return;
        std::string command = input.substr(0, end);
        input.erase(0, end + 2);
        noteCommand(command);
        if (!silent) answer(command);
    }
}

void rylr896Simulator::answer(const std::string& command) {
    if (command == "AT+VER?") {
        report("+VER=RYLR89C_V1.2.7");
    } else if (command == "AT+RESET") {
        report("+RESET");
        report("+READY");
    } else if (command == "AT" || command.compare(0, 8, "AT+MODE=") == 0 || command.compare(0, 11, "AT+ADDRESS=") == 0 ||
               command.compare(0, 13, "AT+NETWORKID=") == 0 || command.compare(0, 8, "AT+BAND=") == 0 ||
               command.compare(0, 13, "AT+PARAMETER=") == 0) {
        report("+OK");
    } else if (command.compare(0, 8, "AT+SEND=") == 0) {
        report("+ERR=5");   // a send without its length and payload
    } else {
        report("+ERR=4");
    }
}

} // namespace vq::sim

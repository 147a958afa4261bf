#include "sim/sim7080gSimulator.h"

#include <cstdio>
#include <cstdlib>

namespace vq::sim {

void sim7080gSimulator::setAddress(const std::string& text) {
    std::lock_guard g(stateMutex);
    address = text;
}

void sim7080gSimulator::deliver(int connection, const std::string& data) {
    {
        std::lock_guard g(stateMutex);
        inbox[connection].push_back(data);
    }
    report("+CADATAIND: " + std::to_string(connection));
}

std::vector<sim7080gSimulator::datagram> sim7080gSimulator::sentDatagrams() {
    std::lock_guard g(stateMutex);
    return datagrams;
}

std::string sim7080gSimulator::noiseLine() {
    static const char* const lines[] = {"RDY", "+CFUN: 1", "+CPIN: READY", "SMS Ready"};
    return lines[noiseTurn++ % 4];
}

void sim7080gSimulator::consume(std::string& input) {
    for (;;) {
        if (awaitingBytes > 0) {
            // The bytes of "AT+CASEND" come without a line end.
            if (input.size() < awaitingBytes) return;
            std::string data = input.substr(0, awaitingBytes);
            input.erase(0, awaitingBytes);
            awaitingBytes = 0;
            noteCommand("DATA " + data);
            {
                std::lock_guard g(stateMutex);
                auto known = opened.find(sendConnection);
                datagrams.push_back({sendConnection, known == opened.end() ? "" : known->second.first,
                                     known == opened.end() ? "" : known->second.second, data});
            }
            report("OK");
            continue;
        }
        size_t end = input.find_first_of("\r\n");
        if (end == std::string::npos) return;
        std::string command = input.substr(0, end);
        size_t next = input.find_first_not_of("\r\n", end);
        input.erase(0, next == std::string::npos ? input.size() : next);
        if (command.empty()) continue;
        noteCommand(command);
        if (echo) writeRaw(command + "\r\n");
        answer(command);
    }
}

void sim7080gSimulator::answer(const std::string& c) {
    auto starts = [&](const char* prefix) { return c.compare(0, std::char_traits<char>::length(prefix), prefix) == 0; };
    if (c == "AT+CGMR") {
        report("Revision:1951B04SIM7080");
        report("OK");
    } else if (c == "AT" || starts("AT+CNMP=") || starts("AT+CMNB=") || starts("AT+CACLOSE=")) {
        report("OK");
    } else if (c == "AT+CSQ") {
        report("+CSQ: 20,99");
        report("OK");
    } else if (c == "AT+CGREG?") {
        report("+CGREG: 0," + std::to_string(registration.load()));
        report("OK");
    } else if (c == "AT+CGNAPN") {
        report("+CGNAPN: 1,\"iot.example\"");
        report("OK");
    } else if (c == "AT+CPSI?") {
        report("+CPSI: LTE NB-IOT,Online,262-01,0x76C1,201597,145,EUTRAN-BAND20,6290,5,5,-9,-83,-59,9");
        report("OK");
    } else if (c == "AT+CNACT=0,1") {
        contextActive = true;
        report("OK");
        report("+APP PDP: 0,ACTIVE");
    } else if (c == "AT+CNACT=0,0") {
        contextActive = false;
        report("OK");
        report("+APP PDP: 0,DEACTIVE");
    } else if (c == "AT+CNACT?") {
        std::string own;
        {
            std::lock_guard g(stateMutex);
            own = address;
        }
        report(contextActive ? "+CNACT: 0,1,\"" + own + "\"" : "+CNACT: 0,0,\"0.0.0.0\"");
        for (int i = 1; i < 4; ++i) report("+CNACT: " + std::to_string(i) + ",0,\"0.0.0.0\"");
        report("OK");
    } else if (starts("AT+CASERVER=0,0,\"UDP\",")) {
        serverPortNumber = std::atoi(c.c_str() + 22);
        report("OK");
    } else if (starts("AT+CAOPEN= ")) {
        // AT+CAOPEN= <id>,0,"UDP","<host>",<port>
        int id = std::atoi(c.c_str() + 11);
        size_t hostStart = c.find("\"UDP\",\"");
        size_t hostEnd = hostStart == std::string::npos ? hostStart : c.find('"', hostStart + 7);
        if (hostEnd == std::string::npos) {
            report("ERROR");
            return;
        }
        opened[id] = {c.substr(hostStart + 7, hostEnd - hostStart - 7), c.substr(hostEnd + 2)};
        report("+CAOPEN: " + std::to_string(id) + ",0");
        report("OK");
    } else if (starts("AT+CASEND=")) {
        sendConnection = std::atoi(c.c_str() + 10);
        size_t comma = c.find(',');
        awaitingBytes = comma == std::string::npos ? 0 : size_t(std::strtoul(c.c_str() + comma + 1, nullptr, 10));
        writeRaw(">");
    } else if (starts("AT+CARECV=")) {
        int id = std::atoi(c.c_str() + 10);
        std::string data;
        {
            std::lock_guard g(stateMutex);
            auto& queue = inbox[id];
            if (!queue.empty()) {
                data = queue.front();
                queue.pop_front();
            }
        }
        report("+CARECV: " + std::to_string(data.size()) + (data.empty() ? "" : "," + data));
        report("OK");
    } else {
        report("ERROR");
    }
}

} // namespace vq::sim

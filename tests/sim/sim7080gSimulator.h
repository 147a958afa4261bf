#pragma once
// A SIM7080G modem on a pseudo-terminal: echoes its commands, answers them with their reports
// and "OK", registers on a network (state 5, roaming, unless told otherwise), activates data
// context 0 with an address, opens UDP connections and a server socket, takes the bytes of
// "AT+CASEND" and hands out received datagrams through "+CADATAIND" and "AT+CARECV".
#include "sim/ptySimulator.h"

#include <deque>
#include <map>
#include <string>
#include <vector>

namespace vq::sim {

class sim7080gSimulator : public ptySimulator {
public:
    struct datagram {
        int connection;
        std::string host;
        std::string port;
        std::string data;
    };

    explicit sim7080gSimulator(options settings = {}) : ptySimulator(settings) {}
    ~sim7080gSimulator() override { stop(); }

    // The registration state that "AT+CGREG?" reports (0 none, 1 home, 2 searching, 5 roaming).
    void setRegistration(int state) { registration = state; }
    void setAddress(const std::string& text);
    // Commands are echoed as the modem does by default.
    void setEcho(bool flag) { echo = flag; }
    // A datagram arrives on a connection: "+CADATAIND: <id>", then "AT+CARECV" fetches it.
    void deliver(int connection, const std::string& data);
    std::vector<datagram> sentDatagrams();
    int serverPort() const { return serverPortNumber.load(); }

protected:
    void consume(std::string& input) override;
    std::string noiseLine() override;

private:
    void answer(const std::string& command);

    std::atomic<int> registration{5};
    std::atomic<bool> echo{true};
    std::atomic<int> serverPortNumber{0};
    std::mutex stateMutex;
    std::string address = "10.64.1.7";                          // under stateMutex
    bool contextActive = false;                                 // serve thread only
    std::map<int, std::pair<std::string, std::string>> opened;  // serve thread only
    int sendConnection = -1;                                    // serve thread only
    size_t awaitingBytes = 0;                                   // serve thread only
    std::map<int, std::deque<std::string>> inbox;               // under stateMutex
    std::vector<datagram> datagrams;                            // under stateMutex
    unsigned noiseTurn = 0;
};

} // namespace vq::sim

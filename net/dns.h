#pragma once
// The DNS client of a stack: resolves host names to IPv4 addresses by sending standard queries
// for A records to the ip layer's DNS servers in turn (through the udp layer for port 53 below
// it) and keeps every address it learns for the rest of its life. One query is outstanding at a
// time; an answer counts only when it comes from the queried server's port 53, carries the
// query's identifier and repeats the question.
#include "core/protocol.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace vq {

class dns : public protocol {
public:
    // A query waits for its answer this many times, each up to the wait interval.
    static constexpr int answerWaits = 5;

    dns() : protocol("dns") {}

    // Resolves the first word: from the table, else by asking the next DNS server; without an
    // answer the base command interface answers.
    bool query(const std::vector<std::string>& words, std::string& result) override;
    bool addressToString(std::span<const uint8_t>, std::string&) override { return false; }
    bool stringToAddress(const std::string&, std::span<uint8_t>) override { return false; }
    // Reads a response; always consumes it.
    int sendUp(msg& packet) override;
    int getIndex(std::string& key, msg& packet) override;
    int sendDown(std::unique_ptr<msg> packet) override;
    // Prefix, lower layer and "dns"; empty when the layer below writes no line of its own (the
    // dns layer that an ip layer makes on its udp/53 layer comes back with the ip layer).
    std::string getDefinition() override
    {
        if (!lower || lower->getDefinition().empty()) return std::string();
        return newCommandPrefix() + " " + idOf(lower) + " dns";
    }

    // True, with the address, when the table holds the name.
    bool lookup(const std::string& name, std::string& result);
    // The query message for a name with the identifier (network order); empty for a name that
    // cannot be written in wire form.
    static std::vector<uint8_t> buildQuery(const std::string& name, uint16_t id);
    // One wait interval (1000 ms unless changed; tests shorten it).
    void setWaitInterval(std::chrono::milliseconds interval) { waitInterval = interval; }

private:
    bool fromQueriedServer(const msg& packet);

    std::mutex lock;                  // guards everything below
    std::condition_variable learnt;   // signalled when the table grows
    std::map<std::string, std::string> table;
    std::string lastName;
    std::string lastServer;
    uint8_t pendingId[2] = {};
    bool pending = false;
    std::chrono::milliseconds waitInterval{1000};
};

} // namespace vq

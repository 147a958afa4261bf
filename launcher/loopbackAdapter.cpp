/*
 * Builds the ip and ethtool commands for the adapter, reads the link listing and runs the set-up.
 * Apart from that run, the functions only return argument vectors or examine text, and the caller
 * executes the commands.
 */
#include "launcher/loopbackAdapter.h"

#include <sstream>

namespace vq {

std::vector<std::string> linkListCommand()
{
    return {"ip", "-br", "link", "show"};
}

// The first word of each line is the name, cut at '@': "VQM@VQM-agent" becomes "VQM" and matches,
// "VQM-agent@VQM" becomes "VQM-agent" and does not.
bool adapterListed(const std::string& listing)
{
    std::istringstream lines(listing);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::string name;
        words >> name;
        const size_t at = name.find('@');
        if (at != std::string::npos) name.erase(at);
        if (name == ADAPTER_NAME) return true;
    }
    return false;
}

std::vector<std::vector<std::string>> adapterSetUpCommands()
{
    // The pair has to come first, since the later commands name its ends.
    return {
        {"ip", "link", "add", ADAPTER_NAME, "type", "veth", "peer", "name", ADAPTER_PEER_NAME},
        {"ip", "addr", "add", ADAPTER_IPV4, "dev", ADAPTER_NAME},
        {"ip", "-6", "addr", "add", ADAPTER_IPV6, "dev", ADAPTER_NAME, "nodad"},
        {"ip", "link", "set", ADAPTER_NAME, "up"},
        {"ip", "link", "set", ADAPTER_PEER_NAME, "up"},
        {"ethtool", "-K", ADAPTER_NAME, "tx", "off"},
    };
}

std::vector<std::string> adapterRemoveCommand()
{
    return {"ip", "link", "del", ADAPTER_NAME};
}

void setUpAdapter(const commandRunner& runner, std::string& log)
{
    int step = 0;
    for (const std::vector<std::string>& command : adapterSetUpCommands()) {
        const std::string n = std::to_string(++step);
        log += "\n" + n + "< " + commandText(command) + "\n";
        const commandResult r = runner.runAndCapture(command);
        // A program that could not be started gets a line of its own: without ethtool the last
        // step logs "6: ethtool not found".
        log += "\n" + n + ": " + (r.started ? r.output : command[0] + " not found") + "\n";
    }
}

} // namespace vq

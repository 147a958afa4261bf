#pragma once
// The adapter "VQM": a veth pair whose host end "VQM" carries the fixed addresses and whose other
// end "VQM-agent" is where an agent works. Set up and taken away with ip(8) and ethtool(8), each
// command an argument vector of fixed words.
#include "launcher/commandRunner.h"

#include <string>
#include <vector>

namespace vq {

inline constexpr const char* ADAPTER_NAME = "VQM";
inline constexpr const char* ADAPTER_PEER_NAME = "VQM-agent";
inline constexpr const char* ADAPTER_IPV4 = "192.168.21.5/24";
inline constexpr const char* ADAPTER_IPV6 = "2001::21:5/64";

// The command that lists the links ("ip -br link show").
std::vector<std::string> linkListCommand();

// True when the listing of "ip -br link show" holds a link named exactly "VQM" (a veth end is
// listed as "VQM@VQM-agent").
bool adapterListed(const std::string& listing);

// The set-up commands in their order: the pair, both addresses (no duplicate address detection
// for IPv6), both ends up, and transmit checksum offload off on "VQM", since the agent drops
// frames whose UDP and TCP checksums the kernel left unfinished.
std::vector<std::vector<std::string>> adapterSetUpCommands();

// The command that removes the pair (both ends go with "VQM").
std::vector<std::string> adapterRemoveCommand();

// Runs the set-up commands, appending to the log text "\n<n>< command\n" and "\n<n>: output\n"
// for each (numbered from 1). A failing command does not stop the others.
void setUpAdapter(const commandRunner& runner, std::string& log);

} // namespace vq

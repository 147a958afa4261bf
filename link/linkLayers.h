#pragma once
// What the agent's interpreter needs of the link interfaces: the layer types they add, by type
// word, and the steps of the agent's "phy" and "activate if" commands.
#include "link/lowLevelIf.h"
#include "link/lowLevelIfList.h"

#include <functional>
#include <memory>
#include <string>

namespace vq {

// Makes a fresh layer of one type; the caller initialises and links it.
using linkLayerMaker = std::function<std::shared_ptr<protocol>()>;

// Hands every type word of the link layers with its maker to `add` (the agent's registry).
void registerLinkLayers(const std::function<void(const std::string& typeWord, linkLayerMaker make)>& add);

// The agent's "phy" command: an unbound interface for the device, initialised, opened, tagged,
// with the address "none", listening and appended to the list. Logging and event callback are
// the caller's to give before or after. Answers the interface (never none).
std::shared_ptr<lowLevelIf> newUnboundPhy(lowLevelIfList& list, const std::string& device, const std::string& tag);

// The agent's "activate if": finds the interface by tag, sets its OS-transport flag and lets it
// listen. Answers the interface, or none when there is no such interface or it cannot listen
// (`found` tells the two apart).
std::shared_ptr<lowLevelIf> activateInterface(lowLevelIfList& list, const std::string& tag, bool osTransport,
                                              bool* found = nullptr);

} // namespace vq

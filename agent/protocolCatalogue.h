#pragma once
// The protocol catalogue: one newly made layer of every layer type, for the tools that describe
// or script all layer types. The entries are prototypes: not linked, not initialised, without an
// agent.
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace vq {

class protocol;

// One layer type: its type word and a maker of a fresh layer of it.
struct catalogueType {
    std::string typeWord;
    std::function<std::shared_ptr<protocol>()> make;
};

// Where the catalogue reads the layer types from, in catalogue order.
using catalogueSource = std::function<std::vector<catalogueType>()>;
void setProtocolCatalogueSource(catalogueSource source);

// Empties the list and fills it with one new layer per type. With release, the entries give back
// their per-type instance counts, so that the catalogue does not change the numbering of the
// layers that commands create later. True.
bool buildProtocolCatalogue(std::vector<std::shared_ptr<protocol>>& list, bool release);

} // namespace vq

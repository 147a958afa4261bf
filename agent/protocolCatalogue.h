#pragma once
// The protocol catalogue: one newly made layer of every layer type, for the tools that describe
// or script all layer types. The types are those of the "new" command's registry (in its order),
// after the interface ("phy"). The entries are prototypes: not linked, not initialised, without
// an agent.
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace vq {

class protocol;

// Makes a layer of one type with its default construction.
using prototypeMaker = std::function<std::shared_ptr<protocol>()>;

// Enters the maker of a type word's prototype (a layer subsystem does so beside registering
// the word for "new"); replaces an earlier maker of the word.
void registerCataloguePrototype(const std::string& typeWord, prototypeMaker make);
void unregisterCataloguePrototype(const std::string& typeWord);

// The type words the catalogue lists, in its order: "phy", then the words of the registry,
// except a word that builds the class of an earlier one ("ipv6" builds an ip layer).
std::vector<std::string> catalogueTypeWords();

// The type words that "new" knows but the catalogue cannot make a layer of.
std::vector<std::string> typeWordsWithoutPrototype();

// Empties the list and fills it with one new layer per type. With release, the entries give back
// their per-type instance counts, so that the catalogue does not change the numbering of the
// layers that commands create later. True.
bool buildProtocolCatalogue(std::vector<std::shared_ptr<protocol>>& list, bool release);

} // namespace vq

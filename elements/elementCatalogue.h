#pragma once
// The element catalogue: one prototype of every element class the controller knows, for the
// tools that describe all layer types (the documentation and library generators) without a
// configuration or an agent. Its rows stand in a fixed order; each row is filled by its class
// (a row without a class yet is left out of a build).
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace vq {

class networkElement;

// Makes the class's prototype: no link, an empty name.
using elementPrototypeMaker = std::function<std::shared_ptr<networkElement>()>;

struct elementCatalogueRow {
    std::string typeKey;
    std::string displayName;
};

// The rows in catalogue order.
const std::vector<elementCatalogueRow>& elementCatalogueRows();

// Fills the row of that type key with its class's maker; false for a key of no row or a null
// maker.
bool registerCatalogueElement(const std::string& typeKey, elementPrototypeMaker make);

// Empties the vector and appends one new prototype per filled row, in catalogue order. True.
bool buildElementCatalogue(std::vector<std::shared_ptr<networkElement>>& list);

} // namespace vq

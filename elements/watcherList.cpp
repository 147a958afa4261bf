#include "elements/watcherList.h"

#include <cmath>
#include <cstdlib>

namespace vq {

watcherElement::watcherElement(const std::string& name, const std::string& firstValue, bool plainFlag)
    : baseObject("watcherElement"), variable(name), plain(plainFlag) {
    update(firstValue);
}

void watcherElement::update(const std::string& text) {
    ++count;
    value = text;
    if (text.empty() || text[0] < '0' || text[0] > '9') return;
    const double x = std::atof(text.c_str());
    if (x > max) max = x;
    if (x < min) min = x;
    mean = ((count - 1) * mean + x) / count;
    meanSquares = ((count - 1) * meanSquares + x * x) / count;
}

std::string watcherElement::displayValue() const {
    if (!value.empty() && value[0] == '*') return value.substr(1);
    return value;
}

double watcherElement::deviation() const {
    const double variance = meanSquares - mean * mean;
    return variance > 0 ? std::sqrt(variance) : 0.0;
}

bool watcherList::add(const std::string& name, const std::string& text, bool plainFlag) {
    auto found = variables.find(name);
    if (found != variables.end()) found->second.update(text);
    else variables.emplace(name, watcherElement(name, text, plainFlag));
    return true;
}

} // namespace vq

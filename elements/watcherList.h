#pragma once
// Watched values with running statistics (the Watcher view's rows) and the named list of them.
#include "core/baseObject.h"

#include <map>
#include <string>

namespace vq {

// One watched variable: its last value as text and the statistics of its numeric values.
class watcherElement : public baseObject {
public:
    // Sets the fields and counts the value once (update), so a new variable has count 1.
    watcherElement(const std::string& name, const std::string& value, bool plain);

    // Counts one more value; only a text that begins with a decimal digit changes min, max,
    // mean and mean of squares (its leading number, read as atof).
    void update(const std::string& text);
    // The value without a leading "*".
    std::string displayValue() const;
    // Square root of (mean of squares - square of the mean); 0 where rounding makes it negative.
    double deviation() const;

    std::string variable;
    std::string value;
    double max = 0;
    double min = 9999999999.0;
    double mean = 0;
    double meanSquares = 0;
    int count = 0;
    bool plain = false;
};

// Variables by name; held by shared pointers.
class watcherList : public baseObject {
public:
    watcherList() : baseObject("watcherList") {}
    // Updates the variable of that name, or adds it; true.
    bool add(const std::string& name, const std::string& value, bool plain);

    std::map<std::string, watcherElement> variables;
};

} // namespace vq

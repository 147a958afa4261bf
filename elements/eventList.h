#pragma once
// Time-stamped rows of the Results, Events and Commands views, and the list that keeps them.
#include "core/baseObject.h"

#include <cstdint>
#include <string>
#include <vector>

namespace vq {

// One row: its text and the moment it was made (calendar seconds and the milliseconds within
// that second, read from one clock reading).
class eventElement : public baseObject {
public:
    explicit eventElement(const std::string& text);

    std::string text;
    int64_t seconds = 0;
    int milliseconds = 0;
};

// Rows in the order of arrival; held by shared pointers.
class eventList : public baseObject {
public:
    eventList() : baseObject("eventList") {}
    // Appends a copy of the row; true.
    bool add(const eventElement& row);

    std::vector<eventElement> rows;
};

} // namespace vq

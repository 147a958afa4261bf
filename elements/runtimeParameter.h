#pragma once
// The run-time parameter listing that every agent layer writes on "get", read into sorted
// descriptors, and the plain name lists (a layer's statistic names) read the same way.
#include <string>
#include <vector>

namespace vq {

class localLock;

// One parameter of a listing. A new descriptor has empty texts and no flag set.
struct runtimeParameter {
    std::string name;        // display name; "Param [codec/name]" for a codec parameter
    std::string parameter;   // the parameter as the agent names it
    bool readOnly = false;   // access word "read" (every entry of a name list too)
    bool hidden = false;     // access word "hidden": never offered to the user
    bool otherAccess = false;   // any access word but "set", "read" and "hidden"
    std::string line;        // the whole line the descriptor was read from

    // The value the line carries: its fourth field (sixth for a codec line), quotes removed.
    std::string value() const;
};

// Reads a listing into the list: lines end at any run of CR and LF; a six-word line is a codec
// line ("set id codec name Param value"), any other a four-field line ("access id Name value",
// the value taking the rest, possibly empty). Lines that do not fit are skipped, names already
// in the list are not added again, and the whole list is then sorted by name, byte by byte.
// The lock is held for each change of the list only. Always true.
bool parseRuntimeParameters(std::string text, std::vector<runtimeParameter>& list, localLock& lock);

// Reads one name per line (read-only descriptors, no duplicate check) and sorts the whole list.
// An empty text adds nothing. Always true.
bool parseNameList(std::string text, std::vector<runtimeParameter>& list, localLock& lock);

} // namespace vq

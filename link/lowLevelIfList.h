#pragma once
// The list of all link interfaces of the machine, as far as the agent uses it today: the link
// subsystem's enumeration fills it; until it exists the list stays empty.
#include "core/loggingIf.h"
#include "link/lowLevelIf.h"

#include <functional>
#include <memory>
#include <vector>

namespace vq {

class lowLevelIfList : public loggingIf {
public:
    lowLevelIfList() = default;

    // Fills the list with the machine's interfaces, reporting progress in percent.
    void findAllDevs(bool enumerationFlag, const std::function<void(int)>& progress) {
        (void)enumerationFlag;
        (void)progress;
    }
    // The interface at the index (from 0); empty past the end.
    std::shared_ptr<lowLevelIf> getAt(size_t index) const {
        return index < interfaces.size() ? interfaces[index] : std::shared_ptr<lowLevelIf>();
    }

protected:
    std::vector<std::shared_ptr<lowLevelIf>> interfaces;
};

} // namespace vq

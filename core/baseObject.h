#pragma once
#include <string>
#include <utility>

namespace vq {

// Plain root of the newer framework's classes: holds the object's name only
// (a layer's type key such as "udp", "msg" for a packet, a class word otherwise).
class baseObject {
public:
    explicit baseObject(std::string objectName = std::string()) : name(std::move(objectName)) {}

    const std::string& getName() const { return name; }
    void setName(std::string n) { name = std::move(n); }

    std::string name;
};

} // namespace vq

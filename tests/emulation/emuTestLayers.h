#pragma once
// A test layer that keeps every packet sent down into it, attributes included.
#include "core/testLayer.h"

#include <memory>
#include <vector>

namespace vq::test {

class keepingLayer : public testLayer {
public:
    using testLayer::testLayer;
    std::vector<std::unique_ptr<msg>> sent;
    int sendDown(std::unique_ptr<msg> packet) override {
        testLayer::sendDown(std::make_unique<msg>(*packet));
        sent.push_back(std::move(packet));
        return 1;
    }
};

} // namespace vq::test

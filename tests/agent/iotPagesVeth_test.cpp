// The pages and forms of an iotSensor and an iotActuator layer, served by the http layer below
// them to curl on the kernel end of a veth pair. Needs root and curl; skipped otherwise.
#include "httpVethStack.h"

#include <gtest/gtest.h>

#include <string>

namespace vq::test {
namespace {

class iotPages : public vethStack {};

TEST_F(iotPages, sensorAndActuatorPagesAndFormsReachCurl) {
    if (shell("command -v curl >/dev/null") != 0) GTEST_SKIP() << "no curl";
    session->ok("new/t1 h1 tcp 8080");
    ASSERT_NE(session->ok("new/w1 t1 http").find("/w1"), std::string::npos);
    ASSERT_NE(session->waitEvent("event t1 listening"), "");
    session->ok("new/s1 w1 \"iotSensor\"");
    session->ok("set s1 \"List\" \"1:Temperature:10C:15C:20C>\"");
    session->ok("new/a1 w1 \"iotActuator\"");
    session->ok("set a1 \"List\" \"switch:on>\"");

    // The index lists both layers' entries and the actuator's form.
    const std::string index = curl(site + "/");
    EXPECT_NE(index.find("<a href=\"Temperature\">get Temperature</a>"), std::string::npos) << index;
    EXPECT_NE(index.find("<a href=\"switch\">get switch</a>"), std::string::npos) << index;
    EXPECT_NE(index.find("<form action=\"switch\" method=\"post\">"), std::string::npos) << index;
    const std::string value = curl(site + "/temperature");
    EXPECT_TRUE(value == "10C" || value == "15C" || value == "20C") << value;
    EXPECT_EQ(curl(site + "/switch"), "on");

    curl("-d value=off " + site + "/switch");
    EXPECT_EQ(curl(site + "/switch"), "off");
    EXPECT_NE(session->ok("get a1").find("switch:off"), std::string::npos) << session->ok("get a1");
}

} // namespace
} // namespace vq::test

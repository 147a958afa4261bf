#include "core/util/secretMask.h"

#include <gtest/gtest.h>

namespace vq {
namespace {

TEST(secretMask, linesShowTheirSecretsAsAsterisks) {
    const struct {
        const char* line;
        const char* shown;
    } cases[] = {
        {"set \"m1\" \"Password\" \"pw\"", "set \"m1\" \"Password\" ********"},
        {"set m1 password pw with blanks", "set m1 password ******** ******** ********"},
        {"set 3 Authorization_Password \"x\"\nset 3 Username u",
         "set 3 Authorization_Password ********\nset 3 Username u"},
        {"set 7 Content_Key \"-----BEGIN\r\nset 7 Method 2\r\n", "set 7 Content_Key ********\r\nset 7 Method 2\r\n"},
        {"set 2 codec opus Key_Passphrase k", "set 2 codec opus Key_Passphrase ********"},
        {"validate user pw", "validate user ********"},
        {"query \"m1\" \"Connect tcp://h:1883 c1 user secret\"",
         "query \"m1\" \"Connect tcp://h:1883 c1 ******** ********"},
        // Nothing secret: unchanged, also a tcp or ble "Connect" with its address and port only.
        {"query t1 Connect 10.0.0.1 80", "query t1 Connect 10.0.0.1 80"},
        {"set m1 Topic a  b", "set m1 Topic a  b"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(maskSecretText(c.line), c.shown) << c.line;
}

TEST(secretMask, commandWordsKeepTheirPlaces) {
    using words = std::vector<std::string>;
    EXPECT_EQ(maskSecretWords(words{"set", "m1", "Password", "a b"}),
              (words{"set", "m1", "Password", "******** ********"}));
    EXPECT_EQ(maskSecretWords(words{"query", "m1", "Connect tcp://h c1 user pw", "more"}),
              (words{"query", "m1", "Connect tcp://h c1 ******** ********", "********"}));
    EXPECT_EQ(maskSecretWords(words{"query", "m1", "connect", "tcp://h", "c1", "user", "pw"}),
              (words{"query", "m1", "connect", "tcp://h", "c1", "********", "********"}));
    EXPECT_EQ(maskSecretWords(words{"set", "m1", "Password", ""}), (words{"set", "m1", "Password", ""}));
    EXPECT_EQ(maskSecretWords(words{"get", "m1"}), (words{"get", "m1"}));
}

} // namespace
} // namespace vq

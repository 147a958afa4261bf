// The tls layer's parameters, listing, PEM files and demultiplexing, without traffic (the
// traffic runs against openssl in the agent's namespace tests).
#include "agent/tempHome.h"
#include "applayers/tls.h"
#include "core/util/textConversion.h"
#include "net/udp.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace vq::test {
namespace {

const std::string pemText = "-----BEGIN PRIVATE KEY-----\nMIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQg\n"
                            "-----END PRIVATE KEY-----\n";

std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

class tlsLayer : public tempHome {};

// The listing's nine lines, in order, after the base lines; the last one ends without a line feed.
TEST_F(tlsLayer, listingShowsTheNineParameterLines) {
    tls layer;
    layer.setTag("t1");
    const std::string ca = home() + "certs/ca.pem";
    ASSERT_TRUE(layer.set("Filename_RootCA", ca));
    ASSERT_TRUE(layer.set("Method", "7"));
    ASSERT_TRUE(layer.set("Mutual_Authentication", "1"));
    const std::string text = layer.get();
    ASSERT_FALSE(text.empty());
    EXPECT_NE(text.back(), '\n');
    std::vector<std::string> lines = linesOf(text);
    ASSERT_GE(lines.size(), 9u);
    lines.erase(lines.begin(), lines.end() - 9);
    const std::string quoted = "\"" + ca + "\"";   // the home folder's name holds a blank
    const std::vector<std::string> expected = {
        "set t1 Filename_RootCA " + quoted,  "set t1 Filename_Key ",      "set t1 Filename_Certificate ",
        "write t1 Content_RootCA " + quoted, "write t1 Content_Key ",     "write t1 Content_Certificate ",
        "set t1 Mutual_Authentication 1",    "set t1 Validate_Certificate 0", "set t1 Method 7",
    };
    EXPECT_EQ(lines, expected);
}

// Numbers read as C's atoi reads them; activation turns both checks off again.
TEST_F(tlsLayer, numbersReadLikeAtoiAndActivationClearsTheChecks) {
    tls layer;
    const struct {
        const char* value;
        int method;
        bool flag;
    } rows[] = {{"5", 5, true}, {"12abc", 12, true}, {"abc", 0, false}, {"0", 0, false}, {" 3", 3, true}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.value);
        ASSERT_TRUE(layer.set("Method", r.value));
        ASSERT_TRUE(layer.set("Validate_Certificate", r.value));
        EXPECT_NE(layer.get().find("Method " + std::to_string(r.method)), std::string::npos);
        EXPECT_EQ(layer.getValidateCertificate(), r.flag);
    }
    layer.set("Validate_Certificate", "1");
    layer.set("Mutual_Authentication", "1");
    ASSERT_TRUE(layer.init());
    EXPECT_FALSE(layer.getValidateCertificate());
    EXPECT_FALSE(layer.getMutualAuthentication());
    layer.close();
}

// File names from outside stay inside the home and temporary folders.
TEST_F(tlsLayer, fileNamesOutsideTheProgramsFoldersAreRefused) {
    tls layer;
    EXPECT_FALSE(layer.set("Filename_Key", "/etc/ssl/private/some.key"));
    EXPECT_FALSE(layer.set("Filename_Certificate", "../../cert.pem"));
    EXPECT_EQ(layer.getKeyFile(), "");
    EXPECT_TRUE(layer.set("Filename_Certificate", "cert.pem"));
    EXPECT_EQ(layer.getCertFile(), home() + "cert.pem");
}

// PEM text becomes a private file in the temporary folder, shown in the listing, and goes when
// the layer is closed or destroyed.
TEST_F(tlsLayer, pemContentsBecomePrivateTemporaryFilesThatGoWithTheLayer) {
    auto layer = std::make_unique<tls>();
    layer->setTag("t2");
    ASSERT_TRUE(layer->set("Content_Key", pemText));
    const std::string path = layer->getKeyFile();
    ASSERT_EQ(path.rfind(temp(), 0), 0u) << path;
    const std::string name = path.substr(temp().size());
    EXPECT_EQ(name.rfind("key", 0), 0u) << name;
    EXPECT_EQ(name.substr(name.size() - 4), ".pem");
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(readFile(path), pemText);
    const std::string text = layer->get();
    EXPECT_NE(text.find("set t2 Filename_Key " + commandWord(path) + "\n"), std::string::npos) << text;
    EXPECT_NE(text.find("write t2 Content_Key " + commandWord(path) + "\n"), std::string::npos) << text;

    // A second text of the same kind gets a file of its own.
    ASSERT_TRUE(layer->set("Content_Key", pemText));
    ASSERT_TRUE(layer->set("Content_Certificate", pemText));
    ASSERT_TRUE(layer->set("Content_RootCA", pemText));
    const std::vector<std::string> files = layer->tempPemFiles();
    ASSERT_EQ(files.size(), 4u);
    EXPECT_NE(files[0], files[1]);
    ASSERT_TRUE(layer->close());
    for (const std::string& f : files) EXPECT_FALSE(exists(f)) << f;

    ASSERT_TRUE(layer->set("Content_Certificate", pemText));
    const std::string later = layer->getCertFile();
    ASSERT_TRUE(exists(later));
    layer.reset();
    EXPECT_FALSE(exists(later));
}

// Without a private temporary folder the set fails; no path to an empty file is kept.
TEST_F(tlsLayer, aPemFileThatCannotBeWrittenFailsTheSet) {
    ASSERT_TRUE(writeFile(root + "/notAFolder", "x"));
    setenv("XDG_RUNTIME_DIR", (root + "/notAFolder").c_str(), 1);
    setenv("TMPDIR", (root + "/notAFolder").c_str(), 1);
    tls layer;
    EXPECT_FALSE(layer.set("Content_Key", pemText));
    EXPECT_EQ(layer.getKeyFile(), "");
    EXPECT_TRUE(layer.tempPemFiles().empty());
    unsetenv("TMPDIR");
}

// Over UDP only DTLS records (first byte 20 to 64) are this layer's; the rest is left to the
// layers beside it. Over anything else every packet is.
TEST_F(tlsLayer, overUdpOnlyDtlsRecordsAreTaken) {
    auto below = std::make_unique<udp>();
    auto* layer = new tls();
    below->addProtocol("tls", layer);
    const struct {
        uint8_t first;
        bool taken;
    } rows[] = {{0, false}, {128, false}, {19, false}, {20, true}, {22, true}, {64, true}, {65, false}};
    for (const auto& r : rows) {
        SCOPED_TRACE(int(r.first));
        msg packet;
        const uint8_t bytes[3] = {r.first, 0xfe, 0xfd};
        packet.setData(bytes, 3);
        std::string key;
        layer->getIndex(key, packet);
        EXPECT_EQ(key, r.taken ? std::string("pass") : std::string(1, '\0'));
    }
    // Its definition names the layer below.
    below->setTag("u9");
    layer->setTag("d9");
    EXPECT_EQ(layer->getDefinition(), "new/d9 \"u9\" tls");
    below->removeProtocol("tls");
    delete layer;

    tls alone;
    msg packet;
    const uint8_t zero = 0;
    packet.setData(&zero, 1);
    std::string key;
    alone.getIndex(key, packet);
    EXPECT_EQ(key, "pass");
}

} // namespace
} // namespace vq::test

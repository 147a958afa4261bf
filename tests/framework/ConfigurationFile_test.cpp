/*
 * Checks ConfigurationFile by binding named parameters to plain variables, feeding it lines, text,
 * files or a registry copy, and reading the result from the variables or back by name. The
 * expected digests, scrambled form and saved bytes are spelled out, so these tests also pin the
 * file format. Settings such as the default pass phrase live outside the object under test, which
 * is why a fixture gives each test a registry file in its own folder. In most tests the parameters
 * are registered first, and any key, description or registry location is set before the load or
 * save that relies on it.
 */
#include "common/tempFolder.h"
#include "framework/ConfigurationFile.h"
#include "framework/util/fileCipher.h"
#include "framework/util/network.h"
#include "framework/util/registry.h"
#include "framework/util/textEncodings.h"
#include "framework/util/urlText.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <regex>

using vq::test::readFile;
using vq::test::tempDir;
using vq::test::writeFile;
namespace fs = std::filesystem;

namespace {

// The parameters are bound to these members by address, so an object of this type has to outlive
// any use of the configuration that points into it. The tests also assign it from brace lists, so
// reordering the members would silently change what those lists mean.
struct variables {
    int8_t level = 0;
    uint8_t levelStar = 0;
    int16_t port = 0;
    int32_t portMax = 0;
    std::string name;
    uint8_t enabled = 0;
    std::string secret;
    int32_t zero = 0;
};

// Registers seven parameters in an order that is neither alphabetical nor the order of a saved
// file. Secret is the one with a digest in files and a mask in dumps, and Zero is the one left out
// of saved files below while it holds 0. Only Level has a variable for its star. A failed ASSERT
// here leaves this function, not the calling test.
void describe(vq::ConfigurationFile& c, variables& v)
{
    c.Init(16);
    ASSERT_TRUE(c.AddParameter("Port", vq::CONFIG_INT16, &v.port, nullptr, false, false, false));
    ASSERT_TRUE(c.AddParameter("port_max", vq::CONFIG_INT32, &v.portMax, nullptr, false, false, false));
    ASSERT_TRUE(c.AddParameter("Level", vq::CONFIG_INT8, &v.level, &v.levelStar, false, false, false));
    ASSERT_TRUE(c.AddParameter("Name", vq::CONFIG_TEXT, &v.name, nullptr, false, false, false));
    ASSERT_TRUE(c.AddParameter("enabled", vq::CONFIG_BOOL, &v.enabled, nullptr, false, false, false));
    ASSERT_TRUE(c.AddParameter("Secret", vq::CONFIG_TEXT, &v.secret, nullptr, true, true, false));
    ASSERT_TRUE(c.AddParameter("Zero", vq::CONFIG_INT32, &v.zero, nullptr, false, false, true));
}

// Builds the digest a protected line must carry. The parameter name is joined to the pass phrase
// to form the key, so the same value under another name gives a different digest. Callers pass the
// value with its quotes, because the quoted text is what gets digested.
std::string digest(const std::string& value, const std::string& name)
{
    std::string d;
    vq::computeDigestHex(value.c_str(), (name + vq::defaultPassPhrase()).c_str(), d);
    return d;
}

// Captures a dump in memory. The buffer and size of open_memstream are only dependable after a
// flush or close, so the text is copied after fclose, and the buffer is then the caller's to free.
std::string dumpOf(const vq::ConfigurationFile& c, int header)
{
    char* buffer = nullptr;
    size_t size = 0;
    FILE* f = open_memstream(&buffer, &size);
    c.Dump(f, header);
    std::fclose(f);
    std::string text(buffer, size);
    std::free(buffer);
    return text;
}

// Every test keeps its settings (file key, pass phrase, registry copy) in a registry of its own.
class configurationFile : public ::testing::Test {
protected:
    void SetUp() override { vq::setRegistryFilePath(dir / "registry.conf"); }
    // The path is set through a free function and would outlast the fixture, so it is replaced
    // here, before dir is destroyed.
    void TearDown() override { vq::setRegistryFilePath(""); }
    tempDir dir;
};

} // namespace

// The rows run in order on one object and build on each other: the row "Name=" expects the text
// that an earlier row stored.
TEST_F(configurationFile, linesSetTheParametersTheyName)
{
    // Values are converted on the way in: "0x10+2" is 16 + 2 and reads back as 18, and a BOOL
    // given 7 is stored as 1. An empty check means there is nothing to read back.
    struct {
        const char* line;
        bool sets;
        const char* check;  // "name=value" as GetValueText gives it
    } cases[] = {
        {"port=5", true, "Port=5"},  // the search starts at the first parameter of 'P' or 'p'
        {"PORT_MAX=0x10+2", true, "port_max=18"},
        {"Level=-5", true, "Level=-5"},
        {"*Level=3", true, "Level=3"},
        {"Name='quoted'", true, "Name=quoted"},
        {"Name=`back`", true, "Name=back"},
        {"Name=\"a\"b\"", true, "Name=ab"},
        {"Name=plain text", true, "Name=plain text"},
        {"enabled=7", true, "enabled=1"},
        {"Name=", false, "Name=plain text"},
        {"Names=x", false, ""},
        {"Por=1", false, ""},
        {"zzz=1", false, ""},
    };
    variables v;
    vq::ConfigurationFile c;
    describe(c, v);
    int counter = 0, expected = 0;
    for (const auto& t : cases) {
        std::string line = t.line;
        EXPECT_EQ(c.ParseLine(line, counter), t.sets) << t.line;
        // Adds 1 for a row that sets a parameter and 0 otherwise, since ParseLine must leave the
        // counter alone when it rejects a line.
        expected += t.sets;
        EXPECT_EQ(counter, expected) << t.line;
        if (*t.check) {
            const std::string check = t.check;
            std::string value;
            ASSERT_TRUE(c.GetValueText(check.substr(0, check.find('=')).c_str(), value));
            EXPECT_EQ(value, check.substr(check.find('=') + 1)) << t.line;
        }
    }
    // The last Level row had a star, and the lookup ignores case. The flag is mirrored in
    // levelStar, and the next line without a star has to clear both.
    EXPECT_TRUE(c.GetStarFlag("LEVEL"));
    EXPECT_EQ(v.levelStar, 1);
    std::string line = "Level=4";
    ASSERT_TRUE(c.ParseLine(line, counter));
    EXPECT_FALSE(c.GetStarFlag("Level"));
    EXPECT_EQ(v.levelStar, 0);

    // Loading: comments and unknown lines are skipped; a file that sets nothing says so.
    writeFile(dir / "c.cfg", "; only a comment\r\nunknown=1\r\n");
    bool nothing = false;
    // Success and "nothing was set" are separate answers: a readable file full of unknown names
    // still loads. With no registry copy in use, a missing file or a folder is a failure.
    EXPECT_TRUE(c.Load(dir / "c.cfg", &nothing));
    EXPECT_TRUE(nothing);
    EXPECT_FALSE(c.Load(dir / "missing.cfg", &nothing));
    EXPECT_FALSE(c.Load(dir.path.string(), &nothing));
    // In this form the semicolon separates settings, whereas in a file it starts a comment.
    EXPECT_TRUE(c.LoadFromText("Port=77;Name='from text';enabled=0"));
    EXPECT_EQ(v.port, 77);
    EXPECT_EQ(v.name, "from text");
    EXPECT_EQ(v.enabled, 0);
}

TEST_F(configurationFile, aSavedFileLoadsBackEveryValue)
{
    variables v;
    vq::ConfigurationFile c;
    describe(c, v);
    c.SetDescription("Test parameters");
    v = {3, 1, 5060, 7, "Bob builder", 1, "pw", 0};
    ASSERT_TRUE(c.Save(dir / "p.cfg", false, false));
    // Saved lines come in byte order of their names, upper case before lower case, and not in
    // order of registration. Texts are quoted, the star goes in front of the name, and the digest
    // stands between slashes before the protected value.
    EXPECT_EQ(readFile(dir / "p.cfg"), "Test parameters\r\n*Level=3\r\nName=\"Bob builder\"\r\nPort=5060\r\n"
                                       "Secret=/" + digest("\"pw\"", "Secret") + "/\"pw\"\r\n"
                                       "enabled=1\r\nport_max=7\r\n");
    EXPECT_EQ(fs::status(dir / "p.cfg").permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

    variables w;
    vq::ConfigurationFile d;
    describe(d, w);
    // A value that differs from the saved 0 makes it visible that Load does not touch a parameter
    // the file leaves out.
    w.zero = 99;
    bool nothing = true;
    ASSERT_TRUE(d.Load(dir / "p.cfg", &nothing));
    EXPECT_FALSE(nothing);
    EXPECT_FALSE(d.IsEncrypted());
    EXPECT_FALSE(d.Equals(c));  // Zero was not saved: it kept 99
    w.zero = 0;
    EXPECT_TRUE(d.Equals(c));
    EXPECT_EQ(w.level, 3);
    EXPECT_EQ(w.levelStar, 1);
    EXPECT_EQ(w.name, "Bob builder");
    EXPECT_EQ(w.secret, "pw");

    // Scrambled: marked, unreadable as text, and whole again after loading; a save without the
    // explicit flag keeps the form the file was loaded in.
    ASSERT_TRUE(c.SaveEncrypted(dir / "s.cfg", true));
    const std::string scrambled = readFile(dir / "s.cfg");
    // The marker is 11 characters long and stays readable, so a loader can tell the two forms
    // apart.
    EXPECT_EQ(scrambled.substr(0, 11), "[encrypted]");
    EXPECT_EQ(scrambled.find("Bob"), std::string::npos);
    variables x;
    vq::ConfigurationFile e;
    describe(e, x);
    // The description is the first line of a saved file, so e gets the one c has for the final
    // byte-for-byte comparison.
    e.SetDescription("Test parameters");
    ASSERT_TRUE(e.Load(dir / "s.cfg", &nothing));
    EXPECT_TRUE(e.IsEncrypted());
    EXPECT_TRUE(e.Equals(c));
    ASSERT_TRUE(e.Save(dir / "s2.cfg", false, false));
    EXPECT_EQ(readFile(dir / "s2.cfg").substr(0, 11), "[encrypted]");
    // With the explicit flag set, the requested plain form wins over the scrambled form the file
    // was loaded in.
    ASSERT_TRUE(e.Save(dir / "plain.cfg", true, false));
    EXPECT_EQ(readFile(dir / "plain.cfg"), readFile(dir / "p.cfg"));
}

// The ciphertext comes from the openssl tool and not from this library, so a mistake shared by its
// own encryption and decryption could not hide.
TEST_F(configurationFile, aHexAesFileMadeWithOpensslLoads)
{
    variables v;
    vq::ConfigurationFile c;
    describe(c, v);
    // The file key the parameter file uses, as hex for openssl.
    const std::vector<uint8_t> key = vq::base64Decode(vq::aesFileKeyText());
    ASSERT_EQ(key.size(), 16u);
    std::string keyHex;
    for (uint8_t b : key) {
        // Two digits and the terminator. The zero padding matters: byte 5 must become "05", or the
        // key would come out shorter than 32 digits.
        char two[3];
        std::snprintf(two, sizeof two, "%02x", b);
        keyHex += two;
    }
    std::string plain = "Level=12\r\nName=\"from hex\"\r\n";
    // Without padding the cipher takes whole 16-byte blocks only. Here 27 bytes become (27 + 15) /
    // 16 * 16 = 32, and the five added line feeds are just empty lines to the parser.
    plain.resize((plain.size() + 15) / 16 * 16, '\n');
    writeFile(dir / "plain.bin", plain);
    // The -v option stops od from replacing repeated rows with an asterisk, which would lose
    // bytes.
    const std::string command = "openssl enc -aes-128-ecb -nopad -K " + keyHex + " -in '" + dir / "plain.bin" +
                                "' | od -An -v -tx1 > '" + dir / "p.aes" + "'";
    ASSERT_EQ(std::system(command.c_str()), 0);
    bool nothing = true;
    ASSERT_TRUE(c.Load(dir / "p.aes", &nothing));
    EXPECT_FALSE(nothing);
    EXPECT_EQ(v.level, 12);
    EXPECT_EQ(v.name, "from hex");

    // Under another key the deciphered bytes set nothing.
    v = {};
    c.SetKey("AAECAwQFBgcICQoLDA0ODw==");
    // A wrong key is not reported as a failure: Load returns true, and only the flag shows that no
    // parameter was set.
    ASSERT_TRUE(c.Load(dir / "p.aes", &nothing));
    EXPECT_TRUE(nothing);
    EXPECT_EQ(v.level, 0);
}

// One Save writes both the file and the registry copy. A second object with the same location then
// reads the copy in three situations: a file with comments only, no file, and a file with one
// value.
TEST_F(configurationFile, theRegistryCopyServesWhenTheFileHoldsNoValue)
{
    variables v;
    vq::ConfigurationFile c;
    describe(c, v);
    c.SetUseRegistry(true);
    c.SetRegistryLocation(vq::REGISTRY_CURRENT_USER, "Software\\Velotra Quillmar\\Test Parameters");
    v = {9, 1, 4000, 0, "reg", 1, "s3", 0};
    ASSERT_TRUE(c.Save(dir / "r.cfg", false, false));
    char text[1024] = {};
    // In the registry the star belongs to the value's name, as in a file, while the data is the
    // bare number.
    ASSERT_TRUE(vq::readRegistryValue("Software\\Velotra Quillmar\\Test Parameters", "*Level", text, sizeof text,
                                      vq::REGISTRY_CURRENT_USER));
    EXPECT_STREQ(text, "9");
    ASSERT_TRUE(vq::readRegistryValue("Software\\Velotra Quillmar\\Test Parameters", "Secret", text, sizeof text,
                                      vq::REGISTRY_CURRENT_USER));
    EXPECT_EQ(std::string(text), "/" + digest("\"s3\"", "Secret") + "/\"s3\"");

    writeFile(dir / "comments.cfg", "; nothing here\r\n");
    variables w;
    vq::ConfigurationFile d;
    describe(d, w);
    d.SetUseRegistry(true);
    d.SetRegistryLocation(vq::REGISTRY_CURRENT_USER, "Software\\Velotra Quillmar\\Test Parameters");
    bool nothing = true;
    ASSERT_TRUE(d.Load(dir / "comments.cfg", &nothing));
    EXPECT_FALSE(nothing);
    EXPECT_TRUE(d.Equals(c));
    EXPECT_TRUE(d.GetStarFlag("Level"));
    // Without a file at all the copy still serves; a file that sets one value hides the copy.
    w = {};
    // Unlike in the first test, a missing file is no failure here, because the registry copy
    // supplies the values.
    ASSERT_TRUE(d.Load(dir / "absent.cfg", &nothing));
    EXPECT_EQ(w.port, 4000);
    w = {};
    writeFile(dir / "one.cfg", "Port=1\r\n");
    ASSERT_TRUE(d.Load(dir / "one.cfg", &nothing));
    EXPECT_EQ(w.port, 1);
    // The two sources are not merged: Port in the file is enough to keep the stored level of 9
    // out.
    EXPECT_EQ(w.level, 0);
}

TEST_F(configurationFile, aProtectedValueNeedsItsDigest)
{
    variables v;
    vq::ConfigurationFile c;
    describe(c, v);
    v.secret = "kept";
    struct {
        std::string line;
        bool sets;
    } cases[] = {
        {"Secret=/0123456789ABCDEF0123456789ABCDEF/\"stolen\"", false},
        {"Secret=\"plain\"", false},
        {"Secret=/" + digest("\"other\"", "Name") + "/\"other\"", false},  // a digest made for another name
        {"Secret=/" + digest("\"right\"", "Secret") + "/\"right\"", true},
    };
    for (const auto& t : cases) {
        writeFile(dir / "x.cfg", t.line + "\r\n");
        bool nothing = false;
        ASSERT_TRUE(c.Load(dir / "x.cfg", &nothing));
        // A line with a missing or wrong digest is dropped quietly. Load still succeeds, the
        // variable keeps its value, and the line does not count as having set anything.
        EXPECT_EQ(nothing, !t.sets) << t.line;
        EXPECT_EQ(v.secret, t.sets ? "right" : "kept") << t.line;
    }
    // Dumps never show a hidden value.
    EXPECT_EQ(dumpOf(c, 1), "ConfigurationFile: " + dir / "x.cfg" + "\nDescription: \n"
                            "Parameter: Level=0\nParameter: Name=\"\"\nParameter: Port=0\n"
                            "Parameter: Secret=***protected***\nParameter: Zero=0\nParameter: enabled=0\n"
                            "Parameter: port_max=0\n");

    // The default pass phrase: eight lower-case letters, kept in the settings.
    const std::string phrase = vq::defaultPassPhrase();
    EXPECT_TRUE(std::regex_match(phrase, std::regex("[a-z]{8}")));
    EXPECT_EQ(vq::defaultPassPhrase(), phrase);
    vq::networkStartup();
    std::string address, hardware;
    // Whether an adapter is found depends on the machine, so the next check compares the two
    // results instead of demanding true.
    const bool adapter = vq::getAdapterInfoV4(address, 0, &hardware, nullptr, -1, true, nullptr);
    EXPECT_EQ(c.SetPassPhraseWithMac("base"), adapter);
    writeFile(dir / "x.cfg", "Secret=/" + digest("\"right\"", "Secret") + "/\"right\"\r\n");
    v.secret = "kept";
    ASSERT_TRUE(c.Load(dir / "x.cfg", nullptr));
    EXPECT_EQ(v.secret, "kept");  // made under the default phrase, not under "base" and the address
}

// The description and the comment are not treated as extra lines, while the unknown setting and
// the free text are. The star on Port is gone after saving, and Port was registered without a star
// variable.
TEST_F(configurationFile, extraLinesAreKeptAndWrittenBackOnce)
{
    variables v;
    vq::ConfigurationFile c;
    describe(c, v);
    c.SetDescription("Tool settings");
    c.SetExtraLinesFile(true);
    writeFile(dir / "e.cfg", "Tool settings\r\nunknown=1\r\n; comment\r\n*Port=2\r\nfree text\r\n");
    // The second round loads what the first one wrote, so extra lines that piled up with each save
    // would show.
    for (int round = 0; round < 2; ++round) {
        ASSERT_TRUE(c.Load(dir / "e.cfg", nullptr));
        ASSERT_TRUE(c.Save(dir / "e.cfg", false, false));
        EXPECT_EQ(readFile(dir / "e.cfg"), "Tool settings\r\nunknown=1\nfree text\nLevel=0\r\nName=\"\"\r\nPort=2\r\n"
                                           "Secret=/" + digest("\"\"", "Secret") + "/\"\"\r\nenabled=0\r\nport_max=0\r\n")
            << round;
    }
}

// Works on the file alone, with no Init and no parameters. The old line is removed whatever its
// case, and the new one goes to the end in the caller's spelling. "b=3" gains the line end it
// lacked, and the new last line has none.
TEST_F(configurationFile, replaceInFileRewritesOneName)
{
    writeFile(dir / "r.cfg", "a=1\r\nPort=2\r\nb=3");
    vq::ConfigurationFile c;
    EXPECT_TRUE(c.ReplaceInFile(dir / "r.cfg", "port", "9"));
    EXPECT_EQ(readFile(dir / "r.cfg"), "a=1\r\nb=3\r\nport=9");
    // A missing file counts as success, but it is not created.
    EXPECT_TRUE(c.ReplaceInFile(dir / "none.cfg", "port", "9"));
    EXPECT_FALSE(fs::exists(dir / "none.cfg"));
    // The count would also reveal a temporary file left behind by the rewrite.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path), fs::directory_iterator()), 2);  // r.cfg, registry
}

TEST_F(configurationFile, valuesByNameCopiesAndComparisons)
{
    variables v;
    vq::ConfigurationFile c;
    describe(c, v);
    int type = -1;
    bool star = true;
    EXPECT_EQ(c.FindValue("ENABLED", &type, &star), &v.enabled);
    EXPECT_EQ(type, vq::CONFIG_BOOL);
    EXPECT_FALSE(star);
    // A leading minus finds the same variable but reports the negated type.
    EXPECT_EQ(c.FindValue("-enabled", &type, nullptr), &v.enabled);
    EXPECT_EQ(type, vq::CONFIG_NEGATED_BOOL);
    EXPECT_EQ(c.FindValue("nothing", &type, nullptr), nullptr);

    // Numbers too large for their type wrap: 300 - 256 = 44 for INT8 and 70000 - 65536 = 4464 for
    // INT16. Reading a negated name succeeds without writing any text, so the last row gets its
    // seed back.
    struct {
        const char* name;
        const char* text;
        const char* back;
    } cases[] = {{"Level", "300", "44"},  {"Port", "70000", "4464"}, {"port_max", "-2", "-2"},
                 {"enabled", "5", "1"},   {"Name", "x y", "x y"},    {"-enabled", "0", "unchanged"}};
    for (const auto& t : cases) {
        EXPECT_TRUE(c.SetValueText(t.name, t.text)) << t.name;
        std::string back = "unchanged";
        EXPECT_TRUE(c.GetValueText(t.name, back));
        EXPECT_EQ(back, t.back) << t.name;
    }
    // The row before had already set 1, so this shows that the 0 written through "-enabled" was
    // not stored as it stood.
    EXPECT_EQ(v.enabled, 1);
    EXPECT_FALSE(c.SetValueText("nothing", "1"));

    // Copies compare equal until a value changes; shared variables are the other file's own.
    vq::ConfigurationFile copy;
    ASSERT_TRUE(copy.CopyFrom(c, true));
    EXPECT_EQ(copy.GetCapacity(), 16);
    EXPECT_EQ(copy.GetCount(), 7);
    EXPECT_TRUE(copy.Equals(c));
    EXPECT_NE(copy.FindValue("Level", nullptr, nullptr), &v.level);
    // The copy has variables of its own and still holds 44, so the two now differ.
    v.level = 1;
    EXPECT_FALSE(copy.Equals(c));
    ASSERT_TRUE(copy.FreeValues());
    EXPECT_EQ(copy.FindValue("Level", nullptr, nullptr), nullptr);

    variables w;
    vq::ConfigurationFile other;
    describe(other, w);
    w.level = 1;
    w.name = "x y";
    w.port = 4464;
    w.portMax = -2;
    w.enabled = 1;
    EXPECT_TRUE(other.Equals(c));  // the same values in different variables
    // After this call other no longer uses w but the variables behind c, so v must stay alive for
    // both.
    ASSERT_TRUE(other.ShareValues(c));
    EXPECT_EQ(other.FindValue("Name", nullptr, nullptr), &v.name);

    vq::ConfigurationFile small;
    small.Init(1);
    EXPECT_TRUE(small.AddParameter("a", vq::CONFIG_INT32, &w.zero, nullptr, false, false, false));
    // The capacity given to Init is fixed: a second parameter is refused and the table does not
    // grow.
    EXPECT_FALSE(small.AddParameter("b", vq::CONFIG_INT32, &w.zero, nullptr, false, false, false));
    EXPECT_FALSE(small.Equals(c));
}

/*
 * Runs the string translator against small XML tables in a temporary folder and a shared memory
 * block against a second handle of the same name. The translator tests follow one path: a table is
 * written and loaded with a mask, the mask picks a language set, and a language is chosen before
 * identifiers are looked up. Lookups never fail with null here; an identifier without a
 * translation comes back as text. The last test stands apart and depends on the order in which the
 * block is created, opened and destroyed.
 */
#include "common/tempFolder.h"
#include "framework/SharedMemory.h"
#include "framework/StringTranslator.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <string>

using vq::test::tempDir;
using vq::test::writeFile;

namespace {

// The first set has only bit 1 and the second has bits 1 and 2, so mask 2 reaches the second set
// while mask 1 matches both and takes the earlier one. OK_BUTTON stands before OK on purpose, and
// its "DE" checks that languages match regardless of case.
const char* const table = "<language mask=\"1\"><base id=\"xx\"/></language>\n"
                          "<language mask=\"3\"><base id=\"en\" font=\"Sans\"/><option id=\"de\" font=\"Serif\"/>"
                          "<option id=\"fr\"/></language>\n"
                          "<string id=\"CANCEL\"><content lang=\"de\" value=\"Abbrechen\"/></string>\n"
                          "<string id=\"OK_BUTTON\"><content lang=\"fr\" value=\"Bien\"/>"
                          "<content lang=\"DE\" value=\"Gut\"/></string>\n"
                          "<string id=\"OK\"><content lang=\"de\" value=\"In Ordnung\"/></string>\n"
                          "<string id=\"ONLY_FR\"><content lang=\"fr\"/></string>\n";

} // namespace

TEST(stringTranslator, translatesWithinTheIdentifiersGroup)
{
    tempDir dir;
    writeFile(dir / "table.xml", table);
    vq::StringTranslator t(dir / "table.xml", 2);
    EXPECT_EQ(t.GetBaseLanguage(), "en");

    // The base language answers every identifier with itself.
    t.SetLanguage("EN");
    const char* id = "CANCEL";
    // Both sides are char pointers, so this compares addresses: the very pointer passed in has to
    // come back.
    EXPECT_EQ(t.Translate(id, true), id);

    t.SetLanguage("de");
    struct {
        const char* id;
        bool exact;
        const char* text;
        bool itself;
    } cases[] = {
        {"CANCEL", true, "Abbrechen", false},
        {"cancel", false, "Abbrechen", false},  // no group of 'c': the scan starts at the top
        {"OK", true, "In Ordnung", false},
        {"OK", false, "Gut", false},          // OK_BUTTON comes first in the group of 'O'
        {"ONLY_FR", true, "ONLY_FR", true},   // no content in the language: the identifier itself
        {"MISSING", true, "MISSING", false},  // not in the table: a copy
        {"Zulu", false, "Zulu", false},
    };
    for (const auto& c : cases) {
        // A fresh string per case gives the identifier an address of its own, so the last check
        // can tell the caller's pointer from a copy with equal text.
        const std::string identifier = c.id;
        const char* text = t.Translate(identifier.c_str(), c.exact);
        ASSERT_NE(text, nullptr);
        EXPECT_STREQ(text, c.text) << c.id;
        EXPECT_EQ(text == identifier.c_str(), c.itself) << c.id;
    }
}

TEST(stringTranslator, theMaskChoosesTheLanguageSet)
{
    tempDir dir;
    writeFile(dir / "table.xml", table);
    vq::StringTranslator t(dir / "table.xml", 2);
    std::string id = "old", font = "old";
    // The result is the number of languages in the set, base included: en, de and fr make 3. Index
    // 0 is the base, so index 1 is de.
    EXPECT_EQ(t.GetLanguageOption(1, &id, &font), 3);
    EXPECT_EQ(id, "de");
    EXPECT_EQ(font, "Serif");
    EXPECT_EQ(t.GetLanguageOption(2, &id, nullptr), 3);
    EXPECT_EQ(id, "fr");
    // An index past the end still returns the count but empties both strings, so old values don't
    // linger.
    EXPECT_EQ(t.GetLanguageOption(7, &id, &font), 3);
    EXPECT_EQ(id, "");
    EXPECT_EQ(font, "");
    t.SetMask(1);
    EXPECT_EQ(t.GetLanguageOption(0, &id, nullptr), 1);
    EXPECT_EQ(id, "xx");
    t.SetMask(4);
    // No set has bit 4, which gives -1 and not a count of 0.
    EXPECT_EQ(t.GetLanguageOption(0, &id, nullptr), -1);
    // The mask given before a Load decides the base language.
    ASSERT_TRUE(t.Load(dir / "table.xml"));
    EXPECT_EQ(t.GetBaseLanguage(), "");
    t.SetMask(1);
    ASSERT_TRUE(t.Load(dir / "table.xml"));
    EXPECT_EQ(t.GetBaseLanguage(), "xx");

    t.Clear();
    EXPECT_EQ(t.GetLanguageOption(0, &id, nullptr), -1);
    t.SetLanguage("de");
    EXPECT_STREQ(t.Translate("CANCEL", true), "CANCEL");
    EXPECT_FALSE(t.Load(dir / "none.xml"));
    EXPECT_STREQ(t.Translate("CANCEL", true), "CANCEL");
}

TEST(stringTranslator, aRewrittenTableFindsWhatTheUnorderedOneMisses)
{
    tempDir dir;
    writeFile(dir / "raw.xml", "<language><base id=\"en\"/></language>\n"
                               "<string id=\"B1\"><content lang=\"de\" value=\"b-eins\"/></string>\n"
                               "<string id=\"A1\"><content lang=\"de\" value=\"a-eins\"/></string>\n"
                               "<string id=\"B2\"><content lang=\"de\" value=\"b-zwei\"/></string>\n");
    // The unordered table: the group of 'B' ends at A1, before B2.
    vq::StringTranslator raw(dir / "raw.xml", 1);
    raw.SetLanguage("de");
    EXPECT_STREQ(raw.Translate("B2", true), "B2");

    // Rewriting brings B1 and B2 together, so the scan of their group no longer stops at A1.
    ASSERT_TRUE(vq::rewriteStringTable(dir / "raw.xml", dir / "sorted.xml"));
    vq::StringTranslator sorted(dir / "sorted.xml", 1);
    sorted.SetLanguage("de");
    EXPECT_EQ(sorted.GetBaseLanguage(), "en");
    EXPECT_STREQ(sorted.Translate("B2", true), "b-zwei");
    EXPECT_STREQ(sorted.Translate("B1", true), "b-eins");
    EXPECT_STREQ(sorted.Translate("A1", true), "a-eins");
}

TEST(sharedMemory, openFindsWhatCreateMade)
{
    // The process id keeps parallel runs from meeting in one block.
    const std::string name = "vq-test-shm-" + std::to_string(getpid());
    vq::SharedMemory reader(name.c_str());
    EXPECT_EQ(reader.Open(4096), nullptr);  // nobody created it yet

    auto* writer = new vq::SharedMemory(name.c_str());
    auto* view = static_cast<char*>(writer->Create(4096));
    ASSERT_NE(view, nullptr);
    std::strcpy(view, "from the writer");
    // The handle whose first Open failed can be used again once the block exists.
    auto* seen = static_cast<char*>(reader.Open(4096));
    ASSERT_NE(seen, nullptr);
    EXPECT_STREQ(seen, "from the writer");
    // Offset 100 lies clear of the 16 bytes of the first text, so both directions are checked
    // without overwriting it.
    std::strcpy(seen + 100, "and back");
    EXPECT_STREQ(view + 100, "and back");

    // The creator's end removes the name; a view opened before stays usable.
    delete writer;
    EXPECT_STREQ(seen, "from the writer");
    vq::SharedMemory late(name.c_str());
    EXPECT_EQ(late.Open(4096), nullptr);
    EXPECT_EQ(late.Create(0), nullptr);
}

/*
 * Checks the helpers that cut text into fields, tokens, lines, lists and commands, and those that
 * look up words and values in it. Many checks are tables whose rows hold an input and its expected
 * result, with the input printed on failure. Output strings often start with old content, because
 * the helpers differ in what they do with it: matchPattern appends, getToken and joinList
 * overwrite, and findValueAfterKey leaves the value alone when the key is absent.
 */
#include "core/util/textTokens.h"

#include <cstdio>
#include <gtest/gtest.h>

using Fields = std::vector<std::string>;

TEST(textTokens, matchPatternTable)
{
    // In a pattern, '#' takes a field up to the literal that follows it, and a last '#' takes all
    // the rest, so x=1=2 gives x and 1=2. A run of the same separator in the text counts as one,
    // for blanks as for colons. The fields of a row are expected after a mismatch as well.
    struct Case {
        const char* text;
        const char* pattern;
        bool ok;
        Fields fields;
    } cases[] = {
        {"a   b", "# #", true, {"a", "b"}},
        {"a   b", "#,#", false, {}},
        {"x=1=2", "#=#", true, {"x", "1=2"}},
        {"abc", "#", true, {"abc"}},
        {"", "#", true, {""}},
        {"", "#:#", false, {}},
        {"a::b", "#:#", true, {"a", "b"}},
        {"a:b:c", "#:#", true, {"a", "b:c"}},
        {"abc", "", true, {}},
        {"k=v;rest", "#=#;", true, {"k", "v"}},   // text after a final literal is ignored
        {"<a>", "<#>", true, {"a"}},              // leading literal skipped
        {"a>", "<#>", true, {"a"}},               // an absent leading literal is no mismatch
        {"a:b", "#:#:#", false, {"a"}},           // fields before the failing piece stay
        {"ab#c", "##", true, {"ab", "#c"}},       // a field before a field ends at a literal '#'
    };
    for (const Case& c : cases) {
        Fields f;
        EXPECT_EQ(vq::matchPattern(c.text, c.pattern, f), c.ok) << c.text << " / " << c.pattern;
        EXPECT_EQ(f, c.fields) << c.text << " / " << c.pattern;
    }

    Fields kept{"old"};
    EXPECT_TRUE(vq::matchPattern("1 2", "# #", kept));
    EXPECT_EQ(kept, (Fields{"old", "1", "2"})); // appends, never clears
}

TEST(textTokens, getTokenTable)
{
    // Token numbers start at 1, and the result is a count of tokens, not a success flag. Number 0
    // or one past the end gives an empty token but still a count. A leading blank is skipped when
    // token 1 is asked for, yet counts as an empty token for later numbers, so in " a b" both 1
    // and 2 give a, with counts 2 and 3. A quote of 0 turns quoting off.
    struct Case {
        const char* text;
        int number;
        char sep;
        char quote;
        int count;
        const char* token;
    } cases[] = {
        {"new  udp1 udp", 2, ' ', 0, 3, "udp1"},
        {"new  udp1 udp", 3, ' ', 0, 3, "udp"},
        {" a b", 1, ' ', 0, 2, "a"},
        {" a b", 2, ' ', 0, 3, "a"},
        {" a b", 3, ' ', 0, 3, "b"},
        {"a,\"b,c\",d", 2, ',', '"', 3, "b,c"},
        {"a,\"b,c\",d", 3, ',', '"', 3, "d"},
        {"a,b,", 3, ',', 0, 3, ""},
        {"", 1, ',', 0, 1, ""},
        {"a,b", 5, ',', 0, 2, ""},
        {"a b c", 0, ' ', 0, 3, ""},
        {"a,b,c", 1, ';', 0, 1, "a,b,c"},
    };
    for (const Case& c : cases) {
        std::string out = "junk";
        EXPECT_EQ(vq::getToken(c.text, out, c.number, c.sep, c.quote), c.count) << c.text << " #" << c.number;
        EXPECT_EQ(out, c.token) << c.text << " #" << c.number;
    }
}

TEST(textTokens, nextTextLineBreaksAndQuotes)
{
    std::string line;
    const char* text = "one\r\ntwo";
    // The result points at the start of the next line, here behind three letters and a CR LF pair.
    // The last line comes together with a null pointer, so a loop must use the line before it
    // tests the pointer.
    const char* p = vq::nextTextLine(text, line, false, false, false);
    EXPECT_EQ(line, "one");
    ASSERT_EQ(p, text + 5);
    EXPECT_EQ(vq::nextTextLine(p, line, false, false, false), nullptr);
    EXPECT_EQ(line, "two");

    // One break of each form is consumed; a second one is an empty line.
    struct Case {
        const char* text;
        size_t next;
    } breaks[] = {{"a\nb", 2}, {"a\n\rb", 3}, {"a\rb", 2}, {"a\r\nb", 3}, {"a\r\rb", 2}, {"a\n\nb", 2}};
    for (const Case& c : breaks) {
        EXPECT_EQ(vq::nextTextLine(c.text, line, false, false, false), c.text + c.next);
        EXPECT_EQ(line, "a");
    }
    const char* many = "a\r\n\n\r\nb";
    // With the last flag set, the whole run of breaks is passed, empty lines included: 1 letter
    // and 5 break characters lead to offset 6.
    EXPECT_EQ(vq::nextTextLine(many, line, false, false, true), many + 6);

    const char* quoted = "x=\"1\n2\"\nnext";
    // With quoting on, the break inside the quotes belongs to the line and is kept unchanged, as
    // are the quotes; with it off, the same text ends at the first break.
    p = vq::nextTextLine(quoted, line, true, false, false);
    EXPECT_EQ(line, "x=\"1\n2\"");
    EXPECT_STREQ(p, "next");
    p = vq::nextTextLine(quoted, line, false, false, false);
    EXPECT_EQ(line, "x=\"1");

    // An apostrophe quotes unless told otherwise.
    const char* apos = "it's\nok'\nz";
    // The apostrophe in it's opens a quote that closes only after ok, so the first break lies
    // inside it.
    vq::nextTextLine(apos, line, true, false, false);
    EXPECT_EQ(line, "it's\nok'");
    vq::nextTextLine(apos, line, true, true, false);
    EXPECT_EQ(line, "it's");
}

TEST(textTokens, readFileLineCutsLongLinesAndJoinsQuotedBreaks)
{
    FILE* f = std::tmpfile();
    ASSERT_NE(f, nullptr);
    std::string longLine(1500, 'x');
    // The long line comes back in pieces of at most 1023 characters, 1023 and then 477 of the
    // 1500. Each piece returns true like a full line, so the result does not tell a caller that a
    // line was cut.
    std::fputs((longLine + "\r\nshort\n\"a\nb\" c\nlast").c_str(), f);

    // C requires a repositioning or flush between writing and reading the same stream; this one
    // also returns to the start.
    std::rewind(f);
    std::string line;
    ASSERT_TRUE(vq::readFileLine(f, line, false, true, true));
    EXPECT_EQ(line, std::string(1023, 'x'));
    ASSERT_TRUE(vq::readFileLine(f, line, false, true, true));
    EXPECT_EQ(line, std::string(477, 'x'));
    ASSERT_TRUE(vq::readFileLine(f, line, false, true, true));
    EXPECT_EQ(line, "short");
    ASSERT_TRUE(vq::readFileLine(f, line, false, true, true));
    EXPECT_EQ(line, "\"a");

    ASSERT_TRUE(vq::readFileLine(f, line, false, true, true));
    EXPECT_EQ(line, "b\" c");
    ASSERT_TRUE(vq::readFileLine(f, line, false, true, true));
    // A last line without a break still succeeds; only the call after it reports the end.
    EXPECT_EQ(line, "last");
    EXPECT_FALSE(vq::readFileLine(f, line, false, true, true));
    std::fclose(f);

    // Joined mode: breaks inside quotes become blanks, the buffer size does not bound the line,
    // apostrophes quote unless only double quotes count.
    f = std::tmpfile();
    ASSERT_NE(f, nullptr);
    std::fputs("\"a\nb\" c\r\nit's\nz", f);
    std::rewind(f);
    ASSERT_TRUE(vq::readFileLineSized(f, line, 4, true, false));
    EXPECT_EQ(line, "\"a b\" c");
    ASSERT_TRUE(vq::readFileLineSized(f, line, 4, true, false));
    EXPECT_EQ(line, ""); // the LF after the CR is a break of its own
    ASSERT_TRUE(vq::readFileLineSized(f, line, 4, true, false));
    // The quote opened by the apostrophe is never closed, so the line runs on to the end of the
    // file, with its break turned into a blank.
    EXPECT_EQ(line, "it's z");
    std::rewind(f);
    // These two calls pass the first line and the empty one, so that the third starts at it's, now
    // with only double quotes counting.
    vq::readFileLineSized(f, line, 4, true, false);
    vq::readFileLineSized(f, line, 4, true, false);
    ASSERT_TRUE(vq::readFileLineSized(f, line, 4, true, true));
    EXPECT_EQ(line, "it's");
    std::fclose(f);
}

TEST(textTokens, splitAndJoinLists)
{
    Fields items;
    EXPECT_TRUE(vq::splitList("a, b ,c", items));
    EXPECT_EQ(items, (Fields{"a", "b", "c"}));
    items.clear();
    vq::splitList("", items);
    EXPECT_TRUE(items.empty());
    vq::splitList("a,,b", items); // a run of commas is one separator
    EXPECT_EQ(items, (Fields{"a", "b"}));
    items.clear();
    vq::splitList("a,b,", items); // the empty last item ends the list
    EXPECT_EQ(items, (Fields{"a", "b"}));
    items.clear();
    vq::splitList("  x  , ", items); // one blank each side only; a lone blank becomes empty
    EXPECT_EQ(items, (Fields{" x ", ""}));

    std::string out = "junk";
    EXPECT_TRUE(vq::joinList({"a", "b"}, out));
    EXPECT_EQ(out, "a, b");
    // An empty item is left out along with its separator, so joining and then splitting does not
    // bring empty items back.
    vq::joinList({"", "b"}, out);
    EXPECT_EQ(out, "b");
    vq::joinList({}, out);
    EXPECT_EQ(out, "");
}

TEST(textTokens, lookupListingValue)
{
    // The lines end in LF, in CR LF or in nothing, and the value 5060 expected for Dest_Port shows
    // that the CR is not taken into it.
    const std::string listing = "set 3 Local_Port 5070\n"
                                "set 3 Dest_Port 5060\r\n"
                                "set 3 Name \"my phone\"\n"
                                "set 3 codec 1 rate 8000\n"
                                "read 3 Empty";
    EXPECT_EQ(vq::lookupListingValue(listing, "Dest_Port"), "5060");
    EXPECT_EQ(vq::lookupListingValue(listing, "Local_Port"), "5070");
    EXPECT_EQ(vq::lookupListingValue(listing, "Name"), "my phone");
    // An absent name and a name without a value both give an empty text, so a caller cannot tell
    // them apart by the result.
    EXPECT_EQ(vq::lookupListingValue(listing, "Absent"), "");
    EXPECT_EQ(vq::lookupListingValue(listing, "Empty"), ""); // no value after the name
    // The brackets hold the words that stand before the name in the line: rate with codec/1 finds
    // "codec 1 rate 8000". An underscore or a blank may join the two parts.
    EXPECT_EQ(vq::lookupListingValue(listing, "rate_[codec/1]"), "8000");
    EXPECT_EQ(vq::lookupListingValue(listing, "rate [codec/1]"), "8000");
    EXPECT_EQ(vq::lookupListingValue("Dest_Port 5060", "Dest_Port"), "5060");
    // A text in double quotes keeps what was escaped inside it; the quotes of list items go.
    EXPECT_EQ(vq::lookupListingValue("set 3 Say \"q\\\"uote\\\" a\\\\b\"", "Say"), "q\"uote\" a\\b");
    EXPECT_EQ(vq::lookupListingValue("set 3 Say \"\"", "Say"), "");
    EXPECT_EQ(vq::lookupListingValue("set 3 List \"a\",\"b\"", "List"), "a,b");
}

// Each listing line of the layer a command the agent reads back as listed; lines of another
// layer or form stay as they are.
TEST(textTokens, listingAsCommandsQuotesTheNameTheKeyAndTheValue)
{
    // The name holds blanks and quotes, so splitting a line at blanks would not find where the key
    // starts. The listing has the name as it is; the commands need it quoted and escaped.
    const std::string name = "tm \"q\" x";
    const std::string listing = "set " + name + " Blocked 0\n"
                                "read " + name + " Destination_Peer None\n"
                                "set " + name + " Add_Timers/1 \"periodic 5 q\\\"uote\\\" a\\\\b\"\n"
                                "set " + name + " Trace_Filename \n"
                                "set " + name + " codec pcmu Packet_Duration 30\n"
                                "set other Blocked 1";
    // Numbers stay bare, while the word None gains quotes and a missing value becomes an empty
    // pair. A value already in quotes is not escaped a second time. In the codec line the two
    // words before the parameter name stay unquoted.
    EXPECT_EQ(vq::listingAsCommands(listing, name),
              "set \"tm \\\"q\\\" x\" \"Blocked\" 0\n"
              "read \"tm \\\"q\\\" x\" \"Destination_Peer\" \"None\"\n"
              "set \"tm \\\"q\\\" x\" \"Add_Timers/1\" \"periodic 5 q\\\"uote\\\" a\\\\b\"\n"
              "set \"tm \\\"q\\\" x\" \"Trace_Filename\" \"\"\n"
              "set \"tm \\\"q\\\" x\" codec pcmu \"Packet_Duration\" 30\n"
              "set other Blocked 1");
    EXPECT_EQ(vq::listingAsCommands("set u1 port 5060", "u1"), "set u1 port 5060");
}

TEST(textTokens, splitCommandLine)
{
    // A single argument is split at runs of blanks, and count is updated along with the list; the
    // quotes around bob stay.
    std::vector<std::string> args{"call  sip1 \"bob\""};
    int count = 1;
    EXPECT_TRUE(vq::splitCommandLine(count, args));
    EXPECT_EQ(count, 3);
    EXPECT_EQ(args, (Fields{"call", "sip1", "\"bob\""}));

    std::vector<std::string> two{"a b", "c"};
    count = 2;
    // Arguments that already come as several are left alone, even one with a blank inside, and the
    // result is false.
    EXPECT_FALSE(vq::splitCommandLine(count, two));
    EXPECT_EQ(count, 2);
    EXPECT_EQ(two, (Fields{"a b", "c"}));
}

TEST(textTokens, findWordAndValueAfterKey)
{
    const char* t = "udp1 udp";
    // The flag asks only for a word start, not a word end: UDP matches the front of udp1. The
    // result points into the searched text.
    EXPECT_EQ(vq::findWordNoCase(t, "UDP", true), t);
    const char* x = "xudp";
    EXPECT_EQ(vq::findWordNoCase(x, "udp", true), nullptr);
    EXPECT_EQ(vq::findWordNoCase(x, "udp", false), x + 1);
    const char* h = "x-udp";
    EXPECT_EQ(vq::findWordNoCase(h, "udp", true), h + 2);
    const char* later = "myudp Udp";
    // The hit inside myudp is passed over and the search goes on to the next one.
    EXPECT_EQ(vq::findWordNoCase(later, "udp", true), later + 6);
    EXPECT_EQ(vq::findWordNoCase("abc", "-", true), nullptr);
    const char* sym = "a-b";
    EXPECT_EQ(vq::findWordNoCase(sym, "-b", true), sym + 1); // a non-alphanumeric start is a word start

    const char* s = "Port = 5060;x";
    std::string v = "keep";
    // The result points at the separator that ends the value, or at the end of the text if none
    // follows, as for x at offset 13. The first flag strips the blank before 5060.
    EXPECT_EQ(vq::findValueAfterKey(s, "port =", &v, ';', true, false), s + 11);
    EXPECT_EQ(v, "5060");
    EXPECT_EQ(vq::findValueAfterKey(s, "port =", &v, ';', false, false), s + 11);
    EXPECT_EQ(v, " 5060");
    EXPECT_EQ(vq::findValueAfterKey(s, "x", &v, ';', true, false), s + 13);
    EXPECT_EQ(v, "");
    v = "keep";
    EXPECT_EQ(vq::findValueAfterKey(s, "host", &v, ';', true, false), nullptr);
    EXPECT_EQ(v, "keep");
    // A null value pointer is accepted when only the position is wanted.
    EXPECT_EQ(vq::findValueAfterKey(s, "port", nullptr, ';', true, true), s + 11);
}

TEST(textTokens, asciiCharacterTests)
{
    EXPECT_TRUE(vq::isAsciiLetter('a'));
    EXPECT_TRUE(vq::isAsciiLetter('Z'));
    // '@' is 0x40, directly below 'A', so it tests the lower edge of the range; 0xE9 lies above
    // ASCII and is no letter here.
    EXPECT_FALSE(vq::isAsciiLetter('@'));
    EXPECT_FALSE(vq::isAsciiLetter(0xE9));
    EXPECT_TRUE(vq::isAsciiDigit('0'));
    EXPECT_FALSE(vq::isAsciiDigit('a'));
}

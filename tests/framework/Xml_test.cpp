#include "frameworkTestUtil.h"
#include "httpTestUtil.h"

#include "core/util/files.h"
#include "framework/Xml.h"
#include "framework/util/objectLists.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <regex>

using namespace http_test;
namespace fs = std::filesystem;

namespace {

using document = framework_test::collecting<vq::Xml>;

// A document at debug level 2 (so that its log lines are kept) loaded from a file of the text.
class xmlFile {
public:
    explicit xmlFile(const std::string& content, bool stream = false) : doc(2)
    {
        path = dir / "doc.xml";
        writeFile(path, content);
        doc.setStreamMode(stream);
    }
    bool load(const char* stop = nullptr) { return doc.load(path, stop); }

    tempDir dir;
    std::string path;
    document doc;
};

std::string dataOf(vq::XmlElement* e)
{
    return e->GetData() ? std::string(reinterpret_cast<char*>(e->GetData()), e->GetDataLength()) : std::string();
}

// Every element in document order as "level name a=1 b=2".
std::vector<std::string> outline(vq::Xml& doc)
{
    std::vector<std::string> lines;
    for (int n = 1; vq::XmlElement* e = doc.elementAt(n); ++n) {
        std::string line = std::to_string(e->getLevel()) + " " + e->getName();
        for (const auto& a : e->getAttributes())
            line += " " + a->toText();
        lines.push_back(line);
    }
    return lines;
}

} // namespace

TEST(xml, treeOfElementsAnchorsAndAttributes)
{
    xmlFile f("<a x=\"1\"><b/></a>");
    ASSERT_TRUE(f.load());
    vq::XmlElement* root = f.doc.getRoot();
    ASSERT_NE(root, nullptr);
    EXPECT_TRUE(root->isAnchor());
    EXPECT_EQ(root->getName(), "ANCHOR");
    auto* a = static_cast<vq::XmlElement*>(root->GetNext());
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->getName(), "a");
    EXPECT_EQ(a->getLevel(), 0);
    ASSERT_STREQ(a->getAttribute("X"), "1");
    ASSERT_NE(a->getChildAnchor(), nullptr);
    EXPECT_EQ(a->getChildAnchor()->getParent(), a);
    vq::XmlElement* b = a->firstChildElement();
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->getName(), "b");
    EXPECT_EQ(b->getLevel(), 1);
    EXPECT_EQ(b->parentElement(), a);
    EXPECT_EQ(a->parentElement(), nullptr);
    EXPECT_TRUE(b->hasAncestor("A"));
    EXPECT_FALSE(a->hasAncestor("a"));
    EXPECT_EQ(f.doc.elementAt(1), a);
    EXPECT_EQ(f.doc.elementAt(2), b);
    EXPECT_EQ(f.doc.elementAt(3), nullptr);
    std::string t;
    a->toText(t);
    EXPECT_EQ(t, "[0] <a x=1>");
    EXPECT_EQ(f.doc.count("Parsing " + f.path), 1);
}

TEST(xml, parseErrorsNameTheLineAndKeepTheTreeSoFar)
{
    struct {
        const char* text;
        const char* message;
        size_t elements;
    } cases[] = {
        {"<a></b>", "Error (<a></b>) [1] unknown closing tag 'b'", 1},
        {"<a>", "Error missing closing tag for <a>", 1},
        {"<a/>\r\n</a>", "Error (</a>) [2] tag not found", 1},
        {"<r>\r\n\r\n  <b>\r\n</c>\r\n</r>", "Error (</c>) [4] unknown closing tag 'c'", 2},
        {"<r x=\"a\nb\">\n<s>\n</t>", "Error (</t>) [4] unknown closing tag 't'", 2},
    };
    for (const auto& c : cases) {
        xmlFile f(c.text);
        EXPECT_FALSE(f.load()) << c.text;
        EXPECT_EQ(f.doc.count(c.message), 1) << c.text;
        EXPECT_EQ(outline(f.doc).size(), c.elements) << c.text;
    }
}

TEST(xml, keptContentIsTheTextBetweenStartAndEndTag)
{
    xmlFile f("<r><t>hello</t><u></u><v>a\r\nb</v>\n<w>\nline\n</w><x>mixed<br/>text</x><y><t>in</t></y></r>");
    ASSERT_TRUE(f.load());
    std::vector<std::string> content;
    for (int n = 1; vq::XmlElement* e = f.doc.elementAt(n); ++n)
        content.push_back(e->getName() + "=" + dataOf(e));
    EXPECT_EQ(content, (std::vector<std::string>{"r=", "t=hello", "u=", "v=a\nb", "w=\nline\n", "x=mixed", "br=",
                                                 "y=", "t=in"}));
    xmlFile plain("<t>hello</t>");
    plain.doc.setKeepContent(false);
    ASSERT_TRUE(plain.load());
    EXPECT_EQ(plain.doc.elementAt(1)->GetData(), nullptr);
    EXPECT_EQ(plain.doc.elementAt(1)->GetDataLength(), 0u);
}

TEST(xml, commentsGoAndSectionMarkersTakeTheirSection)
{
    xmlFile f("<r><!-- c --><!--[+s+]--><!--[+none+]--></r>-->\n<!-- sections [-s-]<x a=\"1\"/>[-t-]<y/>[ -->");
    ASSERT_TRUE(f.load());
    EXPECT_STREQ(f.doc.getText(), "<r><x a=\"1\"/></r>\n");
    EXPECT_EQ(outline(f.doc), (std::vector<std::string>{"0 r", "1 x a=1"}));

    // An expansion that would make the document longer than its limit stays a comment.
    std::string big = "<r><!--[+s+]--></r><!--[-s-]<" + std::string(1000, 'x') + "/>[";
    big += std::string(vq::XML_DOCUMENT_MAX - big.size() - 3, ' ') + "-->";
    xmlFile full(big);
    ASSERT_TRUE(full.load());
    EXPECT_EQ(outline(full.doc), (std::vector<std::string>{"0 r"}));
}

TEST(xml, walkingFindingStoppingAndDepth)
{
    struct walker : vq::Xml {
        using vq::Xml::Xml;
        std::vector<std::string> seen;
        int ends = 0;
        void visit(vq::XmlElement* e, vq::XmlElement* next) override
        {
            seen.push_back(e->getName() + ">" + (next ? next->getName() : "-"));
        }
        void onEnd() override { ++ends; }
    };
    tempDir dir;
    writeFile(dir / "w.xml", "<a><b k=\"v\"/><c><d/></c></a><e/>");
    walker w(0);
    ASSERT_TRUE(w.load(dir / "w.xml"));
    EXPECT_EQ(w.visitAll()->getName(), "e");
    EXPECT_EQ(w.seen, (std::vector<std::string>{"a>-", "b>-", "c>-", "d>-", "e>-"}));
    w.seen.clear();
    w.startWalk();
    for (int i = 0; i < 10; ++i) {
        w.step();
        w.resumeWalk();
    }
    EXPECT_EQ(w.seen, (std::vector<std::string>{"a>b", "b>c", "c>d", "d>e", "e>-"}));
    EXPECT_EQ(w.ends, 5);

    EXPECT_TRUE(w.find("B", "k", "v"));
    EXPECT_EQ(w.getPosition(), 2);
    EXPECT_EQ(w.currentElement()->getName(), "b");
    EXPECT_EQ(w.currentElement()->getOwner(), &w);
    EXPECT_TRUE(w.find("b", "K", ""));
    EXPECT_FALSE(w.find("b", "k", "w"));
    EXPECT_FALSE(w.find("b", "j", nullptr));
    EXPECT_TRUE(w.find("d", nullptr, nullptr));
    EXPECT_EQ(w.getPosition(), 4);

    walker stopped(0);
    ASSERT_TRUE(stopped.load(dir / "w.xml", "E"));
    EXPECT_EQ(outline(stopped).size(), 4u);

    walker shallow(0);
    shallow.setMaxDepth(1);
    writeFile(dir / "deep.xml", "<a><b><c><d/></c><c/></b><e/></a><f/>");
    ASSERT_TRUE(shallow.load(dir / "deep.xml"));
    EXPECT_EQ(outline(shallow), (std::vector<std::string>{"0 a", "1 b", "1 e", "0 f"}));
}

TEST(xml, limitsCutAndNeverOverflow)
{
    const std::string longName(3000, 'n');
    const std::string longValue(3000, 'v');
    xmlFile f("<" + longName + " k=\"" + longValue + "\"/>\n<z/>" + std::string(40000, ' ') + "<cut/>");
    ASSERT_TRUE(f.load());
    vq::XmlElement* e = f.doc.elementAt(1);
    EXPECT_EQ(e->getName(), std::string(1023, 'n'));
    EXPECT_EQ(e->getAttributes().at(0)->getValue(), std::string(1023, 'v'));
    // The second line is cut at its limit, before its second tag.
    EXPECT_EQ(f.doc.elementAt(2)->getName(), "z");
    EXPECT_EQ(f.doc.elementAt(3), nullptr);

    std::string many = "<e";
    for (int i = 0; i < 30; ++i)
        many += " a" + std::to_string(i) + "=\"" + std::to_string(i) + "\"";
    xmlFile s(many + "/>", true);
    ASSERT_TRUE(s.load());
    std::string name;
    int count = 0;
    ASSERT_NE(s.doc.firstElement(nullptr, name, nullptr, count), nullptr);
    EXPECT_EQ(count, vq::XML_SLOT_COUNT);
    EXPECT_STREQ(s.doc.slotValue("A19", count), "19");
    EXPECT_EQ(s.doc.slotValue("a20", count), nullptr);

    xmlFile huge(std::string(vq::XML_DOCUMENT_MAX + 5000, ' ') + "<late/>");
    ASSERT_TRUE(huge.load());
    EXPECT_EQ(std::strlen(huge.doc.getText()), vq::XML_DOCUMENT_MAX);
    EXPECT_EQ(huge.doc.elementAt(1), nullptr);
}

TEST(xml, streamModeWalksTheTextInPlace)
{
    xmlFile f("<a><b k=\"v\"/></a>", true);
    ASSERT_TRUE(f.load());
    std::string name, content = "old";
    int count = -1;
    const char* a = f.doc.firstElement(nullptr, name, &content, count);
    ASSERT_EQ(a, f.doc.getText());
    EXPECT_EQ(name, "a");
    EXPECT_EQ(content, "");
    EXPECT_EQ(count, 0);
    const char* b = f.doc.firstChild(a, name, &content, count);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(name, "b");
    EXPECT_EQ(count, 1);
    EXPECT_EQ(f.doc.getSlots()[0]->getName(), "k");
    EXPECT_STREQ(f.doc.slotValue("K", count), "v");
    EXPECT_EQ(f.doc.nextElement(b, name, &content, count), nullptr);
    EXPECT_EQ(f.doc.firstChild(b, name, &content, count), nullptr);
    EXPECT_TRUE(f.doc.getRoot()->isPaged());
    EXPECT_EQ(f.doc.getRoot()->getSource(), f.doc.getText());
    EXPECT_EQ(f.doc.elementAt(1), nullptr);

    xmlFile g("<?xml version=\"1.0\"?>\n<r><t>hi</t><u x='1 2' y=\"3\"/><stop/><v/></r>", true);
    ASSERT_TRUE(g.doc.load(g.path, "STOP"));
    const char* first = g.doc.firstElement(nullptr, name, &content, count);
    EXPECT_EQ(name, "?xml");
    const char* r = g.doc.nextElement(first, name, &content, count);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(name, "r");
    const char* t = g.doc.firstChild(r, name, &content, count);
    EXPECT_EQ(name, "t");
    EXPECT_EQ(content, "hi");
    const char* u = g.doc.nextElement(t, name, &content, count);
    EXPECT_EQ(name, "u");
    EXPECT_EQ(count, 3);
    EXPECT_TRUE(g.doc.getSlots()[0]->isQuoted());
    EXPECT_EQ(g.doc.getSlots()[0]->getValue(), "1");
    EXPECT_EQ(g.doc.nextElement(u, name, &content, count), nullptr);  // the stop name

    g.doc.dumpToFile(g.dir / "dump.txt", nullptr, 0);
    EXPECT_EQ(readFile(g.dir / "dump.txt"), "0] ?xml - version=1.0?\n0] r -\n1] t -\n1] u - x=1 2'= y=3\n");

    // The scanning helpers.
    EXPECT_EQ(vq::tagKind("<a>"), 0);
    EXPECT_EQ(vq::tagKind("</a>"), 1);
    EXPECT_EQ(vq::tagKind("<a/>"), 2);
    EXPECT_EQ(vq::tagKind("<?x?>"), 2);
    EXPECT_EQ(vq::tagKind("a>"), 3);
    const char* text = "x<a>y</a>";
    std::string tag;
    EXPECT_EQ(vq::scanTag(text, text, tag, true), text + 4);
    EXPECT_EQ(tag, "<a>");
    EXPECT_EQ(vq::scanTag(text, text + 9, tag, false), text + 5);
    EXPECT_EQ(tag, "</a>");
    EXPECT_EQ(vq::scanTag(text, text + 1, tag, false), nullptr);
}

TEST(xml, elementListsAgreeWithXmllint)
{
    if (!haveTool("xmllint"))
        GTEST_SKIP() << "xmllint is not available";
    const char* files[] = {
        "<config name=\"x y\">\n  <item id=\"1\" kind=\"a\"/>\n  <item id=\"2\"><sub v=\"q\"/>text</item>\n"
        "  <!-- a comment -->\n  <empty></empty>\n</config>\n",
        "<root>\r\n<a><b><c><d e=\"f\" g=\"h i j\"/></c></b></a>\r\n<a2 z=\"\"/>\r\n</root>\r\n",
        "<phonebook version=\"2\"><entry name=\"Ann\" number=\"100\"/><entry name=\"Bob\" number=\"200\">"
        "<note>call\nlater</note></entry><group id=\"g1\"><entry name=\"Cy\" number=\"300\"/></group></phonebook>",
    };
    for (const char* content : files) {
        xmlFile f(content);
        ASSERT_TRUE(f.load()) << content;
        const std::string q = "'" + f.path + "'";
        const int count = std::stoi(shellOutput("xmllint --xpath 'count(//*)' " + q));
        std::vector<std::string> expected;
        for (int n = 1; n <= count; ++n) {
            const std::string at = "(//*)[" + std::to_string(n) + "]";
            std::string line = shellOutput("xmllint --xpath 'count(" + at + "/ancestor::*)' " + q) + " " +
                               shellOutput("xmllint --xpath 'name(" + at + ")' " + q);
            std::string attributes = shellOutput("xmllint --xpath '" + at + "/@*' " + q + " 2>/dev/null");
            // xmllint writes ` name="value"` per attribute; the reader keeps the value without quotes.
            line += std::regex_replace(attributes, std::regex("=\"([^\"]*)\""), "=$1");
            line.erase(std::remove(line.begin(), line.end(), '\n'), line.end());
            expected.push_back(line);
        }
        EXPECT_EQ(outline(f.doc), expected) << content;
    }
}

TEST(xml, documentsLoadFromFileAndHttpAddresses)
{
    tempDir dir;
    writeFile(dir / "d.xml", "<d><e/></d>");
    document doc(0);
    EXPECT_TRUE(doc.load("file://" + dir / "d.xml"));
    EXPECT_EQ(outline(doc), (std::vector<std::string>{"0 d", "1 e"}));
    EXPECT_TRUE(fs::exists(dir / "d.xml"));  // the caller's own file stays
    EXPECT_FALSE(doc.load("FILE://" + dir / "none.xml"));
    EXPECT_FALSE(doc.load("file://"));
    EXPECT_FALSE(doc.load(dir / "none.xml"));
    // An address's secret word stays out of the log.
    document logged(2);
    EXPECT_FALSE(logged.load("http://user:secret@127.0.0.1:" + std::to_string(freePort()) + "/x.xml"));
    EXPECT_EQ(logged.count("Parsing http://127.0.0.1:"), 1);
    EXPECT_EQ(logged.count("secret"), 0);

    lighttpdServer web;
    if (!web.start())
        GTEST_SKIP() << "lighttpd is not available";
    writeFile(web.www("doc.xml"), "<h a=\"1\"><i/></h>");
    EXPECT_TRUE(doc.load(web.url("/doc.xml")));
    EXPECT_EQ(outline(doc), (std::vector<std::string>{"0 h a=1", "1 i"}));
    EXPECT_FALSE(doc.load(web.url("/missing.xml")));
}

TEST(xml, pagedElementsLiveInPageFiles)
{
    const int32_t id = 0x40000 + (getpid() & 0xFFFF) * 4;
    auto page = [&](int32_t n, const char* ext) {
        char number[16];
        std::snprintf(number, sizeof number, "%05X", unsigned(n));
        return vq::xmlPagePrefix() + number + "." + ext;
    };
    vq::XmlElement missing(id);
    EXPECT_EQ(missing.getLevel(), vq::XML_PAGE_MISSING);
    EXPECT_EQ(missing.getName(), "");
    EXPECT_FALSE(missing.isPaged());

    writeFile(page(id, "xml"), "2\nitem\n3\nk\nv\n\nskipped\nj\nw\n7\n");
    writeFile(page(id - 1, "xml"), "1\nparent\n0\n");
    vq::XmlElement e(id);
    EXPECT_EQ(e.getLevel(), 2);
    EXPECT_EQ(e.getName(), "item");
    EXPECT_TRUE(e.isPaged());
    EXPECT_EQ(e.getPageId(), id);
    ASSERT_EQ(e.getAttributes().size(), 2u);
    EXPECT_STREQ(e.getAttribute("j"), "w");
    EXPECT_EQ(e.getSpareNumber(0), 7);
    EXPECT_EQ(e.getSpareNumber(1), -1);
    EXPECT_EQ(e.GetNext(), nullptr);
    vq::XmlElement* up = e.parentElement();
    ASSERT_NE(up, nullptr);
    EXPECT_EQ(up->getName(), "parent");
    EXPECT_EQ(e.firstChildElement(), nullptr);
    EXPECT_TRUE(e.hasAncestor("PARENT"));

    // The user flag and the value block live in side files that other objects read back.
    EXPECT_EQ(e.GetUserFlag(), 0);
    e.SetUserFlag(1);
    std::vector<uint8_t> block(vq::XML_VALUE_SIZE), back(vq::XML_VALUE_SIZE);
    for (size_t i = 0; i < block.size(); ++i)
        block[i] = uint8_t(i * 7);
    e.SetKey(reinterpret_cast<uintptr_t>(block.data()));
    vq::XmlElement again(id);
    EXPECT_EQ(again.GetUserFlag(), 1);
    again.BasicObject::SetKey(reinterpret_cast<uintptr_t>(back.data()));
    EXPECT_EQ(again.GetKey(), reinterpret_cast<uintptr_t>(back.data()));
    EXPECT_EQ(back, block);
    again.SetKey(0);
    EXPECT_FALSE(fs::exists(page(id, "par")));
    EXPECT_EQ(again.GetKey(), 0u);

    for (const char* ext : {"xml", "bool"})
        fs::remove(page(id, ext));
    fs::remove(page(id - 1, "xml"));
    vq::deleteOwnedObjects();
}

TEST(xml, stringTableRewriteOrdersTheStringsByTheirFirstCharacter)
{
    tempDir dir;
    writeFile(dir / "table.xml",
              "<strings>\n<language><base id=\"en\"/><option id=\"de\"/></language>\n"
              "<string id=\"b1\"><content lang=\"de\" value=\"B\"/></string>\n"
              "<string id=\"a1\">\n<content lang=\"de\" value=\"A\"/>\n<content lang=\"fr\" value=\"a\"/></string>\n"
              "<string id=\"B2\"><content lang=\"de\" value=\"C\"/></string>\n"
              "<string id=\"b0\"></string>\n</strings>\n");
    writeFile(dir / "out.xml", "old");
    ASSERT_TRUE(vq::rewriteStringTable(dir / "table.xml", dir / "out.xml"));
    EXPECT_EQ(readFile(dir / "out.xml"),
              "<language>\n<base id=\"en\"/>\n<option id=\"de\"/>\n</language>\n\n"
              "<string id=\"B2\">\n\t<content lang=\"de\" value=\"C\"/>\n</string>\n\n"
              "<string id=\"a1\">\n\t<content lang=\"de\" value=\"A\"/>\n\t<content lang=\"fr\" value=\"a\"/>\n"
              "</string>\n\n"
              "<string id=\"b1\">\n\t<content lang=\"de\" value=\"B\"/>\n</string>\n\n"
              "<string id=\"b0\">\n</string>\n\n");
    // No intermediate file is left, and a source that cannot be read leaves the output alone.
    EXPECT_FALSE(vq::rewriteStringTable(dir / "none.xml", dir / "out.xml"));
    EXPECT_EQ(readFile(dir / "out.xml").substr(0, 11), "<language>\n");
    EXPECT_FALSE(fs::exists("data.out"));
}

// Values written with xmlEscape come back from the reader as they were, in tree and in stream
// mode, as attribute values and as content.
TEST(xml, escapedValuesSurviveAWriteAndARead)
{
    const std::vector<std::string> values = {
        "say \"hi\"",     "\"whole\"",        "'quoted'",         "it's",   "a<b>c",
        "fish & chips",   "&amp; as written", "  spaced  value ", "",       "line\nbreak\r\nend",
        "caf\xC3\xA9 <&>\"'", "&#38; &bogus; & ;"};
    std::string text = "<?xml version=\"1.0\"?>\n<root>\n";
    for (const std::string& v : values)
        text += "<item v=\"" + vq::xmlEscape(v) + "\" w=\"x\">" + vq::xmlEscape(v) + "</item>\n";
    text += "</root>\n";
    // Each line holds one whole tag pair: no value breaks it.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), std::ptrdiff_t(values.size() + 3));

    xmlFile tree(text);
    ASSERT_TRUE(tree.load());
    for (size_t i = 0; i < values.size(); ++i) {
        SCOPED_TRACE(values[i]);
        vq::XmlElement* e = tree.doc.elementAt(int(i) + 3);  // after "?xml" and "root"
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->getName(), "item");
        ASSERT_NE(e->getAttribute("v"), nullptr);
        EXPECT_EQ(std::string(e->getAttribute("v")), values[i]);
        EXPECT_STREQ(e->getAttribute("w"), "x");
        EXPECT_EQ(dataOf(e), values[i]);
    }

    xmlFile stream(text, true);
    ASSERT_TRUE(stream.load());
    std::string name, content;
    int count = 0;
    const char* root = stream.doc.nextElement(stream.doc.firstElement(nullptr, name, &content, count), name,
                                              &content, count);
    ASSERT_NE(root, nullptr);
    const char* item = stream.doc.firstChild(root, name, &content, count);
    for (size_t i = 0; i < values.size(); ++i, item = stream.doc.nextElement(item, name, &content, count)) {
        SCOPED_TRACE(values[i]);
        ASSERT_NE(item, nullptr);
        ASSERT_EQ(count, 2);
        EXPECT_EQ(std::string(stream.doc.slotValue("v", count)), values[i]);
        EXPECT_STREQ(stream.doc.slotValue("w", count), "x");
        EXPECT_EQ(content, values[i]);
    }
}

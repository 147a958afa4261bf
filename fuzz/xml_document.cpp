// XML documents of any content are loaded in tree mode and in stream mode and walked every way
// the reader offers. The first byte chooses the options (stop name, depth limit, kept content);
// the rest is the file. In tree mode every element must sit one level below its parent and the
// walks must agree on the number of elements; in stream mode every handle must lie in the text.
#include "core/util/files.h"
#include "framework/Xml.h"

#include <unistd.h>

#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

std::string base;  // the fuzzer's own temporary folder

void check(bool condition, const char* what)
{
    if (!condition) {
        std::fprintf(stderr, "broken: %s\n", what);
        std::abort();
    }
}

struct counting : vq::Xml {
    using vq::Xml::Xml;
    int visited = 0;
    int ends = 0;
    void visit(vq::XmlElement*, vq::XmlElement*) override { ++visited; }
    void onEnd() override { ++ends; }
};

void walkTree(counting& doc)
{
    int n = 0;
    for (vq::XmlElement* e = doc.elementAt(1); e; e = doc.elementAt(n + 1)) {
        ++n;
        vq::XmlElement* parent = e->parentElement();
        check(parent ? e->getLevel() == parent->getLevel() + 1 : e->getLevel() == 0, "level below the parent");
        if (vq::XmlElement* child = e->firstChildElement())
            check(child->parentElement() == e, "child's parent");
        std::string text;
        e->toText(text);
        doc.find(e->getName(), e->getAttributes().empty() ? nullptr : e->getAttributes()[0]->getName().c_str(), "");
    }
    doc.visitAll();
    check(doc.visited == n, "visitAll and elementAt agree");
    doc.startWalk();
    for (int i = 0; i <= n; ++i) {
        doc.step();
        doc.resumeWalk();
    }
    check(doc.visited == 2 * n && doc.ends == 1, "the step walk visits every element once");
}

void walkStream(counting& doc, const std::string& dump)
{
    const char* text = doc.getText();
    const size_t length = std::strlen(text);
    std::string name, content;
    int count = 0;
    int budget = 2000;
    std::vector<const char*> pending{nullptr};
    bool first = true;
    while (!pending.empty() && budget-- > 0) {
        const char* from = pending.back();
        pending.pop_back();
        for (const char* h = first ? doc.firstElement(from, name, &content, count) : from; h && budget-- > 0;
             h = doc.nextElement(h, name, &content, count)) {
            check(h >= text && h <= text + length, "handle inside the text");
            check(count >= 0 && count <= vq::XML_SLOT_COUNT, "slot count");
            doc.slotValue("id", count);
            if (const char* c = doc.firstChild(h, name, &content, count))
                pending.push_back(c);
        }
        first = false;
    }
    doc.dumpToFile(dump, nullptr, 0);
    std::remove(dump.c_str());
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/vq-fuzz-xml-XXXXXX";
    if (!mkdtemp(pattern.data()))
        std::abort();
    base = pattern;
    // Page files and fetched copies stay inside the fuzzer's folder.
    setenv("XDG_RUNTIME_DIR", base.c_str(), 1);
    std::atexit([] { std::string command = "rm -rf '" + base + "'"; if (std::system(command.c_str())) {} });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    const std::string path = base + "/doc.xml";
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f)
        std::abort();
    std::fwrite(data + 1, 1, size - 1, f);
    std::fclose(f);
    const uint8_t options = data[0];
    const char* stop = (options & 1) ? "b" : nullptr;

    counting tree(0);
    tree.setKeepContent(options & 2);
    if (options & 4)
        tree.setMaxDepth(options >> 5);
    tree.load(path, stop);
    walkTree(tree);

    counting stream(0);
    stream.setStreamMode(true);
    stream.load(path, stop);
    walkStream(stream, base + "/dump.txt");
    return 0;
}

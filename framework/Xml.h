#pragma once
// A small reader of XML-like documents on the older framework's objects. A document is loaded
// from a file, a "file://" address or an "http://" address; section markers are expanded and
// comments removed; then the text is either parsed into a tree of elements (tree mode) or walked
// element by element in place (stream mode).
//
// Markup handled: one tag per pair of '<' and '>' on one line, "<name attr=\"value\" ...>",
// "</name>", "<name .../>" and "<?...?>" (empty elements). Comments "<!-- ... -->" are removed;
// a marker "<!--[+name+]-->" is first replaced by the text that follows the first "[-name-]"
// heading of the document, up to the next '['. The text is read with every CR of a CR LF pair
// dropped.
//
// Tree layout: every level is a BasicObject list headed by an anchor element named "ANCHOR";
// the document root is such an anchor at level 0; an element with children points to the anchor
// of their list, and that anchor points back to the element as its parent. Elements are numbered
// from 1 in document order (an element before its children, the children before the next
// sibling); anchors are not counted.
//
// Limits, cut and never overflowed: a document of XML_DOCUMENT_MAX bytes, a line of
// XML_LINE_MAX bytes, names and values of XML_TEXT_MAX bytes, element text below
// XML_CONTENT_MAX bytes (an element's kept content is further held to its data block), and
// XML_SLOT_COUNT attributes per element in stream mode. A section expansion that would not fit
// the document is left unexpanded.
#include "framework/BasicObject.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace vq {

class Xml;

constexpr size_t XML_DOCUMENT_MAX = 196608;
constexpr size_t XML_LINE_MAX = 32767;
constexpr size_t XML_TEXT_MAX = 1023;
constexpr size_t XML_CONTENT_MAX = 32767;
constexpr int XML_SLOT_COUNT = 20;
constexpr int XML_DEFAULT_MAX_DEPTH = 1024;
// Level of a paged element whose page could not be read.
constexpr int32_t XML_PAGE_MISSING = 4096;
// Bytes of the value block kept in a paged element's "par" side file.
constexpr uint32_t XML_VALUE_SIZE = 1024;

// Modes of findElement.
constexpr int XML_FIRST_ELEMENT = 0;
constexpr int XML_NEXT_SIBLING = 1;
constexpr int XML_FIRST_CHILD = 2;

// One attribute.
class XmlAttrib : public BasicObject {
public:
    XmlAttrib(const std::string& name, const std::string& value);

    const std::string& getName() const { return attrName; }
    void setName(const std::string& name);
    const std::string& getValue() const { return attrValue; }
    // A text that starts with a double quote or an apostrophe sets the quoted flag and keeps the
    // text up to the next such quote; any other text is kept unchanged.
    void setValue(const std::string& text);
    // Keeps the text as the value, whatever it starts with (cut to XML_TEXT_MAX).
    void setText(const std::string& text);
    bool isQuoted() const { return quoted; }
    void setQuoted(bool on) { quoted = on; }
    // "name=value".
    std::string toText() const;

private:
    bool quoted = false;
    std::string attrName;
    std::string attrValue;
};

// One element. With keep-content (the owns-data flag of the object) its data block holds the text
// between its start and end tags when that text holds no tag.
class XmlElement : public BasicObject {
public:
    XmlElement(const std::string& name, int32_t level, bool anchor, bool keepContent);
    // Reads the element from the "xml" page file of the id; level XML_PAGE_MISSING when there is
    // none. Such an element is paged: it lives outside any list, and its key and user flag live
    // in the page's "par" and "bool" side files.
    explicit XmlElement(int32_t pageId);
    // Deletes the attributes and, through the child anchor, the whole subtree.
    ~XmlElement() override;

    // None for a paged element.
    BasicObject* GetNext() override;
    BasicObject* GetPrev() override;
    // Paged: the key is the address of a block of the value size. Reading fills it from the "par"
    // side file and returns it (0 when the file is missing); writing stores the block there, or
    // deletes the file for a null block.
    uintptr_t GetKey() override;
    void SetKey(uintptr_t value) override;
    // Paged: a 32-bit little-endian 0 or 1 in the "bool" side file; a missing file reads as 0.
    uint8_t GetUserFlag() override;
    void SetUserFlag(uint8_t value) override;

    const std::string& getName() const { return elementName; }
    void setName(const std::string& name);
    int32_t getLevel() const { return level; }
    bool isAnchor() const { return anchor; }
    Xml* getOwner() const { return owner; }
    void setOwner(Xml* document) { owner = document; }
    void setPage(int32_t id)
    {
        pageId = id;
        paged = true;
    }
    int32_t getPageId() const { return pageId; }
    void setPaged(bool on) { paged = on; }
    bool isPaged() const { return paged; }
    void setValueSize(uint32_t size) { valueSize = size; }
    uint32_t getValueSize() const { return valueSize; }
    void setSpareNumbers(int32_t first, int32_t second)
    {
        spare[0] = first;
        spare[1] = second;
    }
    int32_t getSpareNumber(int i) const { return spare[i & 1]; }
    const char* getSource() const { return source; }
    void setSource(const char* text) { source = text; }

    // None for a paged element.
    XmlElement* getChildAnchor() const;
    XmlElement* getParent() const;
    void setChildAnchor(XmlElement* element) { childAnchor = element; }
    void setParent(XmlElement* element) { parent = element; }
    // Tree: the parent of this element's list anchor. Paged: the element of the page one lower,
    // owned by the owned-object registry (none when that page cannot be read).
    XmlElement* parentElement();
    // Tree: the element after the child anchor. Paged: the element of the page one higher.
    XmlElement* firstChildElement();
    // True when an ancestor has the name (letter case ignored).
    bool hasAncestor(const std::string& name);

    void addAttribute(const std::string& name, const std::string& value);
    // The value of the first attribute with the name (letter case ignored), or null.
    const char* getAttribute(const std::string& name) const;
    const std::vector<std::unique_ptr<XmlAttrib>>& getAttributes() const { return attributes; }
    void deleteAttributes() { attributes.clear(); }

    // "[level] <name a=1 b=2>".
    void toText(std::string& out) const;
    // The names are equal and, when the other element has attributes, each attribute of this one
    // occurs among them with the same value (letter case ignored throughout).
    bool matches(const XmlElement& other) const;

private:
    std::string sideFile(const char* extension) const;

    const char* source = nullptr;
    bool paged = false;
    Xml* owner = nullptr;
    int32_t level = 0;
    bool anchor = false;
    std::string elementName;
    XmlElement* childAnchor = nullptr;
    XmlElement* parent = nullptr;
    std::vector<std::unique_ptr<XmlAttrib>> attributes;
    int32_t pageId = 0;
    uint32_t valueSize = XML_VALUE_SIZE;
    int32_t spare[2] = {-1, -1};
};

// One document.
class Xml : public BasicObject {
public:
    explicit Xml(int debugLevel);
    ~Xml() override;

    // Loads a file, or fetches a "file://" or "http://" address first; then expands the section
    // markers, removes the comments and parses the tree (tree mode) or starts the stream. The
    // parse stops at a tag named stopName (when given). False when the source cannot be read or
    // the tree has an error (logged with its line; the tree built so far is kept).
    bool load(const std::string& source, const char* stopName = nullptr);
    void setStreamMode(bool on) { streamMode = on; }
    bool isStreamMode() const { return streamMode; }
    // Elements nested deeper than this level are skipped.
    void setMaxDepth(int depth) { maxDepth = depth; }
    int getMaxDepth() const { return maxDepth; }
    // The keep-content flag given to new elements (set at first).
    void setKeepContent(bool on) { keepContent = on; }
    bool getKeepContent() const { return keepContent; }
    XmlElement* getRoot() const { return root; }
    const char* getText() const { return text.c_str(); }
    const std::vector<std::unique_ptr<XmlAttrib>>& getSlots() const { return slots; }
    // The value of the first of the first count slots named name (letter case ignored), or null.
    const char* slotValue(const std::string& name, int count) const;

    // Calls visit for every element of the tree; returns the last one.
    XmlElement* visitAll();
    void startWalk()
    {
        position = 1;
        pending = true;
    }
    void resumeWalk() { pending = true; }
    void setPending(bool on) { pending = on; }
    void advance() { ++position; }
    int getPosition() const { return position; }
    // Tree mode: the element at the walk position, its owner set to this document.
    XmlElement* currentElement();
    // When a step is pending: visits the element at the position with the one after it and moves
    // on, or calls onEnd when there is none.
    void step();
    // The first element with the name (and, when attributeName is given, an attribute of that name
    // whose value equals attributeValue, any value when that is empty); sets the position to it.
    bool find(const std::string& name, const char* attributeName, const char* attributeValue);
    // The n-th element (from 1) in document order, or null.
    XmlElement* elementAt(int n);

    // Stream mode: reads the first element at or after the position (null: the text start), the
    // element after the one at the position, or the first child of the element at the position.
    // Fills the name, its plain text content (empty when it has children), the attribute slots and
    // their count. Returns the element's handle (a position in the text), or null when there is
    // none, the name is the stop name, or the document is not in stream mode.
    const char* firstElement(const char* position, std::string& name, std::string* content, int& attributeCount);
    const char* nextElement(const char* position, std::string& name, std::string* content, int& attributeCount);
    const char* firstChild(const char* position, std::string& name, std::string* content, int& attributeCount);
    // Stream mode: appends "depth] name - a=1 b=2" lines for the elements from the position on,
    // each followed by the lines of its children (depth + 1).
    void dumpToFile(const std::string& path, const char* position, int depth);
    // Stream mode: deletes an element handed out.
    void release(XmlElement* element);

    // Called by visitAll and step; logs "Processing [position]: element".
    virtual void visit(XmlElement* element, XmlElement* next);
    // Called by step when the walk has passed the last element.
    virtual void onEnd();

private:
    bool readText(const std::string& path);
    void expandSections();
    void stripComments();
    bool parseTree(const char* stopName);
    void startStream(const char* stopName);
    void deleteTree();
    const char* readElement(int mode, const char* position, std::string& name, std::string* content,
                            int& attributeCount);
    void logError(const std::string& message);

    std::string stopName;
    std::vector<std::unique_ptr<XmlAttrib>> slots;
    std::string text;
    bool streamMode = false;
    XmlElement* root = nullptr;
    bool pending = false;
    int position = 0;
    std::string documentName;
    int maxDepth = XML_DEFAULT_MAX_DEPTH;
    bool keepContent = true;
    // The last element found by elementAt, so that walks in order cost one step each.
    int cachedIndex = 0;
    XmlElement* cachedElement = nullptr;
};

// The text as it is written into an attribute value or element content: '&', '<', '>', the
// double quote and the apostrophe as the predefined entities, CR and LF as character
// references, so the value stays one field of one line.
std::string xmlEscape(std::string_view text);
// The reverse, as the reader applies it to every attribute value and kept content: the five
// predefined entities and decimal or hexadecimal character references (written as UTF-8); an
// '&' that starts none of them stays as it is.
std::string xmlUnescape(std::string_view text);

// Prefix of the page files of paged elements: "<prefix><id as %05X>.<xml|par|bool>". It lies in
// the private temporary folder.
std::string xmlPagePrefix();

// Forward: the first tag ('<' to the next '>') at or after the position into output; returns the
// position after it, or null when the text ends first. Backward: the nearest tag before the
// position; returns the position of its '<', or null at the text start.
const char* scanTag(const char* textStart, const char* position, std::string& output, bool forward);
// 3: not "<...>"; 1: a closing tag "</..."; 2: an empty tag ".../>" or "<?..."; 0: an opening tag.
int tagKind(const std::string& tag);
// Reads an element of the text in one of the XML_ modes: its tag, where its content starts (null
// when it is empty or has children) and the content's length. Returns its handle, or null.
const char* findElement(const char* textStart, const char* position, std::string& tag, const char** contentStart,
                        size_t* contentLength, int mode);
// Rewrites a string table into a fixed order: first every tag that is no "string" or "content"
// tag, then the "string" blocks (a string tag with its tags up to "/string") grouped by the first
// character of their id, from code 1 to 254. Only tags are written, one per line. The output is
// replaced only when it has been written whole.
bool rewriteStringTable(const std::string& sourcePath, const std::string& outputPath);

} // namespace vq

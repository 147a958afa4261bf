#include "framework/Xml.h"

#include "core/util/files.h"
#include "core/util/textConversion.h"
#include "framework/util/fileHelpers.h"
#include "framework/util/httpClient.h"
#include "framework/util/objectLists.h"
#include "framework/util/textEncodings.h"
#include "framework/util/textFields.h"
#include "framework/util/urlText.h"

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string_view>

namespace vq {

namespace {

std::string cut(std::string text, size_t max)
{
    if (text.size() > max)
        text.resize(max);
    return text;
}

bool containsNoCase(std::string_view text, std::string_view part)
{
    for (size_t i = 0; i + part.size() <= text.size(); ++i)
        if (equalsNoCase(text.substr(i, part.size()), part))
            return true;
    return false;
}

bool startsWithNoCase(std::string_view text, std::string_view prefix)
{
    return text.size() >= prefix.size() && equalsNoCase(text.substr(0, prefix.size()), prefix);
}

// The fields of a tag: runs of blanks outside double quotes separate them, the quotes themselves
// are dropped, and a field "*blank*" stands for an empty one.
std::vector<std::string> tagFields(std::string_view tag)
{
    std::vector<std::string> fields;
    std::string field;
    bool inQuotes = false;
    bool open = false;
    for (char c : tag) {
        if (c == '"') {
            inQuotes = !inQuotes;
            open = true;
            continue;
        }
        if (c == ' ' && !inQuotes) {
            if (open)
                fields.push_back(std::move(field));
            field.clear();
            open = false;
            continue;
        }
        field += c;
        open = true;
    }
    if (open)
        fields.push_back(std::move(field));
    for (std::string& f : fields)
        if (equalsNoCase(f, "*blank*"))
            f.clear();
    return fields;
}

// The source as it may be logged: the user information of an address (which may carry a secret
// word) is left out.
std::string loggableSource(const std::string& source)
{
    const size_t scheme = source.find("://");
    if (scheme == std::string::npos)
        return source;
    const size_t hostStart = scheme + 3;
    const size_t at = source.find('@', hostStart);
    const size_t slash = source.find('/', hostStart);
    if (at == std::string::npos || (slash != std::string::npos && at > slash))
        return source;
    return source.substr(0, hostStart) + source.substr(at + 1);
}

std::string pagePath(int32_t id, const char* extension)
{
    char number[16];
    std::snprintf(number, sizeof number, "%05X", static_cast<unsigned>(id));
    return xmlPagePrefix() + number + "." + extension;
}

// Deletes an anchor with every element of its list and, level by level, their lists: no
// recursion, however deep the tree.
void deleteSubtree(XmlElement* anchor)
{
    std::vector<XmlElement*> lists{anchor};
    while (!lists.empty()) {
        XmlElement* head = lists.back();
        lists.pop_back();
        for (BasicObject* m = head->BasicObject::GetNext(); m; m = m->BasicObject::GetNext()) {
            auto* e = static_cast<XmlElement*>(m);
            if (XmlElement* child = e->getChildAnchor()) {
                e->setChildAnchor(nullptr);
                lists.push_back(child);
            }
        }
        head->DeleteList();
        delete head;
    }
}

XmlElement* firstTreeElement(XmlElement* root)
{
    return root ? static_cast<XmlElement*>(root->BasicObject::GetNext()) : nullptr;
}

// The element after e in document order: its first child, else its next sibling, else the next
// sibling of the nearest ancestor that has one.
XmlElement* nextTreeElement(XmlElement* e)
{
    if (XmlElement* a = e->getChildAnchor())
        if (BasicObject* first = a->BasicObject::GetNext())
            return static_cast<XmlElement*>(first);
    for (XmlElement* current = e; current;) {
        if (BasicObject* n = current->BasicObject::GetNext())
            return static_cast<XmlElement*>(n);
        current = static_cast<XmlElement*>(current->GetFirst())->getParent();
    }
    return nullptr;
}

XmlElement* loadPage(int32_t id, Xml* owner)
{
    auto* element = new XmlElement(id);
    if (element->getLevel() == XML_PAGE_MISSING) {
        delete element;
        return nullptr;
    }
    element->setOwner(owner);
    registerOwnedObject(element);
    return element;
}

// Reads the element at the position: an empty element, or an opening tag with its content up to
// its closing tag when nothing but text lies between. An element with children, or one that the
// text ends inside, has no content. The handle is the position itself.
const char* readFirst(const char* start, const char* position, std::string& tag, const char** contentStart,
                      size_t* contentLength)
{
    std::string t;
    bool found = false;
    for (const char* p = position;;) {
        const char* next = scanTag(start, p, t, true);
        if (!next)
            break;
        const int kind = tagKind(t);
        if (!found) {
            if (kind == 1)
                return nullptr;  // a closing tag before any element
            tag = t;
            if (kind == 2)
                return position;
            *contentStart = next;
            found = true;
        } else {
            if (kind == 1)
                *contentLength = size_t(next - t.size() - *contentStart);
            else
                *contentStart = nullptr;  // children, not plain text
            return position;
        }
        p = next;
    }
    if (!found)
        return nullptr;
    *contentStart = nullptr;
    return position;
}

// The position after the complete element at the position; null when it does not end.
const char* skipElement(const char* start, const char* position)
{
    std::string t;
    int depth = 0;
    for (const char* p = position;;) {
        const char* next = scanTag(start, p, t, true);
        if (!next)
            return nullptr;
        const int kind = tagKind(t);
        if (kind == 0) {
            ++depth;
        } else if (kind == 1) {
            if (depth == 0)
                return nullptr;
            if (--depth == 0)
                return next;
        } else if (kind == 2 && depth == 0) {
            return next;
        }
        p = next;
    }
}

} // namespace

std::string xmlPagePrefix() { return getTempFolder() + "xmlpage"; }

// ---- XmlAttrib

XmlAttrib::XmlAttrib(const std::string& name, const std::string& value) : BasicObject(nullptr, 0, nullptr, 0, "", false)
{
    setName(name);
    setValue(value);
}

void XmlAttrib::setName(const std::string& name) { attrName = cut(name, XML_TEXT_MAX); }

void XmlAttrib::setValue(const std::string& text)
{
    if (!text.empty() && (text[0] == '"' || text[0] == '\'')) {
        quoted = true;
        std::string inner;
        strGetField(text.c_str(), inner, 1, text[0], 0);
        attrValue = cut(inner, XML_TEXT_MAX);
        return;
    }
    attrValue = cut(text, XML_TEXT_MAX);
}

void XmlAttrib::setText(const std::string& text) { attrValue = cut(text, XML_TEXT_MAX); }

std::string XmlAttrib::toText() const { return attrName + "=" + attrValue; }

// ---- XmlElement

XmlElement::XmlElement(const std::string& name, int32_t elementLevel, bool isAnchorElement, bool keepContent)
    : BasicObject(nullptr, 0, nullptr, 0, "", keepContent), level(elementLevel), anchor(isAnchorElement),
      elementName(cut(name, XML_TEXT_MAX))
{
}

XmlElement::XmlElement(int32_t id) : BasicObject(nullptr, 0, nullptr, 0, "", false), level(XML_PAGE_MISSING), pageId(id)
{
    FILE* f = std::fopen(pagePath(id, "xml").c_str(), "r");
    if (!f)
        return;
    std::string line;
    if (readLine(f, line, false, false, false)) {
        level = strToInt(line.c_str());
        if (readLine(f, line, false, false, false)) {
            setName(line);
            setPage(id);
            int count = readLine(f, line, false, false, false) ? strToInt(line.c_str()) : 0;
            for (int i = 0; i < count; ++i) {
                std::string name, value;
                if (!readLine(f, name, false, false, false))
                    break;
                readLine(f, value, false, false, false);
                if (!name.empty())
                    addAttribute(name, value);
            }
            for (int32_t& number : spare)
                if (readLine(f, line, false, false, false) && !line.empty())
                    number = strToInt(line.c_str());
        }
    }
    std::fclose(f);
}

XmlElement::~XmlElement()
{
    if (XmlElement* a = childAnchor) {
        childAnchor = nullptr;
        deleteSubtree(a);
    }
}

BasicObject* XmlElement::GetNext() { return paged ? nullptr : BasicObject::GetNext(); }
BasicObject* XmlElement::GetPrev() { return paged ? nullptr : BasicObject::GetPrev(); }

std::string XmlElement::sideFile(const char* extension) const { return pagePath(pageId, extension); }

uintptr_t XmlElement::GetKey()
{
    const uintptr_t key = BasicObject::GetKey();
    if (!paged)
        return key;
    FILE* f = std::fopen(sideFile("par").c_str(), "rb");
    if (!f)
        return 0;
    if (key) {
        // A shorter file fills the front of the block; the rest stays as it was.
        const size_t got = std::fread(reinterpret_cast<void*>(key), 1, valueSize, f);
        (void)got;
    }
    std::fclose(f);
    return key;
}

void XmlElement::SetKey(uintptr_t value)
{
    BasicObject::SetKey(value);
    if (!paged)
        return;
    const std::string path = sideFile("par");
    if (!value) {
        std::remove(path.c_str());
        return;
    }
    if (FILE* f = std::fopen(path.c_str(), "wb")) {
        std::fwrite(reinterpret_cast<const void*>(value), 1, valueSize, f);
        std::fclose(f);
    }
}

uint8_t XmlElement::GetUserFlag()
{
    if (!paged)
        return BasicObject::GetUserFlag();
    FILE* f = std::fopen(sideFile("bool").c_str(), "rb");
    if (!f)
        return 0;
    const uint32_t value = readLe32(f);
    std::fclose(f);
    return value ? 1 : 0;
}

void XmlElement::SetUserFlag(uint8_t value)
{
    BasicObject::SetUserFlag(value);
    if (!paged)
        return;
    if (FILE* f = std::fopen(sideFile("bool").c_str(), "wb")) {
        writeLe32(f, value ? 1 : 0);
        std::fclose(f);
    }
}

void XmlElement::setName(const std::string& name) { elementName = cut(name, XML_TEXT_MAX); }

XmlElement* XmlElement::getChildAnchor() const { return paged ? nullptr : childAnchor; }
XmlElement* XmlElement::getParent() const { return paged ? nullptr : parent; }

XmlElement* XmlElement::parentElement()
{
    if (paged)
        return loadPage(pageId - 1, owner);
    return static_cast<XmlElement*>(GetFirst())->getParent();
}

XmlElement* XmlElement::firstChildElement()
{
    if (paged)
        return loadPage(pageId + 1, owner);
    return childAnchor ? static_cast<XmlElement*>(childAnchor->BasicObject::GetNext()) : nullptr;
}

bool XmlElement::hasAncestor(const std::string& name)
{
    for (XmlElement* p = parentElement(); p; p = p->parentElement())
        if (equalsNoCase(p->getName(), name))
            return true;
    return false;
}

void XmlElement::addAttribute(const std::string& name, const std::string& value)
{
    attributes.push_back(std::make_unique<XmlAttrib>(name, value));
}

const char* XmlElement::getAttribute(const std::string& name) const
{
    for (const auto& a : attributes)
        if (equalsNoCase(a->getName(), name))
            return a->getValue().c_str();
    return nullptr;
}

void XmlElement::toText(std::string& out) const
{
    out = "[" + std::to_string(level) + "] <" + elementName;
    for (const auto& a : attributes)
        out += " " + a->toText();
    out += ">";
}

bool XmlElement::matches(const XmlElement& other) const
{
    if (!equalsNoCase(elementName, other.elementName))
        return false;
    if (other.attributes.empty())
        return true;
    for (const auto& mine : attributes) {
        bool found = false;
        for (const auto& theirs : other.attributes)
            if (equalsNoCase(mine->getName(), theirs->getName()) && equalsNoCase(mine->getValue(), theirs->getValue())) {
                found = true;
                break;
            }
        if (!found)
            return false;
    }
    return true;
}

// ---- Xml

Xml::Xml(int debugLevel) : BasicObject(nullptr, 0, nullptr, debugLevel, "Xml", true)
{
    for (int i = 0; i < XML_SLOT_COUNT; ++i)
        slots.push_back(std::make_unique<XmlAttrib>("", ""));
}

Xml::~Xml() { deleteTree(); }

void Xml::deleteTree()
{
    cachedIndex = 0;
    cachedElement = nullptr;
    if (XmlElement* r = root) {
        root = nullptr;
        deleteSubtree(r);
    }
}

void Xml::logError(const std::string& message) { WriteLog(message); }

bool Xml::readText(const std::string& path)
{
    FILE* f = std::fopen(toDiskPath(path).c_str(), "rb");
    if (!f)
        return false;
    std::string loaded;
    loaded.reserve(std::min<uint64_t>(fileSize(toDiskPath(path).c_str()), XML_DOCUMENT_MAX));
    char buffer[65536];
    bool carriageReturn = false;
    size_t got;
    while (loaded.size() < XML_DOCUMENT_MAX && (got = std::fread(buffer, 1, sizeof buffer, f)) > 0) {
        for (size_t i = 0; i < got && loaded.size() < XML_DOCUMENT_MAX; ++i) {
            const char c = buffer[i];
            if (carriageReturn && c != '\n')
                loaded += '\r';
            carriageReturn = c == '\r';
            if (!carriageReturn && loaded.size() < XML_DOCUMENT_MAX)
                loaded += c;
        }
    }
    if (carriageReturn && loaded.size() < XML_DOCUMENT_MAX)
        loaded += '\r';
    std::fclose(f);
    loaded.resize(std::strlen(loaded.c_str()));  // the text ends at its first zero byte
    text = std::move(loaded);
    return true;
}

void Xml::expandSections()
{
    static const std::string open = "<!--[+", close = "+]-->";
    for (size_t at = 0; (at = text.find(open, at)) != std::string::npos;) {
        const size_t nameStart = at + open.size();
        const size_t end = text.find(close, nameStart);
        if (end == std::string::npos)
            break;
        const size_t markerEnd = end + close.size();
        const std::string heading = "[-" + text.substr(nameStart, end - nameStart) + "-]";
        const size_t found = text.find(heading);
        if (found == std::string::npos) {
            at = markerEnd;
            continue;
        }
        const size_t bodyStart = found + heading.size();
        const size_t bodyEnd = std::min(text.find('[', bodyStart), text.size());
        const std::string body = text.substr(bodyStart, bodyEnd - bodyStart);
        if (text.size() - (markerEnd - at) + body.size() > XML_DOCUMENT_MAX) {
            at = markerEnd;  // would not fit: left as it is
            continue;
        }
        text.replace(at, markerEnd - at, body);
        at += body.size();
    }
}

void Xml::stripComments()
{
    std::string kept;
    kept.reserve(text.size());
    bool inComment = false;
    for (size_t i = 0; i < text.size();) {
        if (!inComment && text.compare(i, 4, "<!--") == 0) {
            inComment = true;
            i += 4;
        } else if (text.compare(i, 3, "-->") == 0) {
            inComment = false;
            i += 3;
        } else {
            if (!inComment)
                kept += text[i];
            ++i;
        }
    }
    text = std::move(kept);
}

bool Xml::load(const std::string& source, const char* stop)
{
    WriteLog("Parsing " + loggableSource(source));
    std::string local = source;
    bool fetched = false;
    if (containsNoCase(source, "http://") || containsNoCase(source, "file://")) {
        std::string output;
        if (!fetchUrlToFile(source, output, this, true, false, nullptr))
            return false;
        local = output;
        // A "file://" address names the caller's own file, which stays; anything fetched is a copy.
        fetched = !startsWithNoCase(source, "file://");
    }
    if (local.empty())
        return false;
    const bool read = readText(local);
    if (fetched)
        deleteFile(local);
    if (!read)
        return false;
    expandSections();
    stripComments();
    if (streamMode) {
        startStream(stop);
        return true;
    }
    return parseTree(stop);
}

bool Xml::parseTree(const char* stop)
{
    deleteTree();
    root = new XmlElement("ANCHOR", 0, true, false);
    XmlElement* current = root;
    int depth = 0;
    const char* base = text.c_str();
    const char* counted = base;
    int lineNumber = 1;
    size_t contentStart = std::string::npos;
    bool failed = false;
    bool stopped = false;
    std::string line;
    for (const char* p = base; p && *p && !failed && !stopped;) {
        const char* lineStart = p;
        lineNumber += int(std::count(counted, lineStart, '\n'));
        counted = lineStart;
        p = getNextLine(p, line, true, true, true);
        if (line.size() > XML_LINE_MAX)
            line.resize(XML_LINE_MAX);
        const size_t lineOffset = size_t(lineStart - base);
        auto error = [&](const std::string& what) {
            logError("Error (" + line + ") [" + std::to_string(lineNumber) + "] " + what);
            failed = true;
        };
        for (size_t i = 0; !failed && !stopped;) {
            const size_t lt = line.find('<', i);
            if (lt == std::string::npos)
                break;
            size_t s = lt + 1;
            while (s < line.size() && line[s] == ' ')
                ++s;
            const size_t gt = line.find('>', s);
            std::string tag = line.substr(s, (gt == std::string::npos ? line.size() : gt) - s);
            i = gt == std::string::npos ? line.size() : gt + 1;

            enum { opening, closing, empty } kind = opening;
            if (!tag.empty() && (tag.back() == '/' || tag.back() == '?')) {
                tag.pop_back();
                kind = empty;
            } else if (!tag.empty() && tag[0] == '/') {
                tag.erase(0, 1);
                kind = closing;
            }
            std::vector<std::string> fields = tagFields(tag);
            const std::string name = cut(fields.empty() ? std::string() : fields[0], XML_TEXT_MAX);
            if (stop && *stop && equalsNoCase(name, stop)) {
                stopped = true;
                break;
            }
            if (depth > maxDepth) {
                if (kind == opening)
                    ++depth;
                if (kind != closing)
                    continue;
                if (depth > maxDepth + 1) {
                    --depth;
                    continue;
                }
            }
            if (kind == closing) {
                auto* head = static_cast<XmlElement*>(current->GetFirst());
                if (!head->isAnchor()) {
                    error("cannot find anchor element");
                    break;
                }
                XmlElement* owner = head->getParent();
                if (!owner) {
                    error("tag not found");
                    break;
                }
                if (!equalsNoCase(owner->getName(), name)) {
                    error("unknown closing tag '" + name + "'");
                    break;
                }
                current = owner;
                if (keepContent && contentStart != std::string::npos) {
                    const size_t end = std::min(text.find('<', contentStart), text.size());
                    const std::string content =
                        xmlUnescape(std::string_view(base + contentStart, std::min(end - contentStart, XML_CONTENT_MAX)));
                    owner->SetData(content.data(), uint32_t(content.size()));
                } else {
                    owner->SetData(nullptr, 0);
                }
                contentStart = std::string::npos;
                --depth;
                continue;
            }
            auto* element = new XmlElement(name, depth, false, keepContent);
            for (size_t f = 1; f < fields.size(); ++f) {
                const size_t eq = fields[f].find('=');
                element->addAttribute(fields[f].substr(0, eq), eq == std::string::npos ? "" : fields[f].substr(eq + 1));
                XmlAttrib& added = *element->getAttributes().back();
                added.setText(xmlUnescape(added.getValue()));
            }
            element->InsertAfter(current);
            if (kind == empty) {
                current = element;
                continue;
            }
            auto* anchorElement = new XmlElement("ANCHOR", depth, true, false);
            anchorElement->setParent(element);
            element->setChildAnchor(anchorElement);
            ++depth;
            current = anchorElement;
            contentStart = lineOffset + i;
        }
    }
    if (!failed && depth != 0) {
        if (XmlElement* open = static_cast<XmlElement*>(current->GetFirst())->getParent()) {
            logError("Error missing closing tag for <" + open->getName() + ">");
            failed = true;
        }
    }
    return !failed;
}

void Xml::startStream(const char* stop)
{
    deleteTree();
    if (stop)
        stopName = stop;
    root = new XmlElement("ANCHOR", 0, false, true);
    root->setOwner(this);
    root->setPaged(true);
    root->setSource(text.c_str());
}

const char* Xml::slotValue(const std::string& name, int count) const
{
    for (int i = 0; i < std::min(count, XML_SLOT_COUNT); ++i)
        if (equalsNoCase(slots[size_t(i)]->getName(), name))
            return slots[size_t(i)]->getValue().c_str();
    return nullptr;
}

XmlElement* Xml::elementAt(int n)
{
    if (streamMode || !root || n < 1)
        return nullptr;
    XmlElement* e = nullptr;
    int i = 1;
    if (cachedElement && n >= cachedIndex) {
        e = cachedElement;
        i = cachedIndex;
    } else {
        e = firstTreeElement(root);
    }
    for (; e && i < n; ++i)
        e = nextTreeElement(e);
    if (e) {
        cachedIndex = i;
        cachedElement = e;
    }
    return e;
}

XmlElement* Xml::visitAll()
{
    XmlElement* last = nullptr;
    if (streamMode)
        return nullptr;
    for (XmlElement* e = firstTreeElement(root); e; e = nextTreeElement(e)) {
        visit(e, nullptr);
        last = e;
    }
    return last;
}

XmlElement* Xml::currentElement()
{
    XmlElement* e = elementAt(position);
    if (e)
        e->setOwner(this);
    return e;
}

void Xml::step()
{
    if (!pending)
        return;
    XmlElement* e = elementAt(position);
    XmlElement* next = e ? elementAt(position + 1) : nullptr;
    pending = false;
    if (!e) {
        onEnd();
        return;
    }
    visit(e, next);
    ++position;
}

bool Xml::find(const std::string& name, const char* attributeName, const char* attributeValue)
{
    if (streamMode)
        return false;
    int n = 1;
    for (XmlElement* e = firstTreeElement(root); e; e = nextTreeElement(e), ++n) {
        if (!equalsNoCase(e->getName(), name))
            continue;
        bool found = !attributeName;
        for (size_t a = 0; !found && a < e->getAttributes().size(); ++a) {
            const XmlAttrib& attribute = *e->getAttributes()[a];
            found = equalsNoCase(attribute.getName(), attributeName) &&
                    (!attributeValue || !*attributeValue || attribute.getValue() == attributeValue);
        }
        if (found) {
            position = n;
            return true;
        }
    }
    return false;
}

void Xml::visit(XmlElement* element, XmlElement*)
{
    std::string t;
    element->toText(t);
    Log(this, "Processing [%d]: %s", position, t.c_str());
}

void Xml::onEnd() {}

const char* Xml::readElement(int mode, const char* from, std::string& name, std::string* content, int& attributeCount)
{
    name.clear();
    if (content)
        content->clear();
    attributeCount = 0;
    const char* start = text.c_str();
    if (!streamMode || (from && (from < start || from > start + text.size())))
        return nullptr;
    std::string tag;
    const char* contentStart = nullptr;
    size_t contentLength = 0;
    const char* handle = findElement(start, from ? from : start, tag, &contentStart, &contentLength, mode);
    if (!handle)
        return nullptr;
    std::string_view inner(tag);
    if (!inner.empty() && inner.front() == '<')
        inner.remove_prefix(1);
    if (!inner.empty() && inner.back() == '>')
        inner.remove_suffix(1);
    if (!inner.empty() && inner.back() == '/')
        inner.remove_suffix(1);
    const std::vector<std::string> fields = tagFields(inner);
    name = cut(fields.empty() ? std::string() : fields[0], XML_TEXT_MAX);
    if (!stopName.empty() && equalsNoCase(name, stopName)) {
        name.clear();
        return nullptr;
    }
    if (content && contentStart)
        *content = xmlUnescape(std::string_view(contentStart, std::min(contentLength, XML_CONTENT_MAX)));
    for (size_t f = 1; f < fields.size() && attributeCount < XML_SLOT_COUNT; ++f) {
        XmlAttrib& slot = *slots[size_t(attributeCount++)];
        const size_t eq = fields[f].find('=');
        slot.setName(fields[f].substr(0, eq));
        slot.setQuoted(false);
        slot.setValue(eq == std::string::npos ? "" : fields[f].substr(eq + 1));
        slot.setText(xmlUnescape(slot.getValue()));
    }
    return handle;
}

const char* Xml::firstElement(const char* from, std::string& name, std::string* content, int& attributeCount)
{
    return readElement(XML_FIRST_ELEMENT, from, name, content, attributeCount);
}

const char* Xml::nextElement(const char* from, std::string& name, std::string* content, int& attributeCount)
{
    return readElement(XML_NEXT_SIBLING, from, name, content, attributeCount);
}

const char* Xml::firstChild(const char* from, std::string& name, std::string* content, int& attributeCount)
{
    return readElement(XML_FIRST_CHILD, from, name, content, attributeCount);
}

void Xml::dumpToFile(const std::string& path, const char* from, int depth)
{
    struct level {
        const char* from;
        const char* handle;
        int depth;
    };
    std::vector<level> levels{{from, nullptr, depth}};
    std::string name;
    int count = 0;
    while (!levels.empty()) {
        level& l = levels.back();
        const char* handle = l.handle ? nextElement(l.handle, name, nullptr, count)
                                      : firstElement(l.from, name, nullptr, count);
        if (!handle) {
            levels.pop_back();
            continue;
        }
        l.handle = handle;
        const int d = l.depth;
        std::string line = std::to_string(d) + "] " + name + " -";
        for (int i = 0; i < count; ++i)
            line += " " + slots[size_t(i)]->getName() + "=" + slots[size_t(i)]->getValue();
        line += "\n";
        if (FILE* f = std::fopen(path.c_str(), "a")) {
            std::fputs(line.c_str(), f);
            std::fclose(f);
        }
        if (const char* child = firstChild(handle, name, nullptr, count))
            levels.push_back({child, nullptr, d + 1});
    }
}

void Xml::release(XmlElement* element)
{
    if (!streamMode || !element)
        return;
    if (element == root)
        root = nullptr;
    delete element;
}

// ---- free functions

std::string xmlEscape(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&apos;"; break;
        case '\r': out += "&#13;"; break;
        case '\n': out += "&#10;"; break;
        default: out += c;
        }
    }
    return out;
}

namespace {

// The code of a character reference body ("#38", "#x26"); false when it is none or names no
// character.
bool characterReference(std::string_view body, uint32_t& code)
{
    if (body.size() < 2 || body[0] != '#')
        return false;
    const bool hex = body[1] == 'x' || body[1] == 'X';
    const std::string_view digits = body.substr(hex ? 2 : 1);
    if (digits.empty() || digits.size() > 8)
        return false;
    code = 0;
    for (char c : digits) {
        int d;
        if (c >= '0' && c <= '9')
            d = c - '0';
        else if (hex && c >= 'a' && c <= 'f')
            d = c - 'a' + 10;
        else if (hex && c >= 'A' && c <= 'F')
            d = c - 'A' + 10;
        else
            return false;
        code = code * (hex ? 16 : 10) + uint32_t(d);
    }
    return code != 0 && code <= 0x10FFFF && !(code >= 0xD800 && code <= 0xDFFF);
}

} // namespace

std::string xmlUnescape(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        if (text[i] == '&') {
            const size_t semicolon = text.find(';', i + 1);
            if (semicolon != std::string_view::npos && semicolon - i <= 12) {
                const std::string_view body = text.substr(i + 1, semicolon - i - 1);
                static constexpr std::pair<std::string_view, char> named[] = {
                    {"amp", '&'}, {"lt", '<'}, {"gt", '>'}, {"quot", '"'}, {"apos", '\''}};
                bool done = false;
                for (const auto& [name, c] : named)
                    if (body == name) {
                        out += c;
                        done = true;
                    }
                uint32_t code = 0;
                if (!done && characterReference(body, code)) {
                    appendUtf8(out, code);
                    done = true;
                }
                if (done) {
                    i = semicolon + 1;
                    continue;
                }
            }
        }
        out += text[i++];
    }
    return out;
}

const char* scanTag(const char* textStart, const char* position, std::string& output, bool forward)
{
    output.clear();
    if (!textStart)
        return nullptr;
    if (!position)
        position = textStart;
    if (forward) {
        const char* lt = std::strchr(position, '<');
        if (!lt)
            return nullptr;
        const char* gt = std::strchr(lt + 1, '>');
        if (!gt)
            return nullptr;
        output.assign(lt, size_t(gt + 1 - lt));
        return gt + 1;
    }
    const char* p = position;
    while (p > textStart && p[-1] != '>')
        --p;
    if (p == textStart)
        return nullptr;
    const char* gt = p - 1;
    const char* lt = gt;
    while (lt > textStart && *lt != '<')
        --lt;
    if (*lt != '<')
        return nullptr;
    output.assign(lt, size_t(gt + 1 - lt));
    return lt;
}

int tagKind(const std::string& tag)
{
    if (tag.size() < 2 || tag.front() != '<' || tag.back() != '>')
        return 3;
    if (tag[1] == '/')
        return 1;
    if ((tag.size() >= 3 && tag[tag.size() - 2] == '/') || tag[1] == '?')
        return 2;
    return 0;
}

const char* findElement(const char* textStart, const char* position, std::string& tag, const char** contentStart,
                        size_t* contentLength, int mode)
{
    tag.clear();
    const char* ignoredStart = nullptr;
    size_t ignoredLength = 0;
    if (!contentStart)
        contentStart = &ignoredStart;
    if (!contentLength)
        contentLength = &ignoredLength;
    *contentStart = nullptr;
    *contentLength = 0;
    if (!textStart)
        return nullptr;
    if (!position)
        position = textStart;
    if (mode == XML_NEXT_SIBLING) {
        const char* after = skipElement(textStart, position);
        return after ? readFirst(textStart, after, tag, contentStart, contentLength) : nullptr;
    }
    if (mode == XML_FIRST_CHILD) {
        std::string t;
        const char* next = scanTag(textStart, position, t, true);
        if (!next || tagKind(t) != 0)
            return nullptr;  // no element, or an empty one
        const char* childEnd = scanTag(textStart, next, t, true);
        if (!childEnd || tagKind(t) == 1)
            return nullptr;  // the element closes without a child
        return readFirst(textStart, childEnd - t.size(), tag, contentStart, contentLength);
    }
    return readFirst(textStart, position, tag, contentStart, contentLength);
}

bool rewriteStringTable(const std::string& sourcePath, const std::string& outputPath)
{
    Xml document(0);
    document.setStreamMode(true);
    if (!document.load(sourcePath))
        return false;
    const std::string folder = getTempFolder();
    if (folder.empty())
        return false;
    std::string intermediate = folder + "dataXXXXXX.out";
    const int fd = ::mkstemps(intermediate.data(), 4);
    if (fd < 0)
        return false;
    FILE* out = ::fdopen(fd, "w");
    if (!out) {
        ::close(fd);
        ::unlink(intermediate.c_str());
        return false;
    }
    auto writeLine = [out](const std::string& line, bool indent) {
        if (indent)
            std::fputc('\t', out);
        std::fputs(line.c_str(), out);
        std::fputc('\n', out);
    };
    const char* start = document.getText();
    std::string tag;
    for (const char* p = start; (p = scanTag(start, p, tag, true));)
        if (!containsNoCase(tag, "string") && !containsNoCase(tag, "content"))
            writeLine(tag, false);
    std::fputc('\n', out);
    for (int code = 1; code <= 254; ++code) {
        for (const char* p = start; p && (p = scanTag(start, p, tag, true));) {
            std::string id;
            if (!strGetValueAfter(tag.c_str(), "string id=\"", &id, '"', false, false) || id.empty() ||
                static_cast<unsigned char>(id[0]) != code)
                continue;
            writeLine(tag, false);
            while ((p = scanTag(start, p, tag, true))) {
                writeLine(tag, containsNoCase(tag, "content"));
                if (containsNoCase(tag, "/string"))
                    break;
            }
            std::fputc('\n', out);
        }
    }
    bool ok = std::fflush(out) == 0 && !std::ferror(out);
    ok = std::fclose(out) == 0 && ok;
    ok = ok && replaceFileWithCopy(intermediate, outputPath);
    ::unlink(intermediate.c_str());
    return ok;
}

} // namespace vq

#include "framework/StringTranslator.h"

#include "core/util/textConversion.h"
#include "framework/util/textFields.h"
#include "framework/util/urlText.h"

#include <string_view>

namespace vq {

namespace {

constexpr size_t LANGUAGE_MAX = 1023;
constexpr size_t RESULT_MAX = 32767;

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

} // namespace

StringTranslator::StringTranslator(const std::string& source, uint32_t translatorMask)
    : BasicObject(nullptr, 0, nullptr, 0, "", false), lock(std::make_unique<Lock>()), mask(translatorMask)
{
    Load(source);
}

StringTranslator::~StringTranslator()
{
    Clear();
    lock.reset();
}

bool StringTranslator::Load(const std::string& source)
{
    LockHold hold(*lock);
    Clear();
    baseLanguage.clear();
    document = std::make_unique<Xml>(0);
    document->setStreamMode(true);
    if (!document->load(source))
        return false;
    GetLanguageOption(0, &baseLanguage, nullptr);
    const char* text = document->getText();
    std::string name, tag, id;
    int count = 0;
    for (const char* h = document->firstElement(nullptr, name, nullptr, count); h;
         h = document->nextElement(h, name, nullptr, count)) {
        scanTag(text, h, tag, true);
        if (strGetValueAfter(tag.c_str(), "string id=\"", &id, '"', false, false) && !id.empty()) {
            const char*& entry = groupIndex[static_cast<unsigned char>(id[0])];
            if (!entry)
                entry = h;
        }
    }
    return true;
}

void StringTranslator::Clear()
{
    LockHold hold(*lock);
    document.reset();
    for (const char*& entry : groupIndex)
        entry = nullptr;
}

void StringTranslator::SetLanguage(const std::string& language)
{
    LockHold hold(*lock);
    currentLanguage = cut(language, LANGUAGE_MAX);
}

void StringTranslator::SetMask(uint32_t value)
{
    LockHold hold(*lock);
    mask = value;
}

const char* StringTranslator::Translate(const char* identifier, bool exact)
{
    if (!identifier)
        return nullptr;
    LockHold hold(*lock);
    if (equalsNoCase(baseLanguage, currentLanguage))
        return identifier;
    if (document) {
        const unsigned char first = static_cast<unsigned char>(identifier[0]);
        std::string name, childName;
        int count = 0, childCount = 0;
        for (const char* h = document->firstElement(groupIndex[first], name, nullptr, count); h;
             h = document->nextElement(h, name, nullptr, count)) {
            if (!equalsNoCase(name, "string"))
                continue;
            const char* found = document->slotValue("id", count);
            const std::string id = found ? found : "";
            if (equalsNoCase(id, identifier) || (!exact && containsNoCase(id, identifier))) {
                for (const char* c = document->firstChild(h, childName, nullptr, childCount); c;
                     c = document->nextElement(c, childName, nullptr, childCount)) {
                    if (!equalsNoCase(childName, "content"))
                        continue;
                    const char* value = document->slotValue("value", childCount);
                    result = cut(value ? value : "", RESULT_MAX);
                    const char* language = document->slotValue("lang", childCount);
                    if (language && equalsNoCase(language, currentLanguage))
                        return result.c_str();
                }
                return identifier;
            }
            if (static_cast<unsigned char>(id.empty() ? 0 : id[0]) != first)
                break;  // past the identifier's group
        }
    }
    result = cut(identifier, RESULT_MAX);
    return result.c_str();
}

int StringTranslator::GetLanguageOption(int entry, std::string* identifier, std::string* font)
{
    LockHold hold(*lock);
    if (identifier)
        identifier->clear();
    if (font)
        font->clear();
    if (!document)
        return -1;
    std::string name, childName;
    int count = 0, childCount = 0;
    for (const char* h = document->firstElement(nullptr, name, nullptr, count); h;
         h = document->nextElement(h, name, nullptr, count)) {
        if (!equalsNoCase(name, "language"))
            continue;
        if (const char* setMask = document->slotValue("mask", count);
            setMask && (static_cast<uint32_t>(strToInt(setMask)) & mask) == 0)
            continue;
        int entries = 0;
        for (const char* c = document->firstChild(h, childName, nullptr, childCount); c;
             c = document->nextElement(c, childName, nullptr, childCount)) {
            if (!equalsNoCase(childName, "base") && !equalsNoCase(childName, "option"))
                continue;
            if (entries++ != entry)
                continue;
            const char* id = document->slotValue("id", childCount);
            const char* face = document->slotValue("font", childCount);
            if (identifier)
                *identifier = id ? id : "";
            if (font)
                *font = face ? face : "";
        }
        return entries;
    }
    return -1;
}

} // namespace vq

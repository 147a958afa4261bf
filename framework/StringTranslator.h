#pragma once
// Translates text identifiers into the texts of a chosen language from an XML string table, and
// lists the languages that a product mask allows.
//
// The table is a sequence of top-level elements (read in stream mode):
//   <language mask="3"> <base id="en" font="..."/> <option id="de" font="..."/> </language>
//   <string id="OK"> <content lang="de" value="In Ordnung"/> ... </string>
// A language set applies when it has no mask or its mask shares a bit with the translator's
// mask; entry 0 of the first applicable set is the base language, whose texts are the
// identifiers themselves. The string elements are expected grouped by the first character of
// their identifier (as rewriteStringTable orders them): a lookup scans that group only.
#include "framework/BasicObject.h"
#include "framework/Lock.h"
#include "framework/Xml.h"

#include <cstdint>
#include <memory>
#include <string>

namespace vq {

class StringTranslator : public BasicObject {
public:
    // source: a path or an address that Xml::load accepts.
    StringTranslator(const std::string& source, uint32_t mask);
    ~StringTranslator() override;

    // Loads the table and indexes the first string of every group; true when it was loaded.
    bool Load(const std::string& source);
    // Drops the table.
    void Clear();
    void SetLanguage(const std::string& language);
    // Takes effect for GetLanguageOption and the next Load.
    void SetMask(uint32_t value);
    // The text of the identifier in the current language; the identifier itself when the current
    // language is the base language, when its string has no content in that language, or when the
    // table lacks it. Without exact an identifier also matches a string id that contains it. The
    // result stays valid until the next call; callers on several threads copy it first.
    const char* Translate(const char* identifier, bool exact);
    // The identifier and font of entry n of the applicable language set (outputs may be null);
    // returns the number of entries of that set, -1 when none applies or there is no table.
    int GetLanguageOption(int entry, std::string* identifier, std::string* font);
    const std::string& GetBaseLanguage() const { return baseLanguage; }

private:
    std::unique_ptr<Lock> lock;
    const char* groupIndex[256] = {};
    uint32_t mask = 0;
    std::unique_ptr<Xml> document;
    std::string currentLanguage;
    std::string result;
    std::string baseLanguage;
};

} // namespace vq

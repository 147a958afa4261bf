#pragma once
// The text analysis behind the script editor, free of any widget: one scan of a Lua text that
// finds comments, quoted strings, known words and declared functions; the indentation that the
// next Return inserts; the word before the cursor that completion looks at; and the matching of
// brackets and blocks around the cursor.
//
// Texts are UTF-16 code units and every position is an index into them: the positions of the
// editor's document.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace vq {

// Colour kinds: 1 comment, 2 double-quoted text, 3 single-quoted text; 4, 5 and 6 come from the
// word table (the engine's words, element names, declared functions).
struct scriptMarker {
    int start = 0;
    int length = 0;
    int kind = 0;
    bool operator==(const scriptMarker&) const = default;
};

// "function name(arguments)": closed tells whether a ")" followed the "(".
struct scriptDeclaration {
    std::string name;        // UTF-8, blanks around it removed
    std::string arguments;   // UTF-8, every "*" and every blank or line break removed
    bool closed = false;
};

struct scriptScanResult {
    std::vector<scriptMarker> markers;
    std::vector<scriptDeclaration> declarations;
    bool cursorInside = false;   // the cursor stands inside a comment or a quoted string
};

// Scans the whole text; words are looked up in the table (UTF-8 keys, kind values).
scriptScanResult scanScript(std::u16string_view text, int cursor, const std::map<std::string, int>& words);

// The number of tabs between the start of the cursor's line and the cursor, plus one when that
// stretch holds then, do or function; at most 11.
int scriptIndentLevel(std::u16string_view text, int cursor);

// Whether the completion list applies at the cursor, and the word before it (empty: none).
std::u16string scriptTypedWord(std::u16string_view text, int cursor);

// One token of a matching table: "*" a boundary (tab, line break, blank; a leading one also the
// start of the text, a trailing one of a close token also its end), "!" a line break.
struct matchToken {
    std::u16string pattern;
    bool skip = false;   // delimits a region that is passed over (a comment)
};
struct matchTable {
    std::vector<matchToken> open, close;
};
// A highlighted range [start, end).
struct matchRange {
    int start = 0;
    int end = 0;
    bool operator==(const matchRange&) const = default;
};

// The three tables of the editor: brackets, blocks, blocks with functions.
const matchTable& bracketTable();
const matchTable& blockTable();
const matchTable& functionBlockTable();

// Finds the partner of every open token at the cursor (forward) and every close token at the
// cursor (backward). Pair mode appends both tokens' ranges; whole-block mode one range over the
// block. lastInserted is the text the last edit inserted: a token typed just now is looked for
// before the cursor. True when anything was appended.
bool matchScriptPair(bool wholeBlock, std::vector<matchRange>& out, std::u16string_view text, int end, int cursor,
                     const matchTable& table, std::u16string_view lastInserted);

// UTF-16 to UTF-8 (unpaired surrogates become U+FFFD).
std::string utf16ToUtf8(std::u16string_view text);

} // namespace vq

/*
 * Searches, compares, splits and edits texts, mostly without regard to ASCII case. Tokenizing, key
 * lookup and line reading are passed on to shared helpers, and the functions here add conventions
 * on top, such as the "*blank*" field, lists separated by ';' and number lists separated by
 * blanks. Fields are numbered from 1, and a field read also returns the number of fields, which
 * the list functions use to size their loops. Apart from the file readers, the functions keep no
 * state between calls.
 */
#include "framework/util/textFields.h"

#include "core/util/textTokens.h"

#include <cstdlib>
#include <cstring>

namespace vq {

namespace {

// Changes only 'A' to 'Z', so UTF-8 bytes from 128 stay as they are and the copy has the same
// length as the text. strReplaceAll relies on that to use positions from the copy in the original.
std::string lowerCopy(const char* text)
{
    std::string s(text ? text : "");
    for (char& c : s)
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
    return s;
}

bool isAlnum(int c) { return isAsciiLetter(c) || isAsciiDigit(c); }

int compareBytes(const std::string& a, const std::string& b)
{
    const int r = a.compare(b); // char_traits<char> compares as unsigned bytes
    return r < 0 ? -1 : (r > 0 ? 1 : 0);
}

} // namespace

const char* strFindNoCase(const char* text, const char* find, bool wordStart)
{
    return findWordNoCase(text, find, wordStart);
}

int strCompareNoCase(const char* a, const char* b) { return compareBytes(lowerCopy(a), lowerCopy(b)); }

// Cuts both texts to n bytes before comparing, so "abcdef" equals "ABC" for an n of 3. A text
// shorter than n is compared whole: "ab" comes before "abc".
int strCompareNoCaseN(const char* a, const char* b, size_t n)
{
    std::string la = lowerCopy(a), lb = lowerCopy(b);
    if (la.size() > n)
        la.resize(n);
    if (lb.size() > n)
        lb.resize(n);
    return compareBytes(la, lb);
}

int strCharCount(const char* text, char c)
{
    int n = 0;
    for (const char* p = text ? text : ""; *p; ++p)
        n += *p == c;
    return n;
}

bool matchAnyPattern(const char* text, const char* patterns)
{
    if (!text || !patterns)
        return false;
    const size_t length = std::strlen(text);
    const char* p = patterns;
    while (*p) {
        const char* end = std::strchr(p, '|');
        const std::string pattern(p, end ? size_t(end - p) : std::strlen(p));
        // Moves on before the pattern is tested, so that skipping an empty one does not stall the
        // loop.
        p = end ? end + 1 : p + pattern.size();
        // An empty alternative, as in "a||b", matches nothing.
        if (pattern.empty())
            continue;
        if (findWordNoCase(text, pattern.c_str(), false))
            return true;
        const int marks = strCharCount(pattern.c_str(), '?');
        if (marks > 0 && size_t(marks) == length)
            return true;
    }
    return false;
}

int strGetField(const char* text, std::string& out, int n, char separator, char quote)
{
    const int count = getToken(text, out, n, separator, quote);
    // A field can be marked as deliberately empty by writing "*blank*" in any case. It is still
    // included in the returned count.
    if (strCompareNoCase(out.c_str(), "*blank*") == 0)
        out.clear();
    return count;
}

const char* strGetValueAfter(const char* text, const char* name, std::string* out, char stop, bool skipBlanks,
                             bool wordStart)
{
    return findValueAfterKey(text, name, out, stop, skipBlanks, wordStart);
}

// Tries name="value" first and name='value' only when that is not found, so the double-quoted form
// wins even if it stands later in the text.
const char* strGetQuotedAttr(const char* text, const char* name, std::string& out)
{
    const std::string n = name ? name : "";
    if (const char* p = strGetValueAfter(text, (n + "=\"").c_str(), &out, '"', true, false))
        return p;
    return strGetValueAfter(text, (n + "='").c_str(), &out, '\'', true, false);
}

// Takes what stands between the first '<' and the next '>', without leading blanks: "x < abc>"
// gives "abc". A text without '<' is taken whole, and a missing '>' means up to the end.
void strGetAngleContent(const char* text, std::string& out)
{
    const char* t = text ? text : "";
    const char* open = std::strchr(t, '<');
    if (!open) {
        strCopySafe(out, t);
        return;
    }
    const char* p = open + 1;
    while (*p == ' ')
        ++p;
    const char* end = std::strchr(p, '>');
    // Built apart from out, because text may point into out itself.
    std::string value(p, end ? size_t(end - p) : std::strlen(p));
    out = std::move(value);
}

// A field goes when the search finds name in it; the fields are not tested for equality. The list
// stays untouched when name does not occur at all. Otherwise it is rebuilt from the fields kept,
// and a leading ';' is taken off first and put back afterwards.
bool strRemoveListItem(std::string& list, const char* name)
{
    if (!findWordNoCase(list.c_str(), name, false))
        return false;
    std::string field;
    const int count = strGetField(list.c_str(), field, 1, ';', 0);
    const bool leading = !list.empty() && list.front() == ';';
    const std::string body = leading ? list.substr(1) : list;
    std::string kept;
    for (int i = 1; i <= count; ++i) {
        strGetField(body.c_str(), field, i, ';', 0);
        if (findWordNoCase(field.c_str(), name, false))
            continue;
        if (!kept.empty())
            kept += ';';
        kept += field;
    }
    list = leading ? ";" + kept : kept;
    // A rest of fewer than two characters, such as a lone ';', counts as an empty list.
    if (list.size() < 2)
        list.clear();
    return true;
}

int parseIntList(const char* text, std::vector<int>& out)
{
    std::string field;
    // This first read serves only to learn the number of fields. The loop then reads them one by
    // one, and a field that does not start with a number gives 0.
    const int count = strGetField(text, field, 1, ' ', 0);
    out.assign(size_t(count), 0);
    for (int i = 1; i <= count; ++i) {
        strGetField(text, field, i, ' ', 0);
        out[size_t(i) - 1] = int(std::strtol(field.c_str(), nullptr, 10));
    }
    return count;
}

int parseTextList(const char* text, std::vector<std::string>& out)
{
    std::string field;
    const int count = strGetField(text, field, 1, ',', 0);
    out.assign(size_t(count), std::string());
    for (int i = 1; i <= count; ++i)
        strGetField(text, out[size_t(i) - 1], i, ',', 0);
    return count;
}

uint32_t bitsFromText(const char* text)
{
    std::vector<int> values;
    parseIntList(text, values);
    uint32_t mask = 0;
    // Masking with 31 keeps the shift defined, so 33 sets bit 1. The text "0 3 5" gives 1 + 8 + 32
    // = 41.
    for (int v : values)
        mask |= 1u << (unsigned(v) & 31u);
    return mask;
}

// The reverse of bitsFromText: a mask of 41 gives "0 3 5" with a bitCount of 8, but "0 3" with a
// bitCount of 4. Counts above 32 are cut to the width of the mask.
void bitmaskToText(uint32_t mask, int /*unused*/, int bitCount, std::string& out)
{
    out.clear();
    for (int i = 0; i < bitCount && i < 32; ++i) {
        if (!(mask & (1u << i)))
            continue;
        if (!out.empty())
            out += ' ';
        out += std::to_string(i);
    }
}

void intListToText(const int* values, int count, std::string& out)
{
    out.clear();
    for (int i = 0; values && i < count; ++i) {
        if (i > 0)
            out += ' ';
        out += std::to_string(values[i]);
    }
}

bool strReplaceFirst(std::string& text, const char* find, const char* replacement)
{
    const char* at = findWordNoCase(text.c_str(), find, false);
    if (!at)
        return false;
    // The offset is worked out before the text changes, since at points into its buffer. The match
    // ignores case but has the length of find, so that many bytes are replaced.
    text.replace(size_t(at - text.c_str()), std::strlen(find), replacement ? replacement : "");
    return true;
}

void strReplaceAll(std::string& text, const char* find, const char* replacement)
{
    // An empty find would match at the same position forever in the loop below.
    if (!find || !*find)
        return;
    const std::string lowerText = lowerCopy(text.c_str());
    const std::string lowerFind = lowerCopy(find);
    const std::string repl = replacement ? replacement : "";
    std::string result;
    size_t from = 0;
    // Matches are looked up in the lower-case copy, while the parts between them come from the
    // original and keep their case. The search resumes after each match and does not look into
    // replacements: "aaa" with "aa" replaced by "a" gives "aa".
    for (size_t at; (at = lowerText.find(lowerFind, from)) != std::string::npos; from = at + lowerFind.size()) {
        result.append(text, from, at - from);
        result += repl;
    }
    result.append(text, from, std::string::npos);
    text = std::move(result);
}

void strReplaceChar(std::string& text, char c, char replacement, bool bracketsOnly)
{
    bool inside = false;
    for (char& ch : text) {
        if (ch == '[')
            inside = true;
        else if (ch == ']')
            inside = false;
        // The flag is updated first, so '[' itself counts as inside and ']' as outside. With
        // bracketsOnly, turning ',' into ';' changes "a,b[c,d]" to "a,b[c;d]".
        if (ch == c && (!bracketsOnly || inside))
            ch = replacement;
    }
}

// Covers exactly length bytes and does not stop at a zero byte, so it also works on binary data.
void bufReplaceChar(char* buffer, size_t length, char c, char replacement)
{
    for (size_t i = 0; buffer && i < length; ++i)
        if (buffer[i] == c)
            buffer[i] = replacement;
}

int strRemoveChar(std::string& text, char c)
{
    std::erase(text, c);
    return 0;
}

size_t bufRemoveChar(char* buffer, size_t length, char c)
{
    if (!buffer)
        return 0;
    size_t kept = 0;
    for (size_t i = 0; i < length; ++i)
        if (buffer[i] != c)
            buffer[kept++] = buffer[i];
    // With nothing removed this writes to buffer[length], so the buffer must have room for length
    // + 1 bytes.
    buffer[kept] = 0;
    return kept;
}

void strTrimRight(std::string& text, char c)
{
    while (!text.empty() && text.back() == c)
        text.pop_back();
}

void strKeepAlnum(const char* text, std::string& out)
{
    std::string kept;
    for (const char* p = text ? text : ""; *p; ++p)
        if (isAlnum(static_cast<unsigned char>(*p)))
            kept += *p;
    out = std::move(kept);
}

void collapseRepeats(const char* text, std::string& out)
{
    std::string result;
    for (const char* p = text ? text : ""; *p; ++p)
        if (p == text || *p != p[-1])
            result += *p;
    out = std::move(result);
}

void strRepeatChar(std::string& out, char c, int count) { out.assign(count > 0 ? size_t(count) : 0, c); }

void strCopySafe(std::string& out, const char* text)
{
    // The copy is made before out changes, so text may point into out.
    std::string copy(text ? text : "");
    out = std::move(copy);
}

const char* getNextLine(const char* pos, std::string& out, bool keepQuotedBreaks, bool apostropheIsNoQuote,
                        bool skipAllBreaks)
{
    return nextTextLine(pos, out, keepQuotedBreaks, apostropheIsNoQuote, skipAllBreaks);
}

bool readLineSized(FILE* file, std::string& out, int size, bool joinQuoted, bool doubleQuotesOnly)
{
    return readFileLineSized(file, out, size, joinQuoted, doubleQuotesOnly);
}

bool readLine(FILE* file, std::string& out, bool joinQuoted, bool doubleQuotesOnly, bool unused)
{
    return readFileLine(file, out, joinQuoted, doubleQuotesOnly, unused);
}

bool readWord(FILE* file, std::string& out)
{
    out.clear();
    if (!file)
        return false;
    // An int, so that EOF stays distinct from the byte 0xFF.
    int c;
    while ((c = std::fgetc(file)) == ' ' || c == '\r' || c == '\n') {
    }
    if (c == EOF)
        return false;
    // The character that ends the word is consumed as well. Tabs do not separate words, and a last
    // word ended by the end of the file still counts as read.
    for (; c != EOF && c != ' ' && c != '\r' && c != '\n'; c = std::fgetc(file))
        out += char(c);
    return true;
}

bool charIsLetter(int c) { return isAsciiLetter(c); }
bool charIsDigit(int c) { return isAsciiDigit(c); }

bool hasAlphanumeric(const char* text)
{
    for (const char* p = text ? text : ""; *p; ++p)
        if (isAlnum(static_cast<unsigned char>(*p)))
            return true;
    return false;
}

// True for a null or empty text too, so a caller that needs a number must check for that
// separately.
bool isAllDigits(const char* text)
{
    for (const char* p = text ? text : ""; *p; ++p)
        if (!isAsciiDigit(static_cast<unsigned char>(*p)))
            return false;
    return true;
}

// Rejects punctuation and the letters after F by their ASCII ranges and lets other bytes pass. "A0
// FF" is therefore accepted with its blank, and so is an empty text.
bool isHexText(const char* text)
{
    for (const char* p = text ? text : ""; *p; ++p) {
        const int c = static_cast<unsigned char>(*p);
        if ((c >= 33 && c <= 47) || (c >= 58 && c <= 64) || (c >= 71 && c <= 96) || (c >= 103 && c <= 122))
            return false;
    }
    return true;
}

bool hasQueryChars(const char* text) { return text && std::strpbrk(text, "?&=") != nullptr; }

void strCopy(std::string& out, const char* text) { strCopySafe(out, text); }

size_t strLength(const char* text) { return text ? std::strlen(text) : 0; }

// Counts UTF-16 code units, so a character written as a surrogate pair counts as 2. Null gives 0.
size_t wideLength(const char16_t* text)
{
    size_t n = 0;
    while (text && text[n])
        ++n;
    return n;
}

} // namespace vq

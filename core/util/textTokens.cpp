#include "core/util/textConversion.h"
#include "core/util/textTokens.h"

#include <cstring>

namespace vq {

namespace {

bool isAlnum(char c) { return isAsciiLetter(static_cast<unsigned char>(c)) || isAsciiDigit(static_cast<unsigned char>(c)); }

std::string lowerCopy(const char* text)
{
    std::string s(text);
    for (char& c : s)
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
    return s;
}


struct Piece {
    bool field;
    std::string literal;
};

} // namespace

bool matchPattern(const std::string& text, const std::string& pattern, std::vector<std::string>& fields)
{
    std::vector<Piece> pieces;
    for (char c : pattern) {
        if (c == '#')
            pieces.push_back({true, {}});
        else if (pieces.empty() || pieces.back().field)
            pieces.push_back({false, std::string(1, c)});
        else
            pieces.back().literal += c;
    }

    size_t pos = 0;
    for (size_t i = 0; i < pieces.size(); ++i) {
        const Piece& p = pieces[i];
        if (!p.field) {
            const size_t n = p.literal.size();
            while (text.size() - pos >= n && text.compare(pos, n, p.literal) == 0)
                pos += n;
            continue;
        }
        size_t end = text.size();
        if (i + 1 < pieces.size()) {
            const Piece& next = pieces[i + 1];
            end = text.find(next.field ? std::string("#") : next.literal, pos);
            if (end == std::string::npos)
                return false;
        }
        fields.push_back(text.substr(pos, end - pos));
        pos = end;
    }
    return true;
}

int getToken(const char* text, std::string& out, int number, char separator, char quote)
{
    out.clear();
    const int wanted = number - 1;
    int count = 0;
    bool collecting = wanted == 0;
    bool inQuotes = false;
    for (const char* p = text ? text : ""; *p; ++p) {
        const char c = *p;
        if (quote != 0 && c == quote) {
            inQuotes = !inQuotes;
            continue;
        }
        if (c == separator && !inQuotes) {
            if (p != text && p[-1] == separator)
                continue;
            if (!(collecting && out.empty()))
                ++count;
            collecting = count == wanted;
            continue;
        }
        if (collecting)
            out += c;
    }
    return count + 1;
}

const char* nextTextLine(const char* pos, std::string& out, bool keepQuotedBreaks, bool apostropheIsNoQuote,
                         bool skipAllBreaks)
{
    out.clear();
    if (!pos)
        return nullptr;
    bool inQuotes = false;
    for (const char* p = pos;; ++p) {
        const char c = *p;
        if (c == 0)
            return nullptr;
        if ((c == '\r' || c == '\n') && !(inQuotes && keepQuotedBreaks)) {
            if (skipAllBreaks) {
                while (*p == '\r' || *p == '\n')
                    ++p;
            } else {
                ++p;
                if ((*p == '\r' || *p == '\n') && *p != c)
                    ++p;
            }
            return p;
        }
        out += c;
        if (c == '"' || (c == '\'' && !apostropheIsNoQuote))
            inQuotes = !inQuotes;
    }
}

bool readFileLineSized(FILE* file, std::string& line, int size, bool joinQuoted, bool doubleQuotesOnly)
{
    line.clear();
    if (!file)
        return false;
    if (!joinQuoted) {
        if (size < 2)
            return false;
        std::vector<char> buf(size_t(size), '\0');
        if (!std::fgets(buf.data(), size, file))
            return false;
        buf[size_t(size) - 1] = 0;
        line.assign(buf.data(), std::strcspn(buf.data(), "\r\n"));
        return true;
    }
    bool inQuotes = false;
    for (int c; (c = std::fgetc(file)) != EOF;) {
        if (c == '"' || (c == '\'' && !doubleQuotesOnly))
            inQuotes = !inQuotes;
        if (c == '\r' || c == '\n') {
            if (!inQuotes)
                break;
            c = ' ';
        }
        line += char(c);
    }
    return true;
}

bool readFileLine(FILE* file, std::string& line, bool joinQuoted, bool doubleQuotesOnly, bool /*unused*/)
{
    return readFileLineSized(file, line, 1024, joinQuoted, doubleQuotesOnly);
}

bool splitList(const std::string& text, std::vector<std::string>& items)
{
    std::string item;
    const int n = getToken(text.c_str(), item, 1, ',', 0);
    for (int i = 1; i <= n; ++i) {
        getToken(text.c_str(), item, i, ',', 0);
        if (item.empty())
            break;
        if (item.front() == ' ')
            item.erase(0, 1);
        if (!item.empty() && item.back() == ' ')
            item.pop_back();
        items.push_back(item);
    }
    return true;
}

bool joinList(const std::vector<std::string>& items, std::string& out)
{
    out.clear();
    for (const std::string& item : items) {
        if (!out.empty())
            out += ", ";
        out += item;
    }
    return true;
}

std::string lookupListingValue(const std::string& listing, const std::string& name)
{
    std::string key = name;
    bool indexed = false;
    if (name.find('[') != std::string::npos) {
        std::vector<std::string> f;
        bool ok = matchPattern(name, "#_[#/#]", f);
        if (!ok) {
            f.clear();
            ok = matchPattern(name, "# [#/#]", f);
        }
        if (ok) {
            key = f[1] + " " + f[2] + " " + f[0];
            indexed = true;
        }
    }

    const size_t at = listing.find(key);
    if (at == std::string::npos)
        return {};
    const size_t eol = listing.find_first_of("\r\n", at);
    const std::string line = listing.substr(at, eol == std::string::npos ? std::string::npos : eol - at);

    std::vector<std::string> f;
    std::string value;
    if (indexed) {
        if (matchPattern(line, "# # # #", f))
            value = f[3];
    } else if (matchPattern(line, "# #", f)) {
        value = f[1];
    }
    // A text in double quotes has its '"' and '\\' escaped by a backslash: those come back as
    // they were set. Any other double quote (the quotes of the items of a list) is removed.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        std::string inner;
        for (size_t i = 1; i + 1 < value.size(); ++i) {
            if (value[i] == '\\' && i + 2 < value.size() && (value[i + 1] == '"' || value[i + 1] == '\\'))
                inner += value[++i];
            else if (value[i] != '"')
                inner += value[i];
        }
        return inner;
    }
    removeChar(value, '"');
    return value;
}

std::string unquoteListedValue(const std::string& value)
{
    if (value.size() < 2 || value.front() != '"' || value.back() != '"')
        return value;
    std::string out;
    for (size_t i = 1; i + 1 < value.size(); ++i) {
        if (value[i] == '\\' && i + 2 < value.size() && (value[i + 1] == '"' || value[i + 1] == '\\'))
            ++i;
        out += value[i];
    }
    return out;
}

std::string listingAsCommands(const std::string& listing, const std::string& listedId)
{
    const std::string id = commandWord(listedId);
    const std::string middle = " " + listedId + " ";
    std::string out;
    size_t at = 0;
    while (at < listing.size()) {
        size_t end = listing.find('\n', at);
        if (end == std::string::npos)
            end = listing.size();
        const std::string line = listing.substr(at, end - at);
        if (at > 0)
            out += "\n";
        at = end + 1;
        const size_t first = line.find(' ');
        if (first == std::string::npos || first == 0 || line.compare(first, middle.size(), middle) != 0) {
            out += line;
            continue;
        }
        const std::string rest = line.substr(first + middle.size());
        const size_t blank = rest.find(' ');
        const std::string key = rest.substr(0, blank);
        const std::string value = blank == std::string::npos ? std::string() : rest.substr(blank + 1);
        std::string command = line.substr(0, first) + " " + id + " " + commandWord(key);
        if (key == "codec") {
            const size_t a = value.find(' ');
            const size_t b = a == std::string::npos ? a : value.find(' ', a + 1);
            if (b == std::string::npos) {
                out += line;
                continue;
            }
            command += " " + commandWord(value.substr(0, a)) + " " + commandWord(value.substr(a + 1, b - a - 1)) + " " +
                       commandWord(unquoteListedValue(value.substr(b + 1)));
        } else {
            command += " " + commandWord(unquoteListedValue(value));
        }
        out += command;
    }
    return out;
}

bool splitCommandLine(int& count, std::vector<std::string>& args)
{
    if (count != 1)
        return false;
    const std::string text = args.empty() ? std::string() : args[0];
    std::string token;
    const int n = getToken(text.c_str(), token, 1, ' ', 0);
    if (args.size() < size_t(n))
        args.resize(size_t(n));
    for (int i = 1; i <= n; ++i)
        getToken(text.c_str(), args[size_t(i) - 1], i, ' ', 0);
    count = n;
    return true;
}

const char* findWordNoCase(const char* text, const char* word, bool wordStart)
{
    if (!text || !word)
        return nullptr;
    const std::string t = lowerCopy(text);
    const std::string w = lowerCopy(word);
    for (size_t from = 0;;) {
        const size_t at = t.find(w, from);
        if (at == std::string::npos)
            return nullptr;
        if (!wordStart || at == 0 || !isAlnum(t[at]) || !isAlnum(t[at - 1]))
            return text + at;
        from = at + 1;
    }
}

const char* findValueAfterKey(const char* text, const char* key, std::string* out, char stop, bool skipBlanks,
                              bool wordStart)
{
    const char* at = findWordNoCase(text, key, wordStart);
    if (!at)
        return nullptr;
    const char* p = at + std::strlen(key);
    if (skipBlanks)
        while (*p == ' ')
            ++p;
    const char* end = p;
    while (*end && *end != stop)
        ++end;
    if (out)
        out->assign(p, size_t(end - p));
    return end;
}

} // namespace vq

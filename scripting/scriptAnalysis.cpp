#include "scripting/scriptAnalysis.h"

#include <algorithm>

namespace vq {

namespace {

bool isLineBreak(char16_t c) {
    return c == u'\r' || c == u'\n';
}

bool isBlankOrBreak(char16_t c) {
    return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n';
}

bool textAt(std::u16string_view text, int p, std::u16string_view what) {
    return p >= 0 && size_t(p) + what.size() <= text.size() && text.substr(size_t(p), what.size()) == what;
}

// Characters at which no word starts.
bool isNoWordStart(char16_t c) {
    switch (c) {
    case u'.': case u';': case u',': case u'\t': case u' ': case u'\r': case u')': case u'(': case u'\n':
    case u'"': case u'\'':
        return true;
    default:
        return false;
    }
}

// Characters that end a word.
bool isWordEnd(char16_t c) {
    switch (c) {
    case u'.': case u';': case u',': case u' ': case u'\t': case u'\r': case u'\n': case u'"': case u'\\':
    case u'\'': case u')': case u'(':
        return true;
    default:
        return false;
    }
}

// Characters that end the word before the cursor.
bool isCompletionDelimiter(char16_t c) {
    switch (c) {
    case u'\t': case u'\n': case u'\r': case u' ': case 0: case u'.': case u'(': case u'[': case u'{': case u')':
    case u']': case u'}':
        return true;
    default:
        return false;
    }
}

void appendUtf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
        out += char(cp);
    } else if (cp < 0x800) {
        out += char(0xC0 | (cp >> 6));
        out += char(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += char(0xE0 | (cp >> 12));
        out += char(0x80 | ((cp >> 6) & 0x3F));
        out += char(0x80 | (cp & 0x3F));
    } else {
        out += char(0xF0 | (cp >> 18));
        out += char(0x80 | ((cp >> 12) & 0x3F));
        out += char(0x80 | ((cp >> 6) & 0x3F));
        out += char(0x80 | (cp & 0x3F));
    }
}

// The next position at or after from that holds c (-1: none to the end). The cache remembers the
// last answer, so that rising starting points cost one pass over the text in all.
int nextOf(std::u16string_view text, char16_t c, int from, int& cache) {
    if (cache == -1) return -1;
    if (cache >= from) return cache;
    const size_t at = text.find(c, size_t(from));
    cache = at == std::u16string_view::npos ? -1 : int(at);
    return cache;
}

std::u16string_view trimmed(std::u16string_view s) {
    while (!s.empty() && isBlankOrBreak(s.front())) s.remove_prefix(1);
    while (!s.empty() && isBlankOrBreak(s.back())) s.remove_suffix(1);
    return s;
}

} // namespace

std::string utf16ToUtf8(std::u16string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        const char16_t c = text[i];
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
            appendUtf8(out, 0x10000 + ((uint32_t(c) - 0xD800) << 10) + (uint32_t(text[i + 1]) - 0xDC00));
            ++i;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            appendUtf8(out, 0xFFFD);
        } else {
            appendUtf8(out, c);
        }
    }
    return out;
}

scriptScanResult scanScript(std::u16string_view text, int cursor, const std::map<std::string, int>& words) {
    scriptScanResult result;
    const int end = int(text.size());
    enum { noComment, lineComment, blockComment } comment = noComment;
    bool doubleQuoted = false, singleQuoted = false;
    int start = 0;
    int openParen = -2, closeParen = -2;
    std::string word;
    auto mark = [&](int from, int length, int kind) { result.markers.push_back({from, length, kind}); };

    int p = 0;
    while (p < end) {
        if (p == cursor && (comment != noComment || doubleQuoted || singleQuoted)) result.cursorInside = true;
        if (comment != noComment) {
            if (comment == blockComment) {
                if (textAt(text, p, u"]]")) {
                    p += 2;
                    mark(start, p - start, 1);
                    comment = noComment;
                } else {
                    ++p;
                }
            } else {
                // The line break belongs to the comment.
                const bool lineEnd = isLineBreak(text[size_t(p)]);
                ++p;
                if (lineEnd) {
                    mark(start, p - start, 1);
                    comment = noComment;
                }
            }
            if (comment != noComment && p >= end) {
                // A cursor at the very end stands in the comment too.
                if (cursor == end) result.cursorInside = true;
                mark(start, p - start, 1);
                comment = noComment;
            }
            continue;
        }
        if (textAt(text, p, u"--")) {
            start = p;
            p += 2;
            if (textAt(text, p, u"[[")) {
                p += 2;
                comment = blockComment;
            } else {
                comment = lineComment;
            }
            continue;
        }
        const char16_t c = text[size_t(p)];
        if (c == u'\\') {
            p += 2;
            continue;
        }
        if (c == u'"' && !singleQuoted) {
            if (!doubleQuoted) {
                start = p;
            } else {
                mark(start, p - start + 1, 2);
            }
            doubleQuoted = !doubleQuoted;
        } else if (c == u'\'' && !doubleQuoted) {
            if (!singleQuoted) {
                start = p;
            } else {
                mark(start, p - start + 1, 3);
            }
            singleQuoted = !singleQuoted;
        }
        if (c == u'f' && textAt(text, p, u"function ")) {
            const int nameStart = p + 9;
            const int paren = nextOf(text, u'(', nameStart, openParen);
            if (paren >= 0) {
                const int close = nextOf(text, u')', paren + 1, closeParen);
                const std::u16string_view name = trimmed(text.substr(size_t(nameStart), size_t(paren - nameStart)));
                // "function (a)" and names running over blanks or lines declare nothing.
                if (!name.empty() && std::none_of(name.begin(), name.end(), isBlankOrBreak)) {
                    scriptDeclaration d;
                    d.name = utf16ToUtf8(name);
                    d.closed = close >= 0;
                    if (d.closed) {
                        std::u16string args;
                        for (char16_t a : text.substr(size_t(paren + 1), size_t(close - paren - 1)))
                            if (a != u'*' && !isBlankOrBreak(a)) args += a;
                        d.arguments = utf16ToUtf8(args);
                    }
                    result.declarations.push_back(std::move(d));
                }
            }
        }
        if (isLineBreak(c)) {
            if (doubleQuoted) mark(start, p - start + 1, 2);
            if (singleQuoted) mark(start, p - start + 1, 3);
            doubleQuoted = singleQuoted = false;
        }
        if (!isNoWordStart(c) && !doubleQuoted && !singleQuoted) {
            const int wordStart = p;
            bool ascii = true;
            while (p < end && !isWordEnd(text[size_t(p)]) && !textAt(text, p, u"--")) {
                ascii = ascii && text[size_t(p)] < 0x80;
                ++p;
            }
            // The table holds ASCII words only.
            if (ascii) {
                word.assign(size_t(p - wordStart), '\0');
                for (int i = wordStart; i < p; ++i) word[size_t(i - wordStart)] = char(text[size_t(i)]);
                const auto found = words.find(word);
                if (found != words.end()) mark(wordStart, p - wordStart, found->second);
            }
            continue;
        }
        ++p;
    }
    // "--" as the last two characters, and a cursor at the end of an open comment or string.
    if (comment != noComment && start < end) mark(start, end - start, 1);
    if (cursor == end && (comment != noComment || doubleQuoted || singleQuoted)) result.cursorInside = true;
    return result;
}

int scriptIndentLevel(std::u16string_view text, int cursor) {
    const int end = int(text.size());
    cursor = std::clamp(cursor, 0, end);
    int level = 0;
    for (int i = cursor - 1; i >= 1; --i) {
        const char16_t c = text[size_t(i)];
        if (c == u'\t') {
            if (++level > 10) break;
        } else if (isLineBreak(c)) {
            for (int s = i + 1; s <= cursor && s < end; ++s) {
                if (textAt(text, s, u"then") || textAt(text, s, u"do") || textAt(text, s, u"function")) {
                    ++level;
                    break;
                }
            }
            break;
        }
    }
    return level;
}

std::u16string scriptTypedWord(std::u16string_view text, int cursor) {
    const int end = int(text.size());
    if (cursor < 0 || cursor > end) return {};
    const bool applies = cursor == end || (cursor < end - 1 && isCompletionDelimiter(text[size_t(cursor)]));
    if (!applies) return {};
    int s = cursor;
    while (s > 0 && !isCompletionDelimiter(text[size_t(s - 1)])) --s;
    return std::u16string(text.substr(size_t(s), size_t(cursor - s)));
}

// ---- matching ----------------------------------------------------------------------------------------

const matchTable& bracketTable() {
    static const matchTable table{{{u"--[[", true}, {u"--", true}, {u"(", false}},
                                  {{u"]]", true}, {u"!", true}, {u")", false}}};
    return table;
}

const matchTable& blockTable() {
    static const matchTable table{
        {{u"[[", false}, {u"--[[", true}, {u"--", true}, {u"*do*", false}, {u"*then*", false}},
        {{u"]]", false}, {u"]]", true}, {u"!", true}, {u"*else*", false}, {u"*elseif*", false}, {u"*end*", false}}};
    return table;
}

const matchTable& functionBlockTable() {
    static const matchTable table = [] {
        matchTable t = blockTable();
        t.open.push_back({u"*function*", false});
        return t;
    }();
    return table;
}

namespace {

class matcher {
public:
    matcher(std::u16string_view text, int end) : text(text), end(end) {}

    static bool isBoundary(char16_t c) { return c == u'\t' || c == u'\n' || c == u'\r' || c == u' '; }

    // The pattern with its first character at q; a leading "*" may stand at -1 (the start of the
    // text), a close token's trailing "*" at the end.
    bool matchAt(const std::u16string& pattern, int q, bool close) const {
        const int n = int(pattern.size());
        if (n == 0) return false;
        // An open token ends before the last character of the text.
        if (!close && q + n - 1 >= end - 1) return false;
        for (int i = 0; i < n; ++i) {
            const int pos = q + i;
            const char16_t ch = pattern[size_t(i)];
            if (ch == u'*') {
                if (pos >= 0 && pos < end && isBoundary(text[size_t(pos)])) continue;
                if (i == 0 && pos == -1) continue;
                if (close && i == n - 1 && pos == end) continue;
                return false;
            }
            if (pos < 0 || pos >= end) return false;
            if (ch == u'!') {
                if (!isLineBreak(text[size_t(pos)])) return false;
                continue;
            }
            if (text[size_t(pos)] != ch) return false;
        }
        return true;
    }

    // Where the token lies when the character at s is one of its own (the first alignment that
    // fits); false when it is not there.
    bool tokenAt(const std::u16string& pattern, int s, bool close, int& q) const {
        for (int i = 0; i < int(pattern.size()); ++i) {
            if (pattern[size_t(i)] == u'*') continue;
            if (matchAt(pattern, s - i, close)) {
                q = s - i;
                return true;
            }
        }
        return false;
    }

    static int properStart(const std::u16string& pattern, int q) { return q + (pattern.front() == u'*' ? 1 : 0); }
    static int properEnd(const std::u16string& pattern, int q) {
        const int n = int(pattern.size());
        return q + n - (n > 1 && pattern.back() == u'*' ? 1 : 0);
    }

private:
    std::u16string_view text;
    int end;
};

} // namespace

bool matchScriptPair(bool wholeBlock, std::vector<matchRange>& out, std::u16string_view text, int end, int cursor,
                     const matchTable& table, std::u16string_view lastInserted) {
    if (cursor < 0) return false;
    end = std::clamp(end, 0, int(text.size()));
    const matcher m(text, end);
    const size_t before = out.size();
    auto startOf = [&](const matchToken& token) {
        return (cursor > 0 && lastInserted == std::u16string_view(token.pattern)) ? cursor - 1 : cursor;
    };

    for (size_t oi = 0; oi < table.open.size(); ++oi) {
        const matchToken& token = table.open[oi];
        if (token.skip) continue;
        int q = 0;
        if (!m.tokenAt(token.pattern, startOf(token), false, q)) continue;
        const int hs = matcher::properStart(token.pattern, q);
        const int he = matcher::properEnd(token.pattern, q);
        int depth = 1, region = -1;
        bool found = false;
        for (int p = he; p < end && !found;) {
            for (size_t ci = 0; ci < table.close.size(); ++ci) {
                const matchToken& close = table.close[ci];
                if (!m.matchAt(close.pattern, p, true)) continue;
                if (region >= 0 || close.skip) {
                    if (close.skip && int(ci) == region) region = -1;
                } else if (--depth == 0) {
                    const int ce = matcher::properEnd(close.pattern, p);
                    if (wholeBlock) {
                        out.push_back({hs, ce});
                    } else {
                        out.push_back({hs, he});
                        out.push_back({matcher::properStart(close.pattern, p), ce});
                    }
                    found = true;
                    break;
                }
            }
            if (found) break;
            bool advanced = false;
            for (size_t oj = 0; oj < table.open.size(); ++oj) {
                const matchToken& open = table.open[oj];
                if (!m.matchAt(open.pattern, p, false)) continue;
                if (region < 0) {
                    if (open.skip)
                        region = int(oj);
                    else
                        ++depth;
                }
                p += int(open.pattern.size());
                advanced = true;
                break;
            }
            if (!advanced) ++p;
        }
    }

    for (size_t ci = 0; ci < table.close.size(); ++ci) {
        const matchToken& token = table.close[ci];
        if (token.skip) continue;
        int q = 0;
        if (!m.tokenAt(token.pattern, startOf(token), true, q)) continue;
        const int hs = matcher::properStart(token.pattern, q);
        const int he = matcher::properEnd(token.pattern, q);
        int depth = 1, region = -1;
        bool found = false;
        for (int p = hs - 1; p >= 0 && !found;) {
            for (size_t oi = 0; oi < table.open.size(); ++oi) {
                const matchToken& open = table.open[oi];
                const int oq = p - int(open.pattern.size()) + 1;
                if (!m.matchAt(open.pattern, oq, false)) continue;
                if (region >= 0 || open.skip) {
                    if (oi < table.close.size() && table.close[oi].skip && int(oi) == region) region = -1;
                } else if (--depth == 0) {
                    const int os = matcher::properStart(open.pattern, oq);
                    if (wholeBlock) {
                        out.push_back({os, he});
                    } else {
                        out.push_back({hs, he});
                        out.push_back({os, matcher::properEnd(open.pattern, oq)});
                    }
                    found = true;
                    break;
                }
            }
            if (found) break;
            bool advanced = false;
            for (size_t cj = 0; cj < table.close.size(); ++cj) {
                const matchToken& close = table.close[cj];
                if (close.pattern == u"!") continue;
                const int cq = p - int(close.pattern.size()) + 1;
                if (!m.matchAt(close.pattern, cq, true)) continue;
                if (region < 0) {
                    if (close.skip)
                        region = int(cj);
                    else
                        ++depth;
                }
                p = cq - 1;
                advanced = true;
                break;
            }
            if (!advanced) --p;
        }
    }
    return out.size() > before;
}

} // namespace vq

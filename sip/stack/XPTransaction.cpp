#include "sip/stack/XPTransaction.h"

#include "framework/util/WOLQtime.h"
#include "sip/stack/XPEndPoint.h"
#include "sip/stack/XPMessage.h"
#include "sip/stack/xpText.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace vq {

namespace {

struct compactPair {
    const char* longName;
    const char* compactName;
};
constexpr compactPair compactNames[] = {
    {"Via", "v"},          {"From", "f"},         {"To", "t"},          {"Call-ID", "i"},
    {"Contact", "m"},      {"Content-Type", "c"}, {"Content-Length", "l"}, {"Event", "o"},
    {"Allow-Events", "u"}, {"Refer-To", "r"},     {"Referred-By", "b"}, {"Session-Expires", "x"},
    {"Supported", "k"},
};

// Blank-separated fields of a line (runs of blanks are one separator).
size_t splitFields(std::string_view line, std::string_view* fields, size_t capacity, size_t& total)
{
    size_t n = 0;
    total = 0;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && line[i] == ' ')
            ++i;
        if (i >= line.size())
            break;
        const size_t start = i;
        while (i < line.size() && line[i] != ' ')
            ++i;
        if (n < capacity)
            fields[n++] = line.substr(start, i - start);
        ++total;
    }
    return n;
}

std::string_view firstToken(std::string_view line)
{
    size_t i = 0;
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t'))
        ++i;
    size_t j = i;
    while (j < line.size() && line[j] != ' ' && line[j] != '\t')
        ++j;
    return line.substr(i, j - i);
}

// The token holds ':' before any '='.
// A header line: its name, then blanks or tabs, then the colon (RFC 3261 HCOLON allows white
// space before it), as in "Via: …", "Via : …" and "v:…".
bool namesAHeader(std::string_view line)
{
    size_t i = 0;
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t'))
        ++i;
    const size_t start = i;
    while (i < line.size() && line[i] != ':' && line[i] != ' ' && line[i] != '\t' && line[i] != '=')
        ++i;
    if (i == start)
        return false;
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t'))
        ++i;
    return i < line.size() && line[i] == ':';
}

bool colonBeforeEquals(std::string_view token)
{
    for (char c : token) {
        if (c == ':')
            return true;
        if (c == '=')
            return false;
    }
    return false;
}

// Next line of text from pos: the line without its break; pos moves past the break. False when
// no line break follows (the rest is then not a line).
bool nextLine(std::string_view text, size_t& pos, std::string_view& line)
{
    if (pos >= text.size())
        return false;
    size_t i = pos;
    while (i < text.size() && text[i] != '\r' && text[i] != '\n')
        ++i;
    if (i >= text.size())
        return false;
    line = text.substr(pos, i - pos);
    size_t after = i + 1;
    if (after < text.size() && (text[after] == '\r' || text[after] == '\n') && text[after] != text[i])
        ++after;
    pos = after;
    return true;
}

} // namespace

const char* xpCompactName(std::string_view longName)
{
    for (const auto& p : compactNames)
        if (xpEqualNoCase(longName, p.longName))
            return p.compactName;
    return nullptr;
}

bool xpCallIdKey(const XPTransaction* t, std::string& key)
{
    key.clear();
    const char* v = t ? t->GetHeaderOrCompact("Call-ID", "i", 1) : nullptr;
    if (!v)
        return false;
    key.assign(v);
    for (char& c : key)
        c = xpLower(c);
    return true;
}

bool xpNamesCallId(const char* name, const char* compact)
{
    return name && compact && xpEqualNoCase(name, "Call-ID") && xpEqualNoCase(compact, "i");
}

bool xpReadDecimal(std::string_view text, int32_t& value)
{
    size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t'))
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) {
        negative = text[i] == '-';
        ++i;
    }
    if (i >= text.size() || text[i] < '0' || text[i] > '9')
        return false;
    int64_t v = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
        v = v * 10 + (text[i] - '0');
        if (v > int64_t(INT32_MAX) + 1)
            return false;
        ++i;
    }
    if (negative)
        v = -v;
    if (v > INT32_MAX || v < INT32_MIN)
        return false;
    value = int32_t(v);
    return true;
}

bool xpReadLength(std::string_view text, int32_t& value)
{
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t'))
        ++i;
    if (i < text.size() && (text[i] == '-' || text[i] == '+'))
        ++i;
    if (i >= text.size())
        return false;
    for (; i < text.size(); ++i)
        if (text[i] < '0' || text[i] > '9')
            return false;
    return xpReadDecimal(text, value);
}

// ---- XPAttribute ---------------------------------------------------------------------------

XPAttribute::XPAttribute(XPLine* line, std::string_view text) : owner(line)
{
    const size_t eq = text.find('=');
    std::string_view n = text.substr(0, eq);
    name.reserve(n.size());
    for (char c : n)
        if (c != ' ')
            name.push_back(c);
    if (eq != std::string_view::npos) {
        std::string_view rest = text.substr(eq + 1);
        value.assign(rest.substr(0, rest.find('=')));
    }
}

const char* XPAttribute::FindValue(const std::vector<XPAttribute>& list, std::string_view n)
{
    for (const auto& a : list)
        if (xpEqualNoCase(a.name, n))
            return a.value.c_str();
    return nullptr;
}

// ---- XPLine --------------------------------------------------------------------------------

XPLine::XPLine(XPTransaction* transaction, std::string_view line) : owner(transaction)
{
    if (line.size() > XP_TEXT_MAX)
        line = line.substr(0, XP_TEXT_MAX);
    const std::string_view first = firstToken(line);
    if (first.find(':') != std::string_view::npos || namesAHeader(line)) {
        kind = XP_HEADER;
        const size_t colon = line.find(':');
        std::string_view n = line.substr(0, colon);
        while (!n.empty() && (n.back() == ' ' || n.back() == '\t'))
            n.remove_suffix(1);
        name.assign(n);
        std::string_view v = line.substr(colon + 1);
        size_t s = 0;
        while (s < v.size() && (v[s] == ' ' || v[s] == '\t'))
            ++s;
        v = v.substr(s);
        v = v.substr(0, v.find('\r'));
        value.assign(v);
        // Parameters: the parts after the first ';' with angle brackets removed.
        size_t pos = value.find(';');
        while (pos != std::string::npos) {
            while (pos < value.size() && value[pos] == ';')
                ++pos;
            if (pos >= value.size())
                break;
            const size_t end = value.find(';', pos);
            std::string_view item = std::string_view(value).substr(pos, end == std::string::npos ? end : end - pos);
            if (item.find_first_of("<>") != std::string_view::npos) {
                std::string clean;
                for (char c : item)
                    if (c != '<' && c != '>')
                        clean.push_back(c);
                params.emplace_back(this, clean);
            } else {
                params.emplace_back(this, item);
            }
            pos = end;
        }
        return;
    }
    std::string_view fields[3];
    size_t total = 0;
    const size_t got = splitFields(line, fields, 3, total);
    if (total <= 2 || got < 2) {
        text.assign(line);
        return;
    }
    if (first.find('/') == std::string_view::npos) {
        // Request line: method, URI up to the blank before the version, version.
        kind = XP_REQUEST;
        method.assign(fields[0]);
        size_t lastStart = line.size();
        while (lastStart > 0 && line[lastStart - 1] == ' ')
            --lastStart;
        const size_t lastEnd = lastStart;
        while (lastStart > 0 && line[lastStart - 1] != ' ')
            --lastStart;
        version.assign(line.substr(lastStart, lastEnd - lastStart));
        const size_t blank = line.find(' ', line.find_first_not_of(' '));
        std::string_view rest = line.substr(blank + 1);
        const size_t at = rest.find(version);
        std::string_view u = rest.substr(0, at == std::string_view::npos ? rest.size() : at);
        while (!u.empty() && u.back() == ' ')
            u.remove_suffix(1);
        uri.assign(u);
        return;
    }
    // Reply line: version, code, reason after the code's text.
    kind = XP_REPLY;
    version.assign(fields[0]);
    int32_t c = 0;
    code = xpReadDecimal(fields[1], c) ? c : 0;
    const size_t at = xpFindNoCase(line, fields[1]);
    if (at != std::string_view::npos && at + fields[1].size() + 1 <= line.size())
        reason.assign(line.substr(at + fields[1].size() + 1));
}

void XPLine::GetValueNoParams(std::string& out) const { out.assign(value, 0, value.find(';')); }

XPLine* XPLine::FindRequestLine(const char* m) const
{
    for (auto& l : owner->GetLines())
        if (l->kind == XP_REQUEST && (!m || xpEqualNoCase(l->method, m)))
            return l.get();
    return nullptr;
}

XPLine* XPLine::FindHeaderLine(std::string_view headerName, const XPLine* after) const
{
    bool passed = after == nullptr;
    for (auto& l : owner->GetLines()) {
        if (!passed) {
            passed = l.get() == after;
            continue;
        }
        if (l->kind == XP_HEADER && xpEqualNoCase(l->name, headerName))
            return l.get();
    }
    return nullptr;
}

XPLine* XPLine::FindReplyLine() const
{
    for (auto& l : owner->GetLines())
        if (l->kind == XP_REPLY)
            return l.get();
    return nullptr;
}

int XPLine::FindReplyCode() const
{
    const XPLine* l = FindReplyLine();
    return l ? l->code : -1;
}

// ---- XPContent -----------------------------------------------------------------------------

void XPContent::AddPart(std::string_view body, std::string_view type)
{
    if (body.empty() || parts.size() >= size_t(XP_MAX_PARTS))
        return;
    parts.push_back(part{std::string(body.substr(0, XP_BODY_MAX)), std::string(type.substr(0, XP_TEXT_MAX))});
}

const char* XPContent::GetBody(int i) const
{
    return i >= 0 && i < int(parts.size()) ? parts[size_t(i)].body.c_str() : nullptr;
}

const char* XPContent::GetType(int i) const
{
    return i >= 0 && i < int(parts.size()) ? parts[size_t(i)].type.c_str() : nullptr;
}

int XPContent::Split(std::string_view text, std::string_view type, const char* boundary)
{
    if (!boundary || !*boundary) {
        parts.clear();
        AddPart(text, type);
        return GetCount();
    }
    const std::string dashed = std::string("--") + boundary;
    size_t pos = 0;
    for (;;) {
        // Part headers (and a preamble or the delimiter line) up to an empty line.
        std::string partType;
        bool ended = false;
        std::string_view line;
        while (nextLine(text, pos, line)) {
            if (line.empty()) {
                ended = true;
                break;
            }
            if (line.size() > XP_TEXT_MAX)
                line = line.substr(0, XP_TEXT_MAX);
            size_t at = xpFindNoCase(line, "Content-Type:");
            size_t skip = 13;
            if (at == std::string_view::npos) {
                at = line.find("c:");
                skip = 2;
            }
            if (at != std::string_view::npos) {
                std::string_view v = line.substr(at + skip);
                while (!v.empty() && v.front() == ' ')
                    v.remove_prefix(1);
                partType.assign(v);
            }
        }
        if (!ended)
            break;
        const std::string_view rest = text.substr(pos);
        size_t delimiter = xpFindNoCase(rest, dashed);
        if (delimiter == std::string_view::npos)
            delimiter = xpFindNoCase(rest, boundary);
        if (delimiter == std::string_view::npos) {
            AddPart(rest, partType);
            break;
        }
        AddPart(rest.substr(0, delimiter), partType);
        pos += delimiter;
        if (parts.size() >= size_t(XP_MAX_PARTS))
            break;
    }
    return GetCount();
}

int XPContent::Write(std::string& body, std::string& type, std::string_view boundary) const
{
    body.clear();
    type.clear();
    if (parts.size() == 1) {
        body = parts[0].body;
        type = parts[0].type;
    } else if (parts.size() > 1) {
        for (const auto& p : parts) {
            body.append("--").append(boundary).append("\r\n");
            body.append("MIME-Version: 1.0\r\n");
            body.append("Content-Type: ").append(p.type).append("\r\n");
            body.append("Content-Transfer-Encoding: 8bit\r\n\r\n");
            body.append(p.body).append("\r\n");
        }
        body.append("--").append(boundary).append("--\r\n");
    }
    return GetCount();
}

// ---- XPTransaction -------------------------------------------------------------------------

XPTransaction::XPTransaction(XPEndPoint* ep, const char* addr, int p, bool out, const char* givenId, void* ctx)
    : BasicObject(nullptr, 0, nullptr, 0, "", false), endpoint(ep), content(this), outgoing(out),
      address(addr ? std::string(addr).substr(0, XP_TEXT_MAX) : std::string()), port(p), context(ctx)
{
    nextSending = ep ? ep->GetClock() : 0;
    if (givenId) {
        id.assign(givenId, std::min(std::strlen(givenId), XP_TEXT_MAX));
    } else {
        char buffer[64];
        std::snprintf(buffer, sizeof buffer, "%d", int(WOLQtime(nullptr)));
        id = buffer;
        id += address;
        std::snprintf(buffer, sizeof buffer, "%X", unsigned(port));
        id += buffer;
        if (id.size() > XP_TEXT_MAX)
            id.resize(XP_TEXT_MAX);
    }
}

XPTransaction::~XPTransaction() = default;

XPTransaction* XPTransaction::AddLine(std::string_view text)
{
    lines.push_back(std::make_unique<XPLine>(this, text));
    return this;
}

bool XPTransaction::Parse(std::string_view text)
{
    size_t pos = 0;
    std::string_view line;
    bool started = false;
    bool headersEnded = false;
    std::string folded;
    bool haveCurrent = false;
    auto store = [&]() {
        if (!haveCurrent)
            return;
        haveCurrent = false;
        // BuildMessage writes its own length line.
        const std::string_view tok = firstToken(folded);
        if (tok.find(':') != std::string_view::npos) {
            std::string_view n = std::string_view(folded).substr(0, folded.find(':'));
            while (!n.empty() && (n.back() == ' ' || n.back() == '\t'))
                n.remove_suffix(1);
            if (xpEqualNoCase(n, "Content-Length") || xpEqualNoCase(n, "l"))
                return;
        }
        AddLine(folded);
    };
    while (nextLine(text, pos, line)) {
        if (line.empty()) {
            if (!started)
                continue;
            headersEnded = true;
            break;
        }
        const std::string_view tok = firstToken(line);
        // Only a line that starts with a blank or a tab continues the header before it (RFC 3261
        // 7.3.1), appended as it stands.
        const bool continuation = line.front() == ' ' || line.front() == '\t';
        if (haveCurrent && continuation && !tok.empty() && namesAHeader(folded)) {
            if (folded.size() < XP_TEXT_MAX)
                folded.append(line.substr(0, XP_TEXT_MAX - folded.size()));
            continue;
        }
        // After the start line, a line without a header name is no part of the message: it is
        // left out and counted, never glued to a header's value or taken for a start line.
        if (started && (tok.empty() || !namesAHeader(line))) {
            ++droppedLines;
            continue;
        }
        started = true;
        store();
        folded.assign(line.substr(0, XP_TEXT_MAX));
        haveCurrent = true;
    }
    store();
    if (lines.empty())
        return false;
    const char* ct = GetHeader("Content-Type", 1);
    const XPLine* ctLine = GetHeaderLine("Content-Type", 1);
    if (!ct) {
        ct = GetHeader("c", 1);
        ctLine = GetHeaderLine("c", 1);
    }
    if (ct && headersEnded) {
        std::string type;
        ctLine->GetValueNoParams(type);
        std::string boundary;
        if (const char* b = ctLine->GetParam("boundary"))
            for (const char* c = b; *c; ++c)
                if (*c != '"')
                    boundary.push_back(*c);
        if (!type.empty())
            content.Split(text.substr(pos), type, boundary.empty() ? nullptr : boundary.c_str());
    }
    return true;
}

void XPTransaction::CopyHeader(XPTransaction* other, const char* outName, const char* headerName,
                               const char* alternative)
{
    if (!other)
        return;
    const char* v = other->GetHeader(headerName, 1);
    if (!v && alternative)
        v = other->GetHeader(alternative, 1);
    if (!v)
        return;
    std::string line = outName;
    line += ": ";
    line += v;
    AddLine(line);
}

const XPLine* XPTransaction::FirstOfKind(int32_t k) const
{
    for (auto& l : lines)
        if (l->GetKind() == k)
            return l.get();
    return nullptr;
}

const char* XPTransaction::GetMethod() const
{
    const XPLine* l = FirstOfKind(XP_REQUEST);
    return l ? l->GetMethod().c_str() : nullptr;
}

const char* XPTransaction::GetRequestUri() const
{
    const XPLine* l = FirstOfKind(XP_REQUEST);
    return l ? l->GetUri().c_str() : nullptr;
}

int XPTransaction::GetReplyCode() const
{
    const XPLine* l = FirstOfKind(XP_REPLY);
    return l ? l->GetCode() : -1;
}

const char* XPTransaction::GetReasonPhrase() const
{
    const XPLine* l = FirstOfKind(XP_REPLY);
    return l ? l->GetReason().c_str() : nullptr;
}

const char* XPTransaction::GetVersion() const
{
    const XPLine* l = FirstOfKind(XP_REQUEST);
    if (!l)
        l = FirstOfKind(XP_REPLY);
    return l ? l->GetVersion().c_str() : nullptr;
}

const XPLine* XPTransaction::GetHeaderLine(std::string_view headerName, int n) const
{
    if (n < 1)
        return nullptr;
    for (auto& l : lines)
        if (l->GetKind() == XP_HEADER && xpEqualNoCase(l->GetName(), headerName) && --n == 0)
            return l.get();
    return nullptr;
}

const char* XPTransaction::GetHeader(std::string_view headerName, int n) const
{
    const XPLine* l = GetHeaderLine(headerName, n);
    return l ? l->GetValue().c_str() : nullptr;
}

const char* XPTransaction::GetHeaderOrCompact(std::string_view longName, std::string_view compactName, int n) const
{
    const char* v = GetHeader(longName, n);
    return v ? v : GetHeader(compactName, n);
}

int XPTransaction::CountHeader(std::string_view headerName) const
{
    int count = 0;
    for (auto& l : lines)
        if (l->GetKind() == XP_HEADER && xpEqualNoCase(l->GetName(), headerName))
            ++count;
    return count;
}

void XPTransaction::GetHeaderNoParams(std::string_view headerName, std::string& out) const
{
    out.clear();
    if (const XPLine* l = GetHeaderLine(headerName, 1))
        l->GetValueNoParams(out);
}

const char* XPTransaction::GetHeaderParam(std::string_view headerName, std::string_view parameter, int n) const
{
    const XPLine* l = GetHeaderLine(headerName, n);
    return l ? l->GetParam(parameter) : nullptr;
}

const char* XPTransaction::GetBodyByType(std::string_view type) const
{
    for (int i = 0; i < content.GetCount(); ++i)
        if (xpEqualNoCase(content.GetType(i), type))
            return content.GetBody(i);
    return nullptr;
}

// ---- searches ------------------------------------------------------------------------------

namespace {

bool headersEqual(const char* a, const char* b, bool asText)
{
    if (!a || !b)
        return false;
    if (asText)
        return xpEqualNoCase(a, b);
    int32_t x = 0, y = 0;
    const bool gx = xpReadDecimal(a, x);
    const bool gy = xpReadDecimal(b, y);
    // Texts without a number read as 0, as the C library reads them.
    return (gx ? x : 0) == (gy ? y : 0);
}

} // namespace

bool XPTransaction::MatchesHeaders(XPTransaction* other, bool opposite, const char* name1, const char* compact1,
                                   const char* name2, const char* compact2, bool text1, bool text2)
{
    if (!other)
        return false;
    if (opposite ? outgoing == other->outgoing : outgoing != other->outgoing)
        return false;
    if (matchFilter && !matchFilter(this, other))
        return false;
    const char* c1 = compact1 ? compact1 : name1;
    if (!headersEqual(GetHeaderOrCompact(name1, c1, 1), other->GetHeaderOrCompact(name1, c1, 1), text1))
        return false;
    if (name2) {
        const char* c2 = compact2 ? compact2 : name2;
        if (!headersEqual(GetHeaderOrCompact(name2, c2, 1), other->GetHeaderOrCompact(name2, c2, 1), text2))
            return false;
    }
    return true;
}

const std::vector<XPTransaction*>* XPTransaction::CallIdCandidates(const char* name, const char* compact,
                                                                  const char* value, bool& indexed) const
{
    indexed = false;
    if (!endpoint || !xpNamesCallId(name, compact) || !endpoint->HoldsTransaction(this))
        return nullptr;
    indexed = true;
    return value ? endpoint->TransactionsWithCallId(value) : nullptr;
}

XPTransaction* XPTransaction::FindRelated(XPTransaction* exclude, bool opposite, const char* name1,
                                          const char* compact1, const char* name2, const char* compact2, bool text1,
                                          bool text2, const char* m, int c, bool negate)
{
    auto fits = [&](XPTransaction* t) {
        if (t == exclude)
            return false;
        if (!t->MatchesHeaders(exclude, opposite, name1, compact1, name2, compact2, text1, text2))
            return false;
        if (m) {
            const char* tm = t->GetMethod();
            if (!tm)
                return false;
            if (xpEqualNoCase(tm, m) == negate)
                return false;
        } else if (c != -1) {
            if ((t->GetReplyCode() == c) == negate)
                return false;
        }
        return true;
    };
    // Compared as text, only the transactions filed under the Call-ID can match (newest first).
    if (text1) {
        bool indexed = false;
        const char* wanted = exclude ? exclude->GetHeaderOrCompact(name1, compact1 ? compact1 : name1, 1) : nullptr;
        const std::vector<XPTransaction*>* candidates = CallIdCandidates(name1, compact1, wanted, indexed);
        if (indexed) {
            if (candidates)
                for (auto it = candidates->rbegin(); it != candidates->rend(); ++it)
                    if (fits(*it))
                        return *it;
            return nullptr;
        }
    }
    for (BasicObject* o = GetLast(); o; o = o->GetPrev()) {
        auto* t = static_cast<XPTransaction*>(o);
        if (fits(t))
            return t;
    }
    return nullptr;
}

XPTransaction* XPTransaction::FindCounterpart(XPTransaction* exclude, const char* name1, const char* compact1,
                                              const char* name2, const char* compact2, bool text1, bool text2,
                                              const char* m, int c, bool negate)
{
    return FindRelated(exclude, true, name1, compact1, name2, compact2, text1, text2, m, c, negate);
}

XPTransaction* XPTransaction::FindSameDirection(XPTransaction* exclude, const char* name1, const char* compact1,
                                                const char* name2, const char* compact2, bool text1, bool text2,
                                                const char* m, int c, bool negate)
{
    return FindRelated(exclude, false, name1, compact1, name2, compact2, text1, text2, m, c, negate);
}

XPTransaction* XPTransaction::FindByHeader(const char* headerName, const char* compact, const char* value,
                                           const char* m, int c, bool fromFirst, void* argument)
{
    const xpSearchFilter filter = searchFilter;
    auto fits = [&](XPTransaction* t) {
        if (filter && !filter(t, argument))
            return false;
        const char* h = t->GetHeaderOrCompact(headerName, compact ? compact : headerName, 1);
        if (!h || !value || !xpEqualNoCase(h, value))
            return false;
        if (m) {
            const char* tm = t->GetMethod();
            if (!tm || !xpEqualNoCase(tm, m))
                return false;
        } else if (t->GetReplyCode() != c) {
            return false;
        }
        return true;
    };
    bool indexed = false;
    if (const std::vector<XPTransaction*>* candidates = CallIdCandidates(headerName, compact, value, indexed)) {
        if (fromFirst) {
            for (XPTransaction* t : *candidates)
                if (fits(t))
                    return t;
        } else {
            for (auto it = candidates->rbegin(); it != candidates->rend(); ++it)
                if (fits(*it))
                    return *it;
        }
        return nullptr;
    }
    if (indexed)
        return nullptr;
    for (BasicObject* o = fromFirst ? GetFirst() : GetLast(); o; o = fromFirst ? o->GetNext() : o->GetPrev()) {
        auto* t = static_cast<XPTransaction*>(o);
        if (fits(t))
            return t;
    }
    return nullptr;
}

// ---- building ------------------------------------------------------------------------------

XPMessage* XPTransaction::BuildMessage()
{
    XPMessage* message = endpoint ? endpoint->CreateMessage(this) : new XPMessage(nullptr, this);
    const bool compact = endpoint && endpoint->GetCompressedHeaders();
    std::string line;
    line.reserve(256);
    if (const XPLine* r = FirstOfKind(XP_REQUEST)) {
        line.append(r->GetMethod()).append(" ").append(r->GetUri()).append(" ").append(r->GetVersion());
    } else if (const XPLine* s = FirstOfKind(XP_REPLY)) {
        char code[16];
        std::snprintf(code, sizeof code, " %d ", int(s->GetCode()));
        line.append(s->GetVersion()).append(code).append(s->GetReason());
    } else if (const XPLine* u = FirstOfKind(XP_UNCLASSIFIED)) {
        // Neither request nor reply: the first line of no known shape stands as it was given.
        line = u->GetText();
    }
    if (!line.empty())
        message->AppendLine(std::string_view(line).substr(0, XP_TEXT_MAX));

    std::string body, type;
    content.Write(body, type, XP_BOUNDARY);
    const bool ownType = content.GetCount() > 0;
    std::string headerName;
    for (auto& l : lines) {
        if (l->GetKind() != XP_HEADER || !l->IsEnabled())
            continue;
        // One Content-Type only: ours replaces a stored one when the transaction has parts.
        if (ownType && (xpEqualNoCase(l->GetName(), "Content-Type") || xpEqualNoCase(l->GetName(), "c")))
            continue;
        headerName = l->GetName();
        if (endpoint)
            endpoint->TranslateHeaderName(headerName);
        line.assign(headerName).append(": ").append(l->GetValue());
        message->AppendLine(std::string_view(line).substr(0, XP_TEXT_MAX));
    }
    const char* typeName = compact ? "c" : "Content-Type";
    if (content.GetCount() > 1) {
        line.assign(typeName).append(": multipart/mixed;boundary=\"").append(XP_BOUNDARY).append("\"");
        message->AppendLine(line);
    } else if (content.GetCount() == 1) {
        line.assign(typeName).append(": ").append(type);
        message->AppendLine(std::string_view(line).substr(0, XP_TEXT_MAX));
    }
    if (body.size() > XP_MESSAGE_TEXT_MAX)
        body.resize(XP_MESSAGE_TEXT_MAX);
    line.assign(compact ? "l" : "Content-Length").append(": ").append(std::to_string(body.size()));
    message->AppendLine(line);
    if (!body.empty())
        message->SetBody(body);
    message->Compose();
    message->SetTag(id.c_str());
    message->SetAddress(address);
    message->SetPort(port);
    return message;
}

} // namespace vq

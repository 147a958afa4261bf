#pragma once
// Text splitting shared by every text protocol of the system: the '#' field matcher, numbered
// tokens, lines of a text buffer or file, comma lists and the value lookup in parameter listings.
// All routines work on bytes, fold ASCII letters only, keep no state and report by results only.
#include <cstdio>
#include <string>
#include <vector>

namespace vq {

// Matches text against a pattern in which every '#' is a field and every run of other characters
// is a literal. A literal is skipped as often as it repeats at the current place (zero times is
// no mismatch); a field runs to the first occurrence of the next piece, or to the end of the text
// when it is the last piece. Fields are appended to the list (never cleared); false when the
// piece after a field does not occur, with the fields found so far left in the list.
bool matchPattern(const std::string& text, const std::string& pattern, std::vector<std::string>& fields);

// Copies token 'number' (1-based) of text split at 'separator' into out (empty when there is no
// such token) and returns the number of tokens. A run of separators counts as one; a quote byte
// (0 = none) suspends splitting and is dropped. Token 0 only counts.
int getToken(const char* text, std::string& out, int number, char separator, char quote);

// Copies one line starting at pos into out and returns the start of the next line, or null at
// the end of the text (out then holds a last line without a break). One break (LF, LF CR, CR or
// CR LF) is consumed, or every following CR and LF with skipAllBreaks. With keepQuotedBreaks a
// break between quotes (double quote, and apostrophe unless apostropheIsNoQuote) stays in the line.
const char* nextTextLine(const char* pos, std::string& out, bool keepQuotedBreaks, bool apostropheIsNoQuote,
                         bool skipAllBreaks);

// Reads one line of an open file. Without joinQuoted: reads pieces of at most size - 1 bytes as
// fgets does and cuts the piece at its first CR or LF; false at the end of the file. With
// joinQuoted: reads byte by byte, a break between quotes (double quote, and apostrophe unless
// doubleQuotesOnly) becomes a blank and a break outside quotes ends the line; always true.
bool readFileLineSized(FILE* file, std::string& line, int size, bool joinQuoted, bool doubleQuotesOnly);
// readFileLineSized with pieces of 1023 bytes; the last flag is not used.
bool readFileLine(FILE* file, std::string& line, bool joinQuoted, bool doubleQuotesOnly, bool unused);

// Appends the items of a comma list, each without one leading and one trailing blank; an empty
// item ends the list. Always true.
bool splitList(const std::string& text, std::vector<std::string>& items);
// out = the items joined with ", " (no separator while the output is still empty). Always true.
bool joinList(const std::vector<std::string>& items, std::string& out);

// The value of one parameter in a parameter listing ("name value" lines, or indexed names
// "key_[group/sub]" found as "group sub key value"); double quotes are removed, except that a
// value in double quotes gives back the quotes and backslashes escaped inside it; empty when absent.
std::string lookupListingValue(const std::string& listing, const std::string& name);
// A listing value as "set" takes it: a text in double quotes without them, the '"' and '\\'
// escaped inside it by a backslash undone (any other backslash is part of the text); any other
// value unchanged.
std::string unquoteListedValue(const std::string& value);
// The command lines that set a layer's listing again, read back by the agent as listed: each
// listing line of the layer listed as `listedId` becomes its access word, the layer's id as one
// command word, the key and the value (a codec line: the codec's name, its parameter and the
// value), each one command word (`commandWord`). Lines of another form are kept as they are.
std::string listingAsCommands(const std::string& listing, const std::string& listedId);

// When count is 1, splits args[0] at blanks: count becomes the number of tokens and token n is
// stored in args[n - 1]. False (nothing changed) for any other count.
bool splitCommandLine(int& count, std::vector<std::string>& args);

// Case-insensitive search (ASCII). With wordStart, a match whose first byte and the byte before
// it are both letters or digits is skipped. Returns the place in text, or null.
const char* findWordNoCase(const char* text, const char* word, bool wordStart);

// Finds key with findWordNoCase, skips blanks after it when asked, and copies the value up to
// the stop byte (or the end) into out when out is not null. Returns the place of the stop byte
// (or of the terminating zero), or null when the key is absent (out unchanged).
const char* findValueAfterKey(const char* text, const char* key, std::string* out, char stop, bool skipBlanks,
                              bool wordStart);

inline bool isAsciiLetter(int c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
inline bool isAsciiDigit(int c) { return c >= '0' && c <= '9'; }

} // namespace vq

#pragma once
// Text helpers of the stack framework: numbered fields, case-insensitive search and comparison,
// values after names, item and pattern lists, editing in place, lines and words of files, and
// character tests. Letter case means ASCII A-Z/a-z only; results only, no logging.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace vq {

// Search and comparison
const char* strFindNoCase(const char* text, const char* find, bool wordStart);
int strCompareNoCase(const char* a, const char* b);
int strCompareNoCaseN(const char* a, const char* b, size_t n);
int strCharCount(const char* text, char c);
// True when one of the '|'-separated patterns occurs in text (case-insensitive), or consists of
// as many '?' as text has characters (its other characters are not compared).
bool matchAnyPattern(const char* text, const char* patterns);

// Fields, values and lists
// Field n (1-based) of text split at separator (runs count as one, quote 0 = none); a field
// "*blank*" (any case) comes back empty. Returns the number of fields.
int strGetField(const char* text, std::string& out, int n, char separator, char quote);
// The value after name up to stop (or the end); see findValueAfterKey. Null when name is absent.
const char* strGetValueAfter(const char* text, const char* name, std::string* out, char stop, bool skipBlanks,
                             bool wordStart);
// The value of name="value" (or name='value'); returns the closing quote's place, or null.
const char* strGetQuotedAttr(const char* text, const char* name, std::string& out);
// The text between the first '<' (blanks skipped) and the next '>', or the whole text without '<'.
void strGetAngleContent(const char* text, std::string& out);
// Removes from a ';' list every item containing name (case-insensitive); false when name occurs
// nowhere. A leading ';' is kept; a result shorter than two characters becomes empty.
bool strRemoveListItem(std::string& list, const char* name);
// Blank-separated decimal integers (an empty field is 0); out holds one value per field.
int parseIntList(const char* text, std::vector<int>& out);
// Comma-separated items; out holds one text per field.
int parseTextList(const char* text, std::vector<std::string>& out);
// For each blank-separated decimal number the bit (number modulo 32) is set.
uint32_t bitsFromText(const char* text);
// The numbers of the set bits among the lowest bitCount bits, rising, separated by one blank.
void bitmaskToText(uint32_t mask, int unused, int bitCount, std::string& out);
void intListToText(const int* values, int count, std::string& out);

// Editing in place (searches are case-insensitive)
bool strReplaceFirst(std::string& text, const char* find, const char* replacement);
void strReplaceAll(std::string& text, const char* find, const char* replacement);
// Replaces c everywhere, or with bracketsOnly only between '[' and ']'.
void strReplaceChar(std::string& text, char c, char replacement, bool bracketsOnly);
void bufReplaceChar(char* buffer, size_t length, char c, char replacement);
int strRemoveChar(std::string& text, char c);
// Removes c from buffer[0..length) and writes a zero after the kept bytes (the buffer holds
// length + 1 bytes); returns the new length.
size_t bufRemoveChar(char* buffer, size_t length, char c);
void strTrimRight(std::string& text, char c);
void strKeepAlnum(const char* text, std::string& out);
// Every run of equal characters becomes one.
void collapseRepeats(const char* text, std::string& out);
void strRepeatChar(std::string& out, char c, int count);
// Copies text into out; text may lie inside out.
void strCopySafe(std::string& out, const char* text);

// Lines and words
// One line of a text buffer; see nextTextLine.
const char* getNextLine(const char* pos, std::string& out, bool keepQuotedBreaks, bool apostropheIsNoQuote,
                        bool skipAllBreaks);
// One line of a file; see readFileLineSized. False stands for "no line" (end of the file).
bool readLineSized(FILE* file, std::string& out, int size, bool joinQuoted, bool doubleQuotesOnly);
bool readLine(FILE* file, std::string& out, bool joinQuoted, bool doubleQuotesOnly, bool unused);
// Skips blanks, CR and LF and reads up to the next blank, CR, LF or the end; false when no word is left.
bool readWord(FILE* file, std::string& out);

// Character tests and forwarders
bool charIsLetter(int c);
bool charIsDigit(int c);
bool hasAlphanumeric(const char* text);
bool isAllDigits(const char* text);
// False when any character has a code in 33-47, 58-64, 71-96 or 103-122.
bool isHexText(const char* text);
bool hasQueryChars(const char* text);
void strCopy(std::string& out, const char* text);
size_t strLength(const char* text);
size_t wideLength(const char16_t* text);

} // namespace vq

#pragma once
// A parameter file: a set of program variables bound to a text file of "name=value" lines.
//
// File format (lines end with CR LF unless said otherwise):
//   1. the description, when there is one, with " [encrypted]" appended when the file is scrambled;
//   2. the kept extra lines (lines of a loaded file that set no parameter), each ending with LF;
//   3. one line per parameter: an optional '*' (the star flag), the name, '=' and the value: a
//      decimal number (types CONFIG_INT8 to CONFIG_INT32B and CONFIG_BOOL) or the text between
//      double quotes (CONFIG_TEXT). A protected parameter's value is written "/<digest>/<value>",
//      the digest binding the value to the name and the pass phrase.
// Lines starting with ';' are comments. A scrambled file is "[encrypted]" followed by the
// scrambled bytes of the whole plain file; a file of hexadecimal text only is taken as the AES
// form (the hex text of the file enciphered under the file key) and deciphered first.
//
// A registry key can hold a copy of the saved values (one text value per parameter, named as in
// the file), read when the file yields no parameter.
//
// Variables: the value address of a number parameter points to an integer of its size (one byte
// for CONFIG_BOOL); that of a CONFIG_TEXT parameter to a std::string.
#include "framework/util/registry.h"

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace vq {

constexpr int CONFIG_INT8 = 0;
constexpr int CONFIG_INT16 = 1;
constexpr int CONFIG_INT32 = 2;
constexpr int CONFIG_INT32B = 3;
constexpr int CONFIG_TEXT = 4;
constexpr int CONFIG_BOOL = 5;
// FindValue's answer for a boolean asked for with a leading '-'.
constexpr int CONFIG_NEGATED_BOOL = 6;

// Names hold at most this many characters; longer ones are cut.
constexpr size_t CONFIG_NAME_MAX = 1279;
// Lines read from a file hold at most this many characters; the rest forms the next line.
constexpr size_t CONFIG_LINE_MAX = 127999;
// The description holds at most this many characters.
constexpr size_t CONFIG_DESCRIPTION_MAX = 1279;

// The setting (current user) that holds the default pass phrase mixed into value digests.
constexpr const char* PASS_PHRASE_SETTING_KEY = "Software\\Velotra Quillmar\\Protection";
constexpr const char* PASS_PHRASE_SETTING_NAME = "PassPhrase";
// The default pass phrase: eight lower-case letters, made at random and stored in the setting on
// first use. Empty when it can be neither read nor stored.
std::string defaultPassPhrase();

class ConfigurationFile {
public:
    // The file key becomes the key text of the ".aes" files (aesFileKeyText).
    ConfigurationFile();
    // Removes the extra-lines file.
    ~ConfigurationFile();
    ConfigurationFile(const ConfigurationFile&) = delete;
    ConfigurationFile& operator=(const ConfigurationFile&) = delete;

    // Room for capacity parameters (none added yet); the default pass phrase; registry use,
    // encryption and extra lines off; no file path and no description.
    void Init(int capacity);
    // Adds a parameter after every parameter whose name does not begin with a greater byte. False
    // when the capacity is reached or the type is unknown.
    bool AddParameter(const char* name, int type, void* value, uint8_t* starFlag, bool hidden, bool protectedValue,
                      bool omitZero);
    // Adds every parameter of the other file (initialising with its capacity first when needed),
    // with its variables or, with copyValues, with copies owned by this file.
    bool CopyFrom(const ConfigurationFile& other, bool copyValues);
    // The first parameters take the variables of the other file's parameters of the same type.
    bool ShareValues(const ConfigurationFile& other);
    // Frees the copies made by CopyFrom; those parameters are then left without a variable.
    bool FreeValues();

    // Fills the variables from the file, or from the registry copy when the file sets none.
    // nothingRead (when given) tells whether no parameter was set. False only when neither the
    // file nor the registry copy exists.
    bool Load(const std::string& path, bool* nothingRead);
    // One line: sets the parameter it names (a leading '*' is removed from the line and becomes the
    // star flag) and counts it. False when it sets none: no parameter of that name, an empty value,
    // or a protected value whose digest does not match.
    bool ParseLine(std::string& line, int& counter);
    // Loads ';'-separated "name=value" items.
    bool LoadFromText(const std::string& text);
    // Writes every parameter; scrambled when explicitFlag and encrypt are set, or when explicitFlag
    // is clear and the last loaded file was scrambled. The file is replaced only once written whole.
    // False only when it cannot be written.
    bool Save(const std::string& path, bool explicitFlag, bool encrypt);
    bool SaveEncrypted(const std::string& path, bool encrypt) { return Save(path, true, encrypt); }
    // Rewrites the file without the lines that set the name and appends "name=value" (without a
    // line end). Nothing happens when the file cannot be opened. True.
    bool ReplaceInFile(const std::string& path, const std::string& name, const std::string& value);
    void SetDescription(const std::string& text) { description = text.substr(0, CONFIG_DESCRIPTION_MAX); }
    // "Parameter: name=value" lines ("***protected***" for hidden values), after a header with the
    // file path and the description when withHeader is 1.
    void Dump(FILE* out, int withHeader) const;

    // The variable of the parameter (name compared without regard to case), or null. A leading '-'
    // on the name is ignored for the search and turns CONFIG_BOOL into CONFIG_NEGATED_BOOL.
    void* FindValue(const char* name, int* type, bool* starFlag);
    bool GetStarFlag(const char* name);
    bool GetValueText(const char* name, std::string& out);
    bool SetValueText(const char* name, const char* text);

    void SetEncrypted(bool on) { encrypted = on ? 1 : 0; }
    bool IsEncrypted() const { return encrypted != 0; }
    uint8_t* EncryptedFlag() { return &encrypted; }
    void SetUseRegistry(bool on) { useRegistry = on; }
    void SetRegistryLocation(RegistryRoot root, const std::string& subKey)
    {
        registryRoot = root;
        registrySubKey = subKey;
    }
    // The pass phrase becomes the text followed by the hardware address of the first IPv4 adapter;
    // false (the text alone) when there is none.
    bool SetPassPhraseWithMac(const std::string& text);
    int GetCapacity() const { return capacity; }
    int GetCount() const { return count; }
    // Held to the capacity.
    void SetCount(int n);
    void SetKey(const std::string& text) { fileKey = text; }
    // Keeps the lines that set no parameter in a private temporary file and writes them back.
    void SetExtraLinesFile(bool on);
    // True when every parameter of the other file holds the same value here (by position).
    bool Equals(const ConfigurationFile& other) const;

private:
    struct parameter {
        std::string name;
        int type = 0;
        void* value = nullptr;
        uint8_t* starAddress = nullptr;
        bool hidden = false;
        bool protectedValue = false;
        bool omitZero = false;
        bool starFlag = false;
        std::unique_ptr<std::string> ownedText;
        std::unique_ptr<uint8_t[]> ownedBlock;
    };

    void rebuildIndex();
    std::string valueText(const parameter& p) const;
    std::string digestOf(const std::string& value, const std::string& name) const;
    void dropExtraLines();

    std::string fileKey;
    std::string registrySubKey;
    RegistryRoot registryRoot = REGISTRY_CURRENT_USER;
    bool keepExtraLines = false;
    std::string extraLinesFile;
    int firstLetter[256];
    bool useRegistry = false;
    int capacity = 0;
    uint8_t encrypted = 0;
    std::string passPhrase;
    std::string filePath;
    int count = 0;
    std::string description;
    std::vector<parameter> parameters;
};

} // namespace vq

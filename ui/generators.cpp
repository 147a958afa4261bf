#include "ui/generators.h"

#include "agent/protocolCatalogue.h"
#include "core/localLock.h"
#include "core/protocol.h"
#include "core/util/textTokens.h"
#include "elements/elementFactory.h"
#include "elements/networkElement.h"
#include "elements/runtimeParameter.h"
#include "framework/util/fileHelpers.h"
#include "framework/util/zpipe.h"
#include "scripting/luascript.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include <sys/stat.h>
#include <unistd.h>

namespace vq {

namespace {

int fail(const std::string& text) {
    std::fprintf(stderr, "vqm: %s\n", text.c_str());
    return 2;
}

std::string format(const char* pattern, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* pattern, ...) {
    va_list args;
    va_start(args, pattern);
    va_list again;
    va_copy(again, args);
    const int length = std::vsnprintf(nullptr, 0, pattern, args);
    va_end(args);
    std::string text;
    if (length > 0) {
        text.resize(size_t(length) + 1);
        std::vsnprintf(text.data(), text.size(), pattern, again);
        text.resize(size_t(length));
    }
    va_end(again);
    return text;
}

// A text file written whole: into a temporary file beside the target, renamed over it when every
// byte went out.
class outputFile {
public:
    explicit outputFile(std::string path) : target(std::move(path)) {
        temp = target + ".XXXXXX";
        const int fd = mkstemp(temp.data());
        if (fd >= 0) {
            file = fdopen(fd, "w");
            if (!file) ::close(fd);
        }
        if (!file) temp.clear();
    }
    ~outputFile() {
        if (file) std::fclose(file);
        if (!temp.empty()) ::unlink(temp.c_str());
    }
    outputFile(const outputFile&) = delete;
    outputFile& operator=(const outputFile&) = delete;

    bool isOpen() const { return file != nullptr; }
    void write(const std::string& text) {
        if (file && !text.empty() && std::fwrite(text.data(), 1, text.size(), file) != text.size()) failed = true;
    }
    bool commit() {
        if (!file) return false;
        const bool flushed = std::fflush(file) == 0 && !std::ferror(file);
        // The new file gets the usual permissions of a file made by the user.
        const mode_t mask = ::umask(0);
        ::umask(mask);
        ::fchmod(fileno(file), 0666 & ~mask);
        const bool closed = std::fclose(file) == 0;
        file = nullptr;
        if (failed || !flushed || !closed || std::rename(temp.c_str(), target.c_str()) != 0) return false;
        temp.clear();
        return true;
    }

private:
    std::string target;
    std::string temp;
    FILE* file = nullptr;
    bool failed = false;
};

std::string underscoresToBlanks(std::string text) {
    std::replace(text.begin(), text.end(), '_', ' ');
    return text;
}

std::string withoutBlanks(std::string text) {
    text.erase(std::remove(text.begin(), text.end(), ' '), text.end());
    return text;
}

// One prototype of every element class, in the factory's order, never connected to an agent.
std::vector<std::unique_ptr<networkElement>> elementCatalogue() {
    std::vector<std::unique_ptr<networkElement>> list;
    for (const std::string& key : elementTypeKeys())
        if (networkElement* element = constructElement(nullptr, key, key)) list.emplace_back(element);
    return list;
}

std::map<std::string, std::string> displayNamesByKey(std::vector<std::unique_ptr<networkElement>>& elements) {
    std::map<std::string, std::string> names;
    for (auto& element : elements) names.emplace(element->getTypeKey(), element->getDisplayName());
    return names;
}

std::string displayNameOf(const std::map<std::string, std::string>& names, const std::string& key) {
    const auto found = names.find(key);
    return found == names.end() ? std::string() : found->second;
}

std::string layerKey(const std::shared_ptr<protocol>& layer) {
    return layer->baseObject::getName();
}

// ---- the scripting binding's source ----------------------------------------------------------------

std::mutex bindingSourceLock;
std::string bindingSourcePath;

std::string defaultBindingSource() {
    const std::string here = __FILE__;
    if (here.empty() || here[0] != '/') return std::string();
    const size_t ui = here.rfind("/ui/");
    if (ui == std::string::npos) return std::string();
    return here.substr(0, ui) + "/scripting/scriptApi.cpp";
}

std::string bindingSource() {
    std::lock_guard g(bindingSourceLock);
    if (bindingSourcePath.empty()) bindingSourcePath = defaultBindingSource();
    return bindingSourcePath;
}

struct fileCloser {
    void operator()(FILE* f) const { std::fclose(f); }
};
using filePtr = std::unique_ptr<FILE, fileCloser>;

// ---- help records as the controller library sees them ----------------------------------------------

struct libraryRecord {
    std::string name;
    std::string arguments;
    std::string extra;   // the parameter or statistic of a generated accessor
    int kind = 3;        // 0 getter, 1 setter, 2 event, 3 function
    int access = 0;      // 0 parameter, 1 parameter setter, 2 statistic
};

std::vector<libraryRecord> libraryRecords(const std::map<std::string, scriptFunctionHelp>& help) {
    std::vector<libraryRecord> list;
    for (const auto& [name, record] : help) {
        libraryRecord r;
        r.name = name;
        r.arguments = record.arguments;
        r.kind = record.kind;
        // The records carry no accessor target yet: every getter reads a parameter of its own
        // name and no setter is an accessor.
        list.push_back(std::move(r));
    }
    return list;
}

// Python's reserved words cannot name an argument; such an argument gets a trailing "_".
std::string pythonName(const std::string& word) {
    static const std::set<std::string> reserved = {
        "False", "None", "True", "and", "as", "assert", "async", "await", "break", "class", "continue", "def", "del",
        "elif", "else", "except", "finally", "for", "from", "global", "if", "import", "in", "is", "lambda",
        "nonlocal", "not", "or", "pass", "raise", "return", "try", "while", "with", "yield", "exec", "print"};
    std::string name;
    for (char c : word)
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_') name += c;
    if (name.empty() || (name[0] >= '0' && name[0] <= '9')) name = "arg" + name;
    if (reserved.count(name)) name += '_';
    return name;
}

const char* const cCallBlockA =
    "\t\t\t%s(localState);\n\n\t\t\tint n = lua_gettop(localState) - int(size) + 1;\n\t\t\tif (n <= 0) {\n"
    "\t\t\t\tn++;\n\t\t\t}\n\t\t\tfor (auto i = 0; i < n; i++)\n\t\t\t{\n"
    "\t\t\t\toutput = stackText(localState, -(i+1)) + output;\n\t\t\t\tif (i < n - 1)\n\t\t\t\t{\n"
    "\t\t\t\t\toutput = \"-,-\" + output;\n\t\t\t\t}\n\t\t\t}\n\t\t\treturn true;\n\t\t} \n\n";
const char* const cCallBlockB =
    "\t\t\t%s(localState);\n\n\n\t\t\tauto n = lua_gettop(localState) - int(size) + 1;\n\t\t\tif (n == 0) {\n"
    "\t\t\t\tn++;\n\t\t\t}\n\t\t\tfor (auto i = 0; i < n; i++)\n\t\t\t{\n"
    "\t\t\t\toutput = stackText(localState, -(i+1)) + output;\n\t\t\t\tif (i < n - 1)\n\t\t\t\t\t\t{\n"
    "\t\t\t\t\toutput = \"-,-\" + output;\n\t\t\t\t}\n\t\t\t}\n\t\t\treturn true;\n\t\t}\n\n";
const char* const cArgumentPush =
    "\t\t\tfor (size_t i = 1; i < size; i++) {\n\t\t\t\tlua_pushstring(localState, info[i]);\n\t\t\t}\n\n";
// A branch that reads info[1] (and info[2]) first makes sure they are there.
const char* const cNeedsLayer = "\t\t\tif (size < 2) {\n\t\t\t\treturn false;\n\t\t\t}\n";
const char* const cNeedsValue = "\t\t\tif (size < 3) {\n\t\t\t\treturn false;\n\t\t\t}\n";

// Values of the Lua stack as text: booleans as 0 or 1, numbers as 64-bit integers, texts whole.
const char* const cHelpers =
    "static int toLevel(const char *text)\n{\n\tchar *end = nullptr;\n\tconst long value = strtol(text, &end, 10);\n"
    "\treturn (end == text || *end || value < 0 || value > 9) ? 0 : int(value);\n}\n\n"
    "static string stackText(lua_State *state, int index)\n{\n"
    "\tif (lua_isboolean(state, index))\n\t{\n\t\treturn lua_toboolean(state, index) ? \"1\" : \"0\";\n\t}\n"
    "\tif (lua_isnumber(state, index))\n\t{\n\t\tchar number[32];\n"
    "\t\tsnprintf(number, sizeof number, \"%lld\", (long long)lua_tointeger(state, index));\n\t\treturn number;\n\t}\n"
    "\tsize_t length = 0;\n\tconst char *text = lua_tolstring(state, index, &length);\n"
    "\treturn text ? string(text, length) : string();\n}\n\n";

} // namespace

void setBindingSourceFile(const std::string& path) {
    std::lock_guard g(bindingSourceLock);
    bindingSourcePath = path;
}

std::string scriptFunctionCName(const std::string& name) {
    filePtr file(std::fopen(bindingSource().c_str(), "r"));
    if (!file) return name;
    std::string line;
    while (readFileLine(file.get(), line, false, false, false)) {
        if (line.find("VYX_LUA_QUERY_CMD(") == std::string::npos) continue;
        std::vector<std::string> fields;
        if (matchPattern(line, "#(\"#\",#,#", fields) && fields.size() >= 3 && fields[1] == name) return fields[2];
    }
    return name;
}

std::string findQueryCommandCode(const std::string& cName) {
    filePtr file(std::fopen(bindingSource().c_str(), "r"));
    if (!file || cName.empty()) return std::string();
    const std::string key = withoutBlanks(cName + ",");
    std::string line;
    while (readFileLine(file.get(), line, false, false, false)) {
        std::vector<std::string> fields;
        bool matched = false;
        if (line.find("VYX_LUA_QUERY_CMD_CODE") != std::string::npos && line.find(key) != std::string::npos)
            matched = matchPattern(line, "#(#,#)", fields);
        else if (line.find("VYX_STATIC int") != std::string::npos && line.find(cName) != std::string::npos)
            matched = matchPattern(line, "# # #(#)", fields);
        if (matched && fields.size() >= 3) return withoutBlanks(fields[2]);
    }
    return std::string();
}

// ---- layer documentation ------------------------------------------------------------------------------

int writeLayerDocumentation(const std::string& file) {
    outputFile index(file + ".idx");
    if (!index.isOpen()) return fail("cannot write " + file + ".idx");
    outputFile page(file);
    if (!page.isOpen()) return fail("cannot write " + file);
    index.write("==== Layers ====\n\n");

    std::vector<std::unique_ptr<networkElement>> elements = elementCatalogue();
    std::map<std::string, std::string> displayNames;
    for (auto& element : elements) {
        const std::string key = element->getTypeKey();
        const std::string display = element->getDisplayName();
        std::vector<networkElement::paramRef> parameters = element->getParameterList();
        std::stable_sort(parameters.begin(), parameters.end(),
                         [](const networkElement::paramRef& a, const networkElement::paramRef& b) { return a->name < b->name; });
        displayNames.emplace(key, display);
        index.write(format("  * [[%s (%s)|%s (%s)]]\n", display.c_str(), key.c_str(), display.c_str(), key.c_str()));
        page.write(format("====== %s Layer (%s) ======\n\n", display.c_str(), key.c_str()));
        page.write(format("===== %s Layer Configuration Parameters =====\n\n", display.c_str()));
        page.write(format("^%35s^%10s^%70s^", "Parameter", "Type", "Description"));
        for (const auto& parameter : parameters) {
            std::string description;
            int helpType = 0;
            lookupParameterHelp(parameter->name, description, helpType);
            const char* type = parameter->kind == networkElement::initParam::text      ? "String"
                               : parameter->kind == networkElement::initParam::boolean ? "Boolean"
                                                                                       : "Number";
            page.write(format("\n|%35s|%10s|%70s|", underscoresToBlanks(parameter->name).c_str(), type, description.c_str()));
        }
        page.write("\n\n\n");
    }
    if (!index.commit()) return fail("cannot write " + file + ".idx");

    std::vector<std::shared_ptr<protocol>> layers;
    buildProtocolCatalogue(layers, true);
    int countdown = 10000;
    for (const auto& layer : layers) {
        const std::string key = layerKey(layer);
        // The SIP end point and the codec list of the media layers join the listing once those
        // layers exist; until then their prototypes list what they hold.
        std::vector<runtimeParameter> descriptors;
        localLock lock;
        parseRuntimeParameters(layer->get(), descriptors, lock);
        page.write(format("===== %s Layer Real-Time Parameters =====\n\n", displayNameOf(displayNames, key).c_str()));
        page.write(format("^%35s^%10s^%70s^", "Parameter", "Type", "Description"));
        std::string closing = "\n\n";
        int breaks = 0;
        for (const runtimeParameter& descriptor : descriptors) {
            if (descriptor.hidden) continue;
            std::string description;
            int helpType = 0;
            if (!lookupParameterHelp(descriptor.name, description, helpType)) continue;
            const char* type = helpType == 1 ? "String" : helpType == 2 ? "Number" : "Boolean";
            page.write(format("\n|%35s|%10s|%70s|", underscoresToBlanks(descriptor.name).c_str(), type, description.c_str()));
            if (--countdown == 0) {
                page.write(closing);
                countdown = std::max<int>(1, int(descriptors.size() / 2));
                ++breaks;
                const std::string caption = format("``%s'' Layer Configuration (Part %d)", key.c_str(), breaks + 1);
                closing = format("\\hline\n\\end{tabular}\n\\caption{%s}\n\\label{%s-%d}\n\\end{table}\n\n", caption.c_str(),
                                 key.c_str(), breaks);
            }
        }
        page.write(closing);
    }
    if (!page.commit()) return fail("cannot write " + file);
    return 1;
}

// ---- script-function documentation -------------------------------------------------------------------

int writeFunctionDocumentation(const std::string& file) {
    std::vector<std::unique_ptr<networkElement>> elements = elementCatalogue();
    const std::map<std::string, std::string> displayNames = displayNamesByKey(elements);
    lua engine(true);
    const std::map<std::string, scriptFunctionHelp> help = engine.getHelpRecords();
    const std::map<std::string, int> words = engine.getCompletionWords();

    outputFile page(file);
    if (!page.isOpen()) return fail("cannot write " + file);
    std::vector<std::string> categories;
    {
        std::vector<std::shared_ptr<protocol>> layers;
        buildProtocolCatalogue(layers, true);
        for (const auto& layer : layers) categories.push_back(layerKey(layer));
    }
    categories.push_back("util");
    for (const std::string& key : categories) {
        const std::string display = displayNameOf(displayNames, key);
        page.write(format("====== %s Layer ======\n\n", display.c_str()));
        page.write(format("===== %s Layer Functions =====\n\n", display.c_str()));
        page.write(format("^%60s^%10s^%70s^", "Function", "Type", "Description"));
        for (const auto& [word, kind] : words) {
            (void)kind;
            const auto record = help.find(word);
            if (record == help.end() || record->second.category != key) continue;
            const scriptFunctionHelp& r = record->second;
            const char* type = r.kind == 1 ? "setter" : r.kind == 2 ? "event" : r.kind == 3 ? "function" : "getter";
            page.write(format("\n|%60s|%10s|%70s|", (r.name + "(" + r.arguments + ")").c_str(), type, r.description.c_str()));
        }
        page.write("\n\n");
    }
    if (!page.commit()) return fail("cannot write " + file);
    return 1;
}

// ---- controller library -------------------------------------------------------------------------------

int writeControllerLibrary(const std::string& cFile, const std::string& pythonFile) {
    lua engine(true);
    const std::vector<libraryRecord> records = libraryRecords(engine.getHelpRecords());
    std::string failed;   // the first file that could not be written

    outputFile c(cFile);
    if (c.isOpen()) {
        c.write("#include <scripting/luascript.h>\n#include <controller/client.h>\n\n");
        c.write("#include <lua.h>\n\n#include <cstdio>\n#include <cstdlib>\n#include <cstring>\n#include <string>\n\n"
                "using namespace std;\nusing namespace vq;\n\n");
        c.write("extern lua_State* localState;\n\nbool dllConnect(string address, string name, loggingIf::loggingIfLevel "
                "debugLevel);\nbool dllIsConnected();\nbool dllApplyConfig(string project);\n\n");
        c.write("int setParameterAux(lua_State *state, const char *value, const char *param, const char *element);\n");
        c.write("string getParameterTmp(bool &ok, lua_State *state, const char *param, const char *element);\n"
                "string getStatsAux(lua_State *state, const char *param, const char *element);\n");
        c.write("int funcGetStats(lua_State *state);\n");
        std::set<std::string> declared;
        for (const libraryRecord& r : records) {
            const std::string cName = withoutBlanks(scriptFunctionCName(r.name));
            const bool declare = r.kind == 2 || r.kind == 3 ||
                                 (r.kind == 0 && r.access == 0 && r.extra.empty() && !findQueryCommandCode(cName).empty());
            if (declare && declared.insert(cName).second) c.write(format("int %s(lua_State *state);\n", cName.c_str()));
        }
        c.write("\n");
        c.write(cHelpers);
        c.write("\nbool dllEntry(char** info, size_t size, string& output)\n{\n\tauto n = lua_gettop(localState);\n\n"
                "\tfor (auto i = 0; i < n; i++)\n\t{\n\t\tlua_pop(localState, 1);\n\t}\n\n\tbool ok;\n\n"
                "\tif (size > 0) {\n\t\tif (!strcmp(info[0], \"connect\")) {\n\t\t\tif (size == 4)\n\t\t\t{\n"
                "\t\t\t\treturn dllConnect(info[1], info[2], (loggingIf::loggingIfLevel)toLevel(info[3]));\n\t\t\t}\n\t\t}\n\n"
                "\t\tif (!strcmp(info[0], \"isConnected\")) {\n\t\t\tif (size == 1)\n\t\t\t{\n"
                "\t\t\t\treturn dllIsConnected();\n\t\t\t}\n\t\t}\n\n"
                "\t\tif (!strcmp(info[0], \"applyConfig\")) {\n\t\t\tif (size == 2)\n\t\t\t{\n"
                "\t\t\t\treturn dllApplyConfig(info[1]);\n\t\t\t}\n\t\t}\n\n");
        for (const libraryRecord& r : records) {
            const std::string cName = withoutBlanks(scriptFunctionCName(r.name));
            std::string body;
            if (r.kind == 2 || r.kind == 3) {
                body = cArgumentPush + format(cCallBlockA, cName.c_str());
            } else if (r.kind == 1 && r.access == 1) {
                body = std::string(cNeedsValue) +
                       format("\t\t\tsetParameterAux(localState, (const char*)info[2], \"%s\", (const char*)info[1]);\n\n"
                              "\t\t\treturn true;\t\t} \n\n",
                              r.extra.c_str());
            } else if (r.kind == 0 && r.access == 2) {
                body = std::string(cNeedsLayer) +
                       format("\t\t\toutput = getStatsAux(localState, \"%s\", (const char*)info[1]);\n\n\t\t\treturn true;\n\t\t} \n\n",
                              r.extra.c_str());
            } else if (r.kind == 0 && r.access == 0) {
                if (r.extra.empty() && !findQueryCommandCode(cName).empty())
                    body = cArgumentPush + format(cCallBlockB, cName.c_str());
                else
                    body = std::string(cNeedsLayer) +
                           format("\t\t\toutput = getParameterTmp(ok, localState, \"%s\", (const char*)info[1]);\n\n"
                                  "\t\t\treturn ok;\n\t\t} \n\n",
                                  r.extra.c_str());
            } else {
                // No dispatcher form for this kind of record: the branch is left out.
                continue;
            }
            c.write(format("\t\tif (!strcmp(info[0], \"%s\")) { \n", r.name.c_str()));
            c.write(body);
        }
        c.write("\t}\n\n\treturn false;\n}\n");
        if (!c.commit()) failed = cFile;
    } else {
        failed = cFile;
    }

    outputFile py(pythonFile);
    if (py.isOpen()) {
        py.write(format("import ctypes\nfrom ctypes import *\n\nh = cdll.LoadLibrary('%s')\n", CONTROLLER_LIBRARY_NAME));
        py.write("\ndef connect(url, agent, level):\n\tL = [ 'connect', url, agent, str(level) ]\n"
                 "\tL = [ bytes(i, 'utf-8') for i in L ]\n\tarr = (ctypes.c_char_p * len(L))()\n\tarr[:] = L\n"
                 "\th.dllEntry(arr, len(L))\n");
        py.write("\ndef applyConfig(path):\n\tL = [ 'applyConfig', path ]\n\tL = [ bytes(i, 'utf-8') for i in L ]\n"
                 "\tarr = (ctypes.c_char_p * len(L))()\n\tarr[:] = L\n\treturn (h.dllEntry(arr, len(L)) != 0)\n");
        py.write("\ndef isConnected():\n\tL = [ 'isConnected' ]\n\tL = [ bytes(i, 'utf-8') for i in L ]\n"
                 "\tarr = (ctypes.c_char_p * len(L))()\n\tarr[:] = L\n\treturn (h.dllEntry(arr, len(L)) != 0)\n");
        for (const libraryRecord& r : records) {
            if (r.name == "listBox") continue;
            const std::string function = pythonName(r.name);
            std::vector<std::string> arguments;
            splitList(r.arguments, arguments);
            std::vector<std::string> names;
            for (const std::string& a : arguments) {
                const std::string n = pythonName(a);
                if (std::find(names.begin(), names.end(), n) == names.end()) names.push_back(n);
            }
            std::string list;
            for (const std::string& n : names) list += (list.empty() ? "" : ",") + n;
            py.write(format("\ndef %s(%s):\n", function.c_str(), list.c_str()));
            for (const std::string& n : names) {
                py.write(format("\tif type(%s) == bool:\n\t\t%s = int(%s)\n", n.c_str(), n.c_str(), n.c_str()));
                py.write(format("\tif type(%s) == int:\n\t\t%s = str(%s)\n", n.c_str(), n.c_str(), n.c_str()));
            }
            if (r.kind == 1)
                py.write(format("\tL = [ \"%s\", %s ]\n\tL = [ bytes(i, 'utf-8') for i in L ]\n"
                                "\tarr = (ctypes.c_char_p * len(L))()\n\tarr[:] = L\n\th.dllEntry(arr, len(L))\n",
                                r.name.c_str(), list.c_str()));
            else
                py.write(format("\tL = [ \"%s\", %s ]\n\tL = [ bytes(i, 'utf-8') for i in L ]\n"
                                "\tarr = (ctypes.c_char_p * len(L))()\n\tarr[:] = L\n"
                                "\tbuf = ctypes.create_string_buffer(10000)\n\th.dllEntryOut(arr, len(L), buf)\n\n"
                                "\treturn ctypes.cast(buf, ctypes.c_char_p).value.decode().split('-,-')\n\t",
                                r.name.c_str(), list.c_str()));
        }
        if (!py.commit() && failed.empty()) failed = pythonFile;
    } else if (failed.empty()) {
        failed = pythonFile;
    }
    if (!failed.empty()) return fail("cannot write " + failed);
    return 1;
}

// ---- file tools -------------------------------------------------------------------------------------

int convertFile(int mode, const std::string& input, const std::string& output) {
    filePtr in(std::fopen(input.c_str(), "rb"));
    if (!in) return fail("cannot read " + input);
    in.reset();
    // The result goes to a temporary name first: a failed run leaves an existing file as it was.
    std::string temp = output + ".XXXXXX";
    const int fd = mkstemp(temp.data());
    if (fd < 0) return fail("cannot write " + output);
    ::close(fd);
    const int result = zpipeFile(mode, input, temp);
    if (result != 0) {
        ::unlink(temp.c_str());
        return fail(result == -1 ? "cannot write " + output
                                 : (mode == 0 ? "cannot compress " : "not a complete zlib stream: ") + input);
    }
    const mode_t mask = ::umask(0);
    ::umask(mask);
    ::chmod(temp.c_str(), 0666 & ~mask);
    if (std::rename(temp.c_str(), output.c_str()) != 0) {
        ::unlink(temp.c_str());
        return fail("cannot write " + output);
    }
    return 1;
}

int writeUpdatePackage(const std::string& programFile, const std::string& file) {
    const std::string folder = getDirectory(programFile);
    const std::string packed = file.empty() ? programFile : file;
    const std::string package = joinPath(folder, "app.dz");
    const int status = convertFile(0, packed, package);
    if (status != 1) return status;
    outputFile info(joinPath(folder, "info.txt"));
    if (!info.isOpen()) return fail("cannot write " + joinPath(folder, "info.txt"));
    info.write(format("%u %s", unsigned(getFileSize(package)), PACKAGE_VERSION_TEXT));
    if (!info.commit()) return fail("cannot write " + joinPath(folder, "info.txt"));
    return 1;
}

int runCommandLineTool(const std::string& option, const std::vector<std::string>& a) {
    auto missing = [&option](const char* what) { return fail("the option " + option + " needs " + what); };
    if (option == "-se") return a.empty() ? missing("a file") : writeLayerDocumentation(a[0]);
    if (option == "-sf") return a.empty() ? missing("a file") : writeFunctionDocumentation(a[0]);
    if (option == "-pc") return a.size() < 2 ? missing("a C++ file and a Python file") : writeControllerLibrary(a[0], a[1]);
    if (option == "-dz") return a.size() < 2 ? missing("an input and an output file") : convertFile(0, a[0], a[1]);
    if (option == "-undz") return a.size() < 2 ? missing("an input and an output file") : convertFile(1, a[0], a[1]);
    return fail("unknown option " + option);
}

} // namespace vq

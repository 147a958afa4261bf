#pragma once
// The command-line tools of the controller program: the layer and script-function reference
// pages (DokuWiki), the sources of a controller library that exposes the script API to other
// programs, whole-file zlib compression and the software-update package.
//
// Every tool answers the program's exit status: 1 when it did its work, 2 (with one line on
// standard error) when an argument is missing, an input cannot be read or an output cannot be
// written.
#include "core/util/productVersion.h"

#include <string>
#include <vector>

namespace vq {

// The tool of the option with the words that follow it on the command line.
int runCommandLineTool(const std::string& option, const std::vector<std::string>& arguments);

// The built-in parameter descriptions: type code 0 boolean, 1 text, 2 number.
bool lookupParameterHelp(const std::string& name, std::string& description, int& type);

// The C function behind a script function, read from the scripting binding's source file when the
// source tree is at hand; the script name otherwise.
std::string scriptFunctionCName(const std::string& name);
// The query command code the binding's source declares for the C function; empty when none.
std::string findQueryCommandCode(const std::string& cName);
// Where those two read the binding's source (tests point it elsewhere).
void setBindingSourceFile(const std::string& path);

int writeLayerDocumentation(const std::string& file);
int writeFunctionDocumentation(const std::string& file);
int writeControllerLibrary(const std::string& cFile, const std::string& pythonFile);
// Compression (mode 0) or decompression (mode 1) of a whole file as a zlib stream.
int convertFile(int mode, const std::string& input, const std::string& output);
// "app.dz" and "info.txt" in the folder of the program file; the file packed is `file` when not
// empty, else the program file.
int writeUpdatePackage(const std::string& programFile, const std::string& file);

// The name the Python wrapper loads the controller library by.
inline constexpr const char* CONTROLLER_LIBRARY_NAME = "libvqcontroller.so";
// The version text written into "info.txt".
inline constexpr const char* PACKAGE_VERSION_TEXT = productVersionText;

} // namespace vq

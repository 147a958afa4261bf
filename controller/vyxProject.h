#pragma once
// A project: the configurations and Lua scripts a user works with, its project file (".prj")
// and the bundle of its files for export or deployment.
//
// Project file, one value a line (line feeds; a carriage return before one is accepted):
//   2105
//   <number of configurations>, then per configuration: file, name, agent address (an address
//     ending in "#" is written "0.0.0.0:0"), open flag
//   <number of scripts>, then per script: file, entry function (or "function/configuration"),
//     open flag, priority, enabled flag
//   [information text]
// File names stand without a folder: every file of a project lives in the project file's folder.
#include "core/baseObject.h"
#include "core/localThread.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vq {

class projectConfig {
public:
    const std::string& getFile() const { return file; }
    void setFile(const std::string& value) { file = value; }
    const std::string& getName() const { return name; }
    void setName(const std::string& value) { name = value; }
    const std::string& getAgentAddress() const { return agentAddress; }
    // Also marks the address as assigned.
    void setAgentAddress(const std::string& value) {
        agentAddress = value;
        addressSet = true;
    }
    uint8_t getOpen() const { return open; }
    void setOpen(uint8_t value) { open = value; }
    uint8_t isAddressSet() const { return addressSet; }
    void setAddressSet(uint8_t value) { addressSet = value; }
    bool operator==(const projectConfig&) const = default;

private:
    std::string file, name, agentAddress;
    uint8_t open = 0;
    uint8_t addressSet = 0;   // not stored in the file
};

class projectScript {
public:
    const std::string& getFile() const { return file; }
    void setFile(const std::string& value) { file = value; }
    const std::string& getEntry() const { return entry; }
    void setEntry(const std::string& value) { entry = value; }
    const std::string& getConfiguration() const { return configuration; }
    void setConfiguration(const std::string& value) { configuration = value; }
    int32_t getPriority() const { return priority; }
    void setPriority(int32_t value) { priority = value; }
    uint8_t getEnabled() const { return enabled; }
    void setEnabled(uint8_t value) { enabled = value; }
    uint8_t getOpen() const { return open; }
    void setOpen(uint8_t value) { open = value; }
    bool operator==(const projectScript&) const = default;

private:
    std::string file;
    std::string entry = "main";
    std::string configuration;
    int32_t priority = 1;
    uint8_t enabled = 1;
    uint8_t open = 0;
};

class vyxProject : public baseObject, public localThread {
public:
    vyxProject() : baseObject("vyxProject") {}
    ~vyxProject() override = default;

    // ---- hooks, in their slot order (the main window keeps its project tree in step) -----------
    virtual bool scriptAdded(const std::string& file, const std::string& entry, const std::string& configuration,
                             int32_t priority, uint8_t enabled, uint8_t open);
    virtual bool configurationAdded(const std::string& name, const std::string& file, const std::string& agentAddress,
                                    uint8_t open);
    virtual void cleared();
    virtual void scriptRemoved(const std::string& file);
    virtual void configurationRemoved(const std::string& name, const std::string& file,
                                      const std::string& agentAddress);

    // ---- entries ---------------------------------------------------------------------------------
    bool newScript(const std::string& file, const std::string& entry, const std::string& configuration,
                   int32_t priority, uint8_t enabled, uint8_t open);
    bool newConfiguration(const std::string& name, const std::string& file, const std::string& agentAddress,
                          uint8_t open);
    // Appends a copy; the hook's answer is the result (the entry stays added either way).
    bool addScript(const projectScript& entry);
    bool addConfiguration(const projectConfig& entry);
    // Adds the first configuration that load left pending; false when none is pending.
    bool addNextPendingConfiguration();
    bool removeScript(const std::string& file);
    bool removeConfiguration(const std::string& name, const std::string& file, const std::string& agentAddress);
    bool hasScript(const std::string& file) const;
    bool hasConfiguration(const std::string& name, const std::string& file) const;
    std::optional<projectScript> findScript(const std::string& file) const;
    const std::vector<projectScript>& getScripts() const { return scripts; }
    const std::vector<projectConfig>& getConfigurations() const { return configurations; }
    const std::vector<projectConfig>& getPendingConfigurations() const { return pending; }
    // The entries themselves, for changes that no hook reports (open flags, addresses).
    std::vector<projectScript>& editScripts() { return scripts; }
    std::vector<projectConfig>& editConfigurations() { return configurations; }
    // Empties both lists and the information text without the per-entry hooks, then reports
    // cleared().
    void clearEntries() {
        scripts.clear();
        configurations.clear();
        pending.clear();
        information.clear();
        cleared();
    }

    const std::string& getProjectFile() const { return projectFile; }
    // The project file the model stands for (its folder holds the project's files).
    void setProjectFile(const std::string& path) { projectFile = path; }
    const std::string& getInformation() const { return information; }
    void setInformation(const std::string& text) { information = text; }

    // ---- files -----------------------------------------------------------------------------------
    // Writes the project file (all entries, or with a restriction the configuration of that name
    // and the scripts of it or of none). The file is replaced only once it is whole, and a new
    // one is readable by its owner alone.
    bool save(const std::string& path, const std::string& restriction = std::string());
    // Reads a project file: the entries are replaced, the first configuration is added and the
    // others wait (addNextPendingConfiguration). False, with the reason in error, when the file
    // cannot be read (the system's reason), is no project file (first line not "2105"),
    // ends before the entries its counts announce, holds a count, flag or priority that is not a
    // whole number, or names a file outside its folder: the entries then stay as they were and
    // no hook runs. False also when the script hook refuses a script.
    bool load(const std::string& path, std::string* error = nullptr);
    // The same for the text of a project file read elsewhere (the path is taken as given).
    bool loadText(const std::string& path, const std::string& text, std::string* error = nullptr);
    // Writes a bundle of the project file (saved anew, with the restriction), the scripts, the
    // configurations, the "resources" folder and the other files of the project folder (not
    // exported bundles, project, dump and capture files). Without keepPath the bundle goes to a
    // new temporary file whose path replaces bundlePath; with projectName the project file keeps
    // its own name inside the bundle. False when a file name of the project leads out of its
    // folder or the bundle cannot be written.
    bool pack(std::string& bundlePath, const std::string& restriction, bool keepPath, bool projectName);

    // The folder of the project file ("." before load).
    std::string getFolder() const;

private:
    std::vector<projectScript> scripts;
    std::vector<projectConfig> configurations;
    std::string projectFile;
    std::string information;
    std::vector<projectConfig> pending;
};

} // namespace vq

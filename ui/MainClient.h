#pragma once
// The base of the main window's child windows (configuration, script and output windows): the
// current file text is the window's title and its key.
#include <QMainWindow>
#include <QString>

namespace vq {

class client;

class MainClient : public QMainWindow {
    Q_OBJECT
public:
    explicit MainClient(QWidget* parent = nullptr) : QMainWindow(parent) {}
    // The agent link of a configuration window; null for the other kinds.
    virtual client* getClient() { return nullptr; }
    // Offers to save unsaved changes; true when the window may close.
    virtual bool maybeSave() { return true; }
    const QString& currentFile() const { return curFile; }
    void setCurrentFile(const QString& file) { curFile = file; }

protected:
    QString curFile;
};

} // namespace vq

// The dialog that changes one declared value of an element (or a stack's group name): texts,
// addresses, MAC texts, numbers and files, checked before the element is told.
#include "ui/AgentClient.h"
#include "controller/client.h"
#include "core/util/addressText.h"
#include "core/util/textConversion.h"
#include "elements/networkElement.h"
#include "framework/util/fileHelpers.h"
#include "ui/dialogHelpers.h"
#include "ui/fileDialogs.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace vq {

namespace {

// Brings a chosen input file into the working folder (the project's folder). False when the
// user keeps the file there or the copy fails (said in a message).
bool copyIntoWorkingFolder(const QString& chosen) {
    const QFileInfo source(chosen);
    const QString target = QDir::current().absoluteFilePath(source.fileName());
    const QFileInfo existing(target);
    if (existing.exists()) {
        if (existing.canonicalFilePath() == source.canonicalFilePath()) return true;
        // Another file of that name (the project's own files included) is replaced only on request.
        if (askQuestion(QString("%1 already exists in the project folder.\n\nDo you want to replace it?")
                            .arg(source.fileName())) != QMessageBox::Yes)
            return false;
        if (!QFile::remove(target)) {
            showWarning(QString("Cannot replace %1 in the project folder!").arg(source.fileName()));
            return false;
        }
    }
    if (!QFile::copy(source.absoluteFilePath(), target)) {
        showWarning(QString("Cannot copy %1 into the project folder!").arg(source.fileName()));
        return false;
    }
    return true;
}

} // namespace

void AgentClient::editParameterValue(ShapeItem* box, networkElement* owner, const std::string& name) {
    bandActive = false;
    selectionShown = false;
    updateSelection();
    image->update();
    if (!owner) return;

    networkElement::paramRef record = owner->findParameter(name);
    const int kind = record ? record->kind : networkElement::initParam::text;
    const QString display = QString::fromStdString(underscoresToSpaces(name));
    std::string current;
    if (name == "Group_Name")
        current = box ? box->groupName() : std::string();
    else
        owner->getParameter(name, current);
    const QString label = QString("Please enter this interface's %1:").arg(display);
    setWindowIcon(scaledIcon(":/images/quillmar.ico"));

    QString answer;
    bool accepted = false;
    if (kind == networkElement::initParam::openFile || kind == networkElement::initParam::saveFile) {
        const QString filter = QString::fromStdString(record ? record->fileFilter : std::string()) + "All Files (*)";
        const bool save = kind == networkElement::initParam::saveFile;
        const QString chosen = askFileName(this, tr("Select Filename..."), QString::fromStdString(current), filter, save);
        if (!chosen.isEmpty()) {
            if (!save && !copyIntoWorkingFolder(chosen)) {
                setWindowIcon(QIcon(":/images/empty.png"));
                return;
            }
            answer = QString::fromStdString(getFileName(chosen.toStdString()));
            accepted = true;
        } else if (askQuestion(QString("Do you want to unset %1 ?").arg(display)) == QMessageBox::Yes) {
            accepted = true;
        }
    } else {
        answer = dialogs().getTextValue(this, PRODUCT_NAME, label, QString::fromStdString(current),
                                        record && record->masked, &accepted);
    }
    setWindowIcon(QIcon(":/images/empty.png"));
    if (!accepted) return;

    std::string text = answer.toStdString();
    if (name == "Name" && link && link->findElement(text)) {
        showInformation(tr("There is already a layer with that name!"));
        return;
    }
    if (kind == networkElement::initParam::requiredAddress ||
        (kind == networkElement::initParam::optionalAddress && !text.empty())) {
        bool ipv6 = false;
        const bool any = text == "0.0.0.0" || text == "::";
        if (!any && !isAddressWithPort(text.c_str(), ipv6)) {
            showInformation(text.empty() ? tr("address cannot be an empty string")
                                         : tr("%1 is not a valid IP format").arg(answer));
            return;
        }
        if (text == "::") ipv6 = true;
        if (owner->getTypeKey() == "ip" && name == "Address") owner->setParameter("IPv6", ipv6 ? "1" : "0");
    } else if (kind == networkElement::initParam::hardwareAddress && !text.empty()) {
        // An 802.15.4 node's extended address may also be given whole, in eight groups.
        const bool extended = owner->getTypeKey() == "802154" && isValidMacText(text.c_str(), 8);
        if (!extended && !isValidMacText(text.c_str(), 6)) {
            showInformation(tr("%1 is not a valid MAC format").arg(answer));
            return;
        }
    }
    std::string before;
    if (name == "Group_Name")
        before = current;
    else
        owner->getParameter(name, before);
    removeChar(text, '"');
    if (name == "Group_Name") {
        if (text != before) setSaved(false);
        if (box) box->setGroupName(toUpperCopy(text));
        image->update();
        return;
    }
    // A value the element refuses leaves the one it had, and the configuration unchanged.
    if (!owner->setParameter(name, text)) {
        const bool number = kind == networkElement::initParam::integer || kind == networkElement::initParam::count;
        showWarning(number ? tr("%1 is not a valid value for %2: it takes a whole number that fits it, and "
                                "nothing else")
                                 .arg(answer, display)
                           : tr("%1 is not a valid value for %2").arg(answer, display));
        image->update();
        return;
    }
    if (text != before) setSaved(false);
    image->update();
}

} // namespace vq

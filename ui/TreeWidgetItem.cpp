#include "ui/TreeWidgetItem.h"

#include "controller/vyxProject.h"

#include <QDialog>
#include <QDialogButtonBox>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTextEdit>
#include <QTreeWidget>

#include <cstdlib>

namespace vq {

bool rowTextLess(const QString& mine, const QString& other) {
    const double a = std::atof(mine.toUtf8().constData());
    const double b = std::atof(other.toUtf8().constData());
    if (a != 0 || b != 0) return a < b;
    return mine.toLower() < other.toLower();
}

bool TreeWidgetItem::operator<(const QTreeWidgetItem& other) const {
    const QTreeWidget* view = treeWidget();
    const int column = view ? view->sortColumn() : 0;
    return rowTextLess(text(column), other.text(column));
}

bool projectScriptPriorityLess(const projectScript& a, const projectScript& b) {
    return uint32_t(a.getPriority()) < uint32_t(b.getPriority());
}

void bindNameField(QLineEdit* field, QDialogButtonBox* box) {
    QObject::connect(field, &QLineEdit::textChanged, box, [box](const QString& text) {
        if (QPushButton* ok = box->button(QDialogButtonBox::Ok)) ok->setEnabled(!text.isEmpty());
    });
}

void bindButtonBox(QDialogButtonBox* box, QDialog* dialog) {
    QObject::connect(box, &QDialogButtonBox::clicked, dialog, [box, dialog](QAbstractButton* button) {
        if (button == box->button(QDialogButtonBox::Ok)) dialog->accept();
        else dialog->reject();
    });
}

void bindInformationText(QPlainTextEdit* field, QDialogButtonBox* box) {
    QObject::connect(field, &QPlainTextEdit::textChanged, box, [box] {
        if (QPushButton* ok = box->button(QDialogButtonBox::Ok)) ok->setEnabled(true);
    });
}

void bindContactText(QTextEdit* field, QDialogButtonBox* box) {
    QObject::connect(field, &QTextEdit::textChanged, box, [box, field] {
        if (QPushButton* ok = box->button(QDialogButtonBox::Ok)) ok->setEnabled(!field->toPlainText().isEmpty());
    });
}

} // namespace vq

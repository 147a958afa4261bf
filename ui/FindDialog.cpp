/*
 * Builds the search dialog for one of two modes, fixed at construction, and keeps its default
 * button in step with the search field. The constructor makes the widgets, connects them and lays
 * them out; from then on each edit of the search text runs onFindTextChanged. No searching is done
 * here: the widgets only hold the input.
 */
#include "ui/FindDialog.h"

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace vq {

FindDialog::FindDialog(QWidget* parent, bool replace) : QDialog(parent), replaceMode(replace) {
    findLabel = new QLabel(tr("Find &what:"));
    findEdit = new QLineEdit;
    findLabel->setBuddy(findEdit);
    connect(findEdit, &QLineEdit::textChanged, this, &FindDialog::onFindTextChanged);
    replaceLabel = new QLabel(tr("Re&place with:"));
    replaceEdit = new QLineEdit;
    replaceLabel->setBuddy(replaceEdit);

    caseCheckBox = new QCheckBox(tr("Match &case"));
    fromStartCheckBox = new QCheckBox(tr("Search from &start"));
    fromStartCheckBox->setChecked(true);
    wholeWordsCheckBox = new QCheckBox(tr("&Whole words"));
    backwardCheckBox = new QCheckBox(tr("Search &backward"));

    defaultButton = new QPushButton(replaceMode ? tr("&Replace") : tr("&Find"));
    defaultButton->setDefault(true);
    // The field starts empty and textChanged reports only later edits, so the disabled state has
    // to be set by hand.
    defaultButton->setEnabled(false);
    moreButton = new QPushButton(tr("&More"));
    moreButton->setCheckable(true);
    // An auto-default button with the focus would take Return from the default button.
    moreButton->setAutoDefault(false);

    buttonBox = new QDialogButtonBox(Qt::Vertical);
    buttonBox->addButton(defaultButton, QDialogButtonBox::ActionRole);
    if (replaceMode) {
        // Made in replace mode only; in find mode the pointer stays null.
        replaceAllButton = new QPushButton(tr("Replace &All"));
        buttonBox->addButton(replaceAllButton, QDialogButtonBox::ActionRole);
    }
    buttonBox->addButton(moreButton, QDialogButtonBox::ActionRole);

    extension = new QWidget;
    auto* extensionLayout = new QVBoxLayout;
    extensionLayout->setContentsMargins(0, 0, 0, 0);
    extensionLayout->addWidget(wholeWordsCheckBox);
    extensionLayout->addWidget(backwardCheckBox);
    extension->setLayout(extensionLayout);
    extension->hide();
    connect(moreButton, &QAbstractButton::toggled, extension, &QWidget::setVisible);

    // The labels in one column and the fields in the next, so that both fields start at one x
    // and end at one x whatever the labels' lengths.
    auto* fields = new QGridLayout;
    fields->addWidget(findLabel, 0, 0);
    fields->addWidget(findEdit, 0, 1);
    if (replaceMode) {
        fields->addWidget(replaceLabel, 1, 0);
        fields->addWidget(replaceEdit, 1, 1);
    } else {
        // Not placed in find mode, yet owned by the dialog.
        replaceLabel->setParent(this);
        replaceEdit->setParent(this);
        // A child outside the layout would otherwise appear at the dialog's top left corner.
        replaceLabel->hide();
        replaceEdit->hide();
    }
    auto* left = new QVBoxLayout;
    left->addLayout(fields);
    left->addWidget(caseCheckBox);
    left->addWidget(fromStartCheckBox);

    auto* grid = new QGridLayout;
    // Ties the dialog to its size hint, so it grows and shrinks as the extension is shown or
    // hidden.
    grid->setSizeConstraint(QLayout::SetFixedSize);
    grid->addLayout(left, 0, 0);
    grid->addWidget(buttonBox, 0, 1);
    grid->addWidget(extension, 1, 0, 1, 2);
    grid->setRowStretch(2, 1);
    setLayout(grid);
    setWindowTitle(tr("Find..."));
}

void FindDialog::onFindTextChanged(const QString& text) {
    defaultButton->setEnabled(!text.isEmpty());
}

} // namespace vq

#pragma once
// The modal dialog of Find and Replace: the search text, in replace mode the replacement, and the
// four search options; the buttons act through the script window's slots.
#include <QDialog>

class QCheckBox;
class QDialogButtonBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace vq {

class FindDialog : public QDialog {
    Q_OBJECT
public:
    FindDialog(QWidget* parent, bool replaceMode);

    QLabel* findLabel;
    QLineEdit* findEdit;
    QLabel* replaceLabel;
    QLineEdit* replaceEdit;
    QCheckBox* caseCheckBox;
    QCheckBox* fromStartCheckBox;
    QCheckBox* wholeWordsCheckBox;
    QCheckBox* backwardCheckBox;
    QDialogButtonBox* buttonBox;
    QPushButton* defaultButton;
    QPushButton* replaceAllButton = nullptr;
    QPushButton* moreButton;
    QWidget* extension;
    bool isReplaceMode() const { return replaceMode; }

public slots:
    void onFindTextChanged(const QString& text);

private:
    bool replaceMode;
};

} // namespace vq

#pragma once
// What the Results, Events, Commands and Watcher views share: the time stamp of a row, the shown
// form of a text, and the selector entries that refer to an element through its guard.
#include "elements/elementGuard.h"
#include "elements/eventList.h"

#include <QMetaType>
#include <QString>

#include <memory>
#include <string>

class QComboBox;
class QTreeWidget;
class QTreeWidgetItem;

Q_DECLARE_METATYPE(std::shared_ptr<vq::elementGuard>)

namespace vq {

// "%a %x %X" of the local time in the C locale, then "." and the milliseconds in three digits.
QString rowTimeStamp(const eventElement& row);
// Every "_" a blank.
QString underscoresToBlanks(const QString& text);
QString underscoresToBlanks(const std::string& text);
// The selector label of an element's tag: the name, then ":" and the tag unless it is "none".
QString elementLabel(const QString& name, const QString& tag);
// The tag of a selector label: the text after its first ":", or "none".
QString labelTag(const QString& label);
// The guard a selector entry keeps (null for an entry of no element).
std::shared_ptr<elementGuard> itemGuard(const QComboBox* combo, int index);
// The index of the entry with exactly that text, -1 when there is none.
int findExactItem(const QComboBox* combo, const QString& text);
// Appends a row at the end (position -1) or at that top-level index and makes it visible; both
// columns left-aligned.
QTreeWidgetItem* addTimedRow(QTreeWidget* tree, const QString& stamp, const QString& text, int position);

} // namespace vq

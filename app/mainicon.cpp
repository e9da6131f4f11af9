/*
 * Turns XPM data compiled into the program into a QIcon.
 */
#include "app/mainicon.h"

#include <QIcon>
#include <QPixmap>

#include "app/mainicon.xpm"

// QPixmap needs the QApplication constructed first.
QIcon MainIcon() { return QIcon(QPixmap(mainicon_xpm)); }

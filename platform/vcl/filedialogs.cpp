/*
 * Runs Qt's file dialog for opening or saving and keeps the choice for the next run. Execute
 * builds a new dialog each time, lets the virtual Prepare set the mode, then applies the filter,
 * folder and name. Paths cross into Qt and back through QFile's name encoding.
 */
#include "vcl/filedialogs.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>

#include "vcl/qtext.h"

namespace vcl {

void TOpenDialog::Prepare(QFileDialog& dialog) const {
  dialog.setObjectName(QStringLiteral("OpenDialog"));
  dialog.setAcceptMode(QFileDialog::AcceptOpen);
  dialog.setFileMode(QFileDialog::ExistingFile);
}

void TSaveDialog::Prepare(QFileDialog& dialog) const {
  dialog.setObjectName(QStringLiteral("SaveDialog"));
  dialog.setAcceptMode(QFileDialog::AcceptSave);
  dialog.setFileMode(QFileDialog::AnyFile);
  dialog.setDefaultSuffix(ToQString(defaultExt_));
}

bool TOpenDialog::Execute() {
  QFileDialog dialog(QApplication::activeWindow(), ToQString(title_));
  dialog.setOption(QFileDialog::DontUseNativeDialog);
  Prepare(dialog);
  if (!filter_.empty()) dialog.setNameFilters(ToQString(filter_).split(QStringLiteral(";;")));
  dialog.setDirectory(initialDir_.empty() ? QDir::currentPath() : QFile::decodeName(initialDir_.c_str()));
  // Only the last part of the name is used, so the folder still comes from InitialDir: "/a/b.csv"
  // preselects "b.csv" there.
  if (!fileName_.empty()) dialog.selectFile(QFileInfo(QFile::decodeName(fileName_.c_str())).fileName());
  // Returning here leaves FileName and InitialDir as they were.
  if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return false;
  const QString chosen = dialog.selectedFiles().front();
  // File names are the system's bytes, not text in the locale's character set.
  fileName_ = QFile::encodeName(chosen).toStdString();
  initialDir_ = QFile::encodeName(QFileInfo(chosen).absolutePath()).toStdString();
  return true;
}

}  // namespace vcl

#pragma once
// The file dialogs: Qt's own (never the desktop's), modal over the active
// window, opening in InitialDir. Execute returns true when the user chose a
// file, which is then FileName, and InitialDir becomes its folder, so that a
// dialog kept for the session opens where the user last was.

#include "rtl/sysutils.h"
#include "vcl/controls.h"
#include "vcl/system.h"

class QFileDialog;

namespace vcl {

class TOpenDialog : public TComponent {
 public:
  TOpenDialog() = default;

  const AnsiString& Title() const { return title_; }
  void SetTitle(const AnsiString& title) { title_ = title; }
  // Qt's filter text: "Data files (*.csv);;All files (*)".
  const AnsiString& Filter() const { return filter_; }
  void SetFilter(const AnsiString& filter) { filter_ = filter; }
  const AnsiString& InitialDir() const { return initialDir_; }
  void SetInitialDir(const AnsiString& dir) { initialDir_ = dir; }
  const AnsiString& FileName() const { return fileName_; }
  void SetFileName(const AnsiString& fileName) { fileName_ = fileName; }

  // Shows the dialog and waits until it is closed.
  bool Execute();

 protected:
  // The save dialog's changes to the dialog before it is shown.
  virtual void Prepare(QFileDialog& dialog) const;

 private:
  AnsiString title_;
  AnsiString filter_;
  AnsiString initialDir_;
  AnsiString fileName_;
};

// Asks for a file to write: a file that exists is confirmed before it is
// chosen, and a name typed without an extension gets DefaultExt.
class TSaveDialog : public TOpenDialog {
 public:
  const AnsiString& DefaultExt() const { return defaultExt_; }
  void SetDefaultExt(const AnsiString& ext) { defaultExt_ = ext; }

 protected:
  void Prepare(QFileDialog& dialog) const override;

 private:
  AnsiString defaultExt_;
};

}  // namespace vcl

#pragma once
// The main window's commands on files, all in the grid's pop-up menu with
// their keys: open a data file (Ctrl+O) or a model (Ctrl+M), reload both from
// disk (F5), save the grid (Ctrl+S), copy the selected cells (Ctrl+C), open
// the equity chart (Ctrl+E, the window's own action); and files dropped on
// the window. A data file is loaded by LoadDataFile and a
// model opened by LoadModel, as at start-up, with their messages and
// progress; each is loaded apart first, so that one that fails leaves the
// window as it was (grid, labels, model, button).

#include <chrono>
#include <memory>
#include <vector>

#include "datagrid/loader.h"
#include "rtl/sysutils.h"
#include "vcl/filedialogs.h"
#include "vcl/menus.h"
#include "vcl/progress.h"
#include "vcl/system.h"

class TForm1;

// How long a load or a save of the window runs before its progress window
// shows (vcl/progress.h); tests set it to nothing to have the window at once.
inline std::chrono::milliseconds FileProgressDelay{vcl::TLoadProgress::DefaultDelay};

class FileCommands {
 public:
  // Puts the pop-up menu on form's grid and takes the drops on form.
  explicit FileCommands(TForm1& form);
  ~FileCommands();
  FileCommands(const FileCommands&) = delete;
  FileCommands& operator=(const FileCommands&) = delete;

  // Loads fileName into the grid and shows its name and row count; raises
  // what LoadDataFile raises, the window then as it was. The grid gets a
  // column for each field of the file's widest record (at least the
  // example's six), and the result columns after them; quoted fields are
  // read as FileKind::kOpened says. False, the window as it was and nothing
  // said, when the user cancels the load in its progress window.
  bool OpenDataFile(const vcl::AnsiString& fileName);
  // Opens fileName as the model; false, after LoadModel's error box, when it
  // does not open, the window and the server object then as they were.
  bool OpenModel(const vcl::AnsiString& fileName);
  // The files the labels name, again: the data file, read as it was read
  // before (the start-up file as at start-up), then the model (not when the
  // data file's load is cancelled).
  void ReloadBoth();
  // Writes the grid into fileName as a comma-separated file (save::SaveGrid),
  // with the load's kind of progress window for a long save. False, the file
  // as it was, when the user cancels the save in that window.
  bool SaveResults(const vcl::AnsiString& fileName);
  // Each file to where it belongs by what it holds: a model file opens as the
  // model, any other as the data file. More than one of either kind is
  // refused in an error box. A data file's load cancelled opens no model.
  void OpenFiles(const std::vector<vcl::AnsiString>& files);

  vcl::TPopupMenu& GridMenu() { return *menu_; }

 private:
  void OpenDataFileClick(vcl::TObject* Sender);
  void OpenModelClick(vcl::TObject* Sender);
  void ReloadClick(vcl::TObject* Sender);
  void SaveResultsClick(vcl::TObject* Sender);
  void CopyClick(vcl::TObject* Sender);
  // OpenDataFile, the file's fields read as `kind` says.
  bool LoadData(const vcl::AnsiString& fileName, FileKind kind);
  // Runs the dialog in the folder last chosen in any of them.
  bool Choose(vcl::TOpenDialog& dialog);

  TForm1& form_;
  std::unique_ptr<vcl::TPopupMenu> menu_;
  vcl::TOpenDialog openData_;
  vcl::TOpenDialog openModel_;
  vcl::TSaveDialog saveResults_;
  vcl::AnsiString lastFolder_;
  // How the data file shown was read, for its reload.
  FileKind dataKind_;
};

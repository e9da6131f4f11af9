#include "app/filecommands.h"

#include "app/arguments.h"
#include "app/mainform.h"
#include "datagrid/columnwidths.h"
#include "datagrid/layout.h"
#include "datagrid/load/field_count.h"
#include "datagrid/loader.h"
#include "datagrid/save/csv.h"
#include "model/loadmodel.h"
#include "model/modelserver.h"
#include "rtl/locale.h"
#include "rtl/memory.h"
#include "vcl/dialogs.h"
#include "vcl/forms.h"
#include "vcl/progress.h"
#include "vcl/stdctrls.h"
#include "vcl/stringgrid/bulk.h"
#include "vcl/stringgrid/keys.h"

using vcl::AnsiString;
using vcl::TObject;

namespace {

// Binds a handler of the commands to a menu item.
vcl::TNotifyEvent On(FileCommands* commands, void (FileCommands::*handler)(TObject*)) {
  return [commands, handler](TObject* sender) { (commands->*handler)(sender); };
}

}  // namespace

FileCommands::FileCommands(TForm1& form)
    : form_(form),
      menu_(std::make_unique<vcl::TPopupMenu>(*form.StringGrid1)),
      dataKind_(StartupFiles.dataNamed ? FileKind::kOpened : FileKind::kStartUp) {
  menu_->SetName("GridMenu");
  menu_->Add("Open data file...", "Ctrl+O", On(this, &FileCommands::OpenDataFileClick));
  menu_->Add("Open model...", "Ctrl+M", On(this, &FileCommands::OpenModelClick));
  menu_->Add("Reload both from disk", "F5", On(this, &FileCommands::ReloadClick));
  menu_->AddSeparator();
  menu_->Add("Save results as...", "Ctrl+S", On(this, &FileCommands::SaveResultsClick));
  // The grid's own copy key: heard while the grid has focus, as before.
  menu_->Add("Copy", "Ctrl+C", On(this, &FileCommands::CopyClick), vcl::scControl);
  // The chart's own action, whose Ctrl+E the window hears already.
  if (QAction* chart = form.EquityChartAction()) {
    menu_->AddSeparator();
    menu_->AddAction(chart);
  }

  openData_.SetTitle("Open data file");
  openData_.SetFilter("Data files (*.csv *.txt);;All files (*)");
  openModel_.SetTitle("Open model");
  openModel_.SetFilter("Model files (*.md *.txt);;All files (*)");
  saveResults_.SetTitle("Save results as");
  saveResults_.SetFilter("Comma-separated files (*.csv);;All files (*)");
  saveResults_.SetDefaultExt("csv");

  form.SetOnDropFiles([this](TObject*, const std::vector<AnsiString>& files) { OpenFiles(files); });
}

FileCommands::~FileCommands() = default;

bool FileCommands::OpenDataFile(const AnsiString& fileName) { return LoadData(fileName, FileKind::kOpened); }

bool FileCommands::LoadData(const AnsiString& fileName, FileKind kind) {
  // Whatever ends the load, once the hidden grid and with it the old cells
  // (after a swap) or the new ones (after a failure or Cancel) are freed:
  // what the allocator keeps of them goes back to the system, so that one
  // grid's worth stays.
  struct ReturnHeap {
    ~ReturnHeap() { rtl::ReturnFreeHeap(); }
  } returnHeap;
  // The file goes into a grid of the same make out of sight, whose cells
  // take the place of those on screen once the whole file is in; the old
  // cells go with it.
  vcl::TForm scratch(nullptr);
  auto* grid = new vcl::TStringGrid(&scratch);
  layout::ConfigureDataGrid(*grid);
  grid->SetRowCapacity(form_.StringGrid1->RowCapacity());
  // A column for each data field of the widest line, six at least, then the
  // results: an opened file's counted as it is loaded.
  if (kind == FileKind::kStartUp) grid->SetColCount(layout::ColumnsForFields(load::DataFieldsOf(fileName)));
  auto* numRows = new vcl::TLabel(&scratch);
  try {
    vcl::TLoadProgress progress(fileName, FileProgressDelay);
    LoadDataFile(
        *grid, *numRows, fileName, [&progress](int linesRead, int lineCount) { progress.Step(linesRead, lineCount); },
        kind);
  } catch (const vcl::ECancelled&) {
    return false;
  }
  vcl::bulk::TakeRows(*form_.StringGrid1, *grid);
  FitColumnWidths(*form_.StringGrid1);
  form_.lblNumRows->SetCaption(numRows->Caption());
  form_.lblDataFile->SetCaption(fileName);
  dataKind_ = kind;
  form_.GridReplaced();
  return true;
}

bool FileCommands::OpenModel(const AnsiString& fileName) {
  // LoadModel fills controls of the same kinds out of sight; the server
  // object it leaves in ModelServer is kept only when the model opened.
  vcl::TForm scratch(nullptr);
  auto* formula = new vcl::TLabel(&scratch);
  auto* inputs = new vcl::TListBox(&scratch);
  auto* fire = new vcl::TButton(&scratch);
  fire->SetEnabled(false);
  const ole::OleVariant previous = ModelServer;
  bool opened = false;
  try {
    opened = LoadModel({*formula, *inputs, *fire}, fileName);
  } catch (...) {
    ModelServer = previous;
    throw;
  }
  if (!opened) {
    ModelServer = previous;
    return false;
  }
  form_.lblFormula->SetCaption(formula->Caption());
  vcl::TStrings& shown = form_.lstInputs->Items();
  shown.BeginUpdate();
  shown.Clear();
  for (int i = 0; i < inputs->Items().Count(); ++i) shown.Add(inputs->Items().Strings(i));
  shown.EndUpdate();
  form_.cmdFireVelvorn->SetEnabled(fire->Enabled());
  form_.lblModelFile->SetCaption(fileName);
  return true;
}

void FileCommands::ReloadBoth() {
  // A data file that no longer loads is reported, and the model is still
  // read again; one the user cancels leaves the model as it was, too.
  try {
    if (!LoadData(form_.lblDataFile->Caption(), dataKind_)) return;
  } catch (const std::exception& failure) {
    vcl::Application->HandleException(failure);
  }
  OpenModel(form_.lblModelFile->Caption());
}

bool FileCommands::SaveResults(const AnsiString& fileName) {
  try {
    vcl::TLoadProgress progress(vcl::pwSaving, fileName, FileProgressDelay);
    save::SaveGrid(
        *form_.StringGrid1, fileName,
        [&progress](int rowsWritten, int rowCount) { progress.Step(rowsWritten, rowCount); },
        vcl::UserFormatSettings().DecimalSeparator);
  } catch (const vcl::ECancelled&) {
    return false;
  }
  return true;
}

void FileCommands::OpenFiles(const std::vector<AnsiString>& files) {
  std::vector<AnsiString> data, models;
  for (const AnsiString& file : files) (IsModelFile(file) ? models : data).push_back(file);
  if (data.size() > 1 || models.size() > 1) {
    vcl::MessageDlg("Drop one data file, one model file, or one of each.", vcl::mtError, {vcl::mbOK}, 0);
    return;
  }
  // A data file's load cancelled leaves the model as it was, too.
  if (!data.empty() && !OpenDataFile(data.front())) return;
  if (!models.empty()) OpenModel(models.front());
}

bool FileCommands::Choose(vcl::TOpenDialog& dialog) {
  if (!lastFolder_.empty()) dialog.SetInitialDir(lastFolder_);
  if (!dialog.Execute()) return false;
  lastFolder_ = dialog.InitialDir();
  return true;
}

void FileCommands::OpenDataFileClick(TObject*) {
  if (Choose(openData_)) OpenDataFile(openData_.FileName());
}

void FileCommands::OpenModelClick(TObject*) {
  if (Choose(openModel_)) OpenModel(openModel_.FileName());
}

void FileCommands::ReloadClick(TObject*) { ReloadBoth(); }

void FileCommands::SaveResultsClick(TObject*) {
  if (Choose(saveResults_)) SaveResults(saveResults_.FileName());
}

void FileCommands::CopyClick(TObject*) { vcl::CopySelection(*form_.StringGrid1); }

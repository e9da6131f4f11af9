#pragma once
// The example's one window: the model group (model file, formula, inputs), the
// data group (data file, row count, the grid) and the "Fire Model" button.
// FormCreate fills it before it is first shown, from the start-up files
// (app/arguments.h).

#include <QPointer>

#include <memory>

#include "app/filecommands.h"
#include "vcl/forms.h"
#include "vcl/stdctrls.h"
#include "vcl/stringgrid/stringgrid.h"

class EquityChart;
class QAction;
namespace model {
struct FiredEquity;
}

class TForm1 : public vcl::TForm {
 public:
  vcl::TButton* cmdFireVelvorn = nullptr;
  vcl::TGroupBox* GroupBox1 = nullptr;
  vcl::TLabel* Label1 = nullptr;
  vcl::TLabel* lblModelFile = nullptr;
  vcl::TLabel* Label2 = nullptr;
  vcl::TLabel* lblFormula = nullptr;
  vcl::TLabel* Label3 = nullptr;
  vcl::TListBox* lstInputs = nullptr;
  vcl::TGroupBox* GroupBox2 = nullptr;
  vcl::TStringGrid* StringGrid1 = nullptr;
  vcl::TLabel* Label4 = nullptr;
  vcl::TLabel* lblDataFile = nullptr;
  vcl::TLabel* Label5 = nullptr;
  vcl::TLabel* lblNumRows = nullptr;
  // Opening, reloading and saving files, and the grid's pop-up menu.
  std::unique_ptr<FileCommands> Files;

  void cmdFireVelvornClick(vcl::TObject* Sender);
  void FormCreate(vcl::TObject* Sender);

  explicit TForm1(vcl::TComponent* Owner);
  ~TForm1() override;

  // The equity chart window of the grid, opened (or raised) and refreshed
  // with the last fire's time. EquityChartAction runs it on Ctrl+E anywhere
  // in the window, and is the one to put into a menu; the window shows no
  // trace of it.
  void ShowEquityChart();
  QAction* EquityChartAction() const { return equityChartAction_; }
  // The chart window, once it has been opened.
  EquityChart* EquityChartWindow() const;
  // The grid holds the rows of a file opened or reloaded: the chart, when it
  // shows, draws them rather than what the last fire left in the grid before.
  void GridReplaced();

 private:
  void CreateModelGroup();
  void CreateDataGroup();

  // Shows the grid's curve in the chart: what the last fire left while the
  // grid holds what it wrote, else the grid read anew.
  void RefreshEquityChart();

  QAction* equityChartAction_ = nullptr;
  QPointer<EquityChart> equityChart_;
  std::shared_ptr<const model::FiredEquity> fired_;
  double lastFireSeconds_ = -1;  // negative until a fire has run
};

extern TForm1* Form1;

// Where a window of the given extent starts when centred on a screen of the
// given extent: the difference halved, truncated toward zero, negative when the
// window is the larger.
int CentredOn(int screenExtent, int windowExtent);

#include "app/mainform.h"

#include <QAction>
#include <QKeySequence>
#include <chrono>
#include <memory>

#include "app/arguments.h"
#include "app/equitychart.h"
#include "datagrid/layout.h"
#include "datagrid/loader.h"
#include "model/equity.h"
#include "model/firing.h"
#include "model/loadmodel.h"
#include "rtl/memory.h"
#include "vcl/progress.h"
#include "vcl/stringgrid/bulk.h"

using namespace vcl;

TForm1* Form1 = nullptr;

int CentredOn(int screenExtent, int windowExtent) { return (screenExtent - windowExtent) / 2; }

namespace {

// Gives the grid rows x cols cells, all empty.
void EmptyGrid(TStringGrid& grid, int rows, int cols) {
  grid.SetRowCount(rows);
  grid.SetColCount(cols);
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < cols; ++c)
      if (!grid.CellText(c, r).empty()) grid.SetCells(c, r, "");
}

}  // namespace

TForm1::TForm1(TComponent* Owner) : TForm(Owner) {
  SetName("Form1");
  SetBounds(0, 0, 698, 525);
  SetCaption("Velvorn Runtime  Server Programming Example For Orvanta");
  SetColor(clBtnFace);
  Font().SetCharset(ANSI_CHARSET);
  Font().SetColor(clWindowText);
  Font().SetHeight(-11);
  Font().SetName("Microsoft Sans Serif");
  Font().SetStyle(0);

  cmdFireVelvorn = new TButton(this);
  cmdFireVelvorn->SetName("cmdFireVelvorn");
  cmdFireVelvorn->SetBounds(277, 453, 119, 31);
  cmdFireVelvorn->SetCaption("Fire Model");
  cmdFireVelvorn->SetEnabled(false);
  cmdFireVelvorn->SetTabOrder(0);
  cmdFireVelvorn->SetOnClick(this, &TForm1::cmdFireVelvornClick);

  CreateModelGroup();
  CreateDataGroup();

  equityChartAction_ = new QAction(QStringLiteral("Equity chart"), Widget());
  equityChartAction_->setObjectName(QStringLiteral("equityChartAction"));
  equityChartAction_->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_E));
  equityChartAction_->setShortcutContext(Qt::WindowShortcut);
  QObject::connect(equityChartAction_, &QAction::triggered, Widget(), [this] { ShowEquityChart(); });
  Widget()->addAction(equityChartAction_);
  Files = std::make_unique<FileCommands>(*this);

  SetOnCreate(this, &TForm1::FormCreate);
  DoCreate();
}

// The commands go before the controls they work on.
TForm1::~TForm1() { Files.reset(); }

void TForm1::CreateModelGroup() {
  GroupBox1 = new TGroupBox(this);
  GroupBox1->SetName("GroupBox1");
  GroupBox1->SetBounds(1, 3, 687, 125);
  GroupBox1->SetCaption("Velvorn Model");
  GroupBox1->SetTabOrder(1);

  Label1 = new TLabel(GroupBox1);
  Label1->SetName("Label1");
  Label1->SetBounds(16, 16, 0, 0);
  Label1->SetCaption("Model file:");

  lblModelFile = new TLabel(GroupBox1);
  lblModelFile->SetName("lblModelFile");
  lblModelFile->SetAutoSize(false);
  lblModelFile->SetBounds(69, 15, 364, 15);
  lblModelFile->SetColor(clBtnHighlight);
  lblModelFile->SetCaption("lblModelFile");

  Label2 = new TLabel(GroupBox1);
  Label2->SetName("Label2");
  Label2->SetBounds(16, 37, 0, 0);
  Label2->SetCaption("Formula:");

  lblFormula = new TLabel(GroupBox1);
  lblFormula->SetName("lblFormula");
  lblFormula->SetAutoSize(false);
  lblFormula->SetBounds(16, 53, 417, 59);
  lblFormula->SetColor(clBtnHighlight);
  lblFormula->SetWordWrap(true);
  lblFormula->SetCaption("lblFormula");

  Label3 = new TLabel(GroupBox1);
  Label3->SetName("Label3");
  Label3->SetBounds(448, 37, 0, 0);
  Label3->SetCaption("Inputs:");

  lstInputs = new TListBox(GroupBox1);
  lstInputs->SetName("lstInputs");
  lstInputs->SetBounds(448, 50, 145, 61);
  lstInputs->SetItemHeight(13);
  lstInputs->SetTabOrder(0);
}

void TForm1::CreateDataGroup() {
  GroupBox2 = new TGroupBox(this);
  GroupBox2->SetName("GroupBox2");
  GroupBox2->SetBounds(1, 132, 687, 309);
  GroupBox2->SetCaption("Data");
  GroupBox2->SetTabOrder(2);

  StringGrid1 = new TStringGrid(GroupBox2);
  StringGrid1->SetName("StringGrid1");
  StringGrid1->SetBounds(8, 64, 671, 237);
  layout::ConfigureDataGrid(*StringGrid1);
  StringGrid1->SetTabOrder(0);

  Label4 = new TLabel(GroupBox2);
  Label4->SetName("Label4");
  Label4->SetBounds(8, 20, 0, 0);
  Label4->SetCaption("Data file:");

  lblDataFile = new TLabel(GroupBox2);
  lblDataFile->SetName("lblDataFile");
  lblDataFile->SetAutoSize(false);
  lblDataFile->SetBounds(64, 20, 369, 15);
  lblDataFile->SetColor(clBtnHighlight);
  lblDataFile->SetCaption("lblDataFile");

  Label5 = new TLabel(GroupBox2);
  Label5->SetName("Label5");
  Label5->SetBounds(8, 40, 0, 0);
  Label5->SetCaption("Number of data rows:");

  lblNumRows = new TLabel(GroupBox2);
  lblNumRows->SetName("lblNumRows");
  lblNumRows->SetAutoSize(false);
  lblNumRows->SetBounds(112, 40, 57, 15);
  lblNumRows->SetColor(clBtnHighlight);
  lblNumRows->SetCaption("222");
}

void TForm1::FormCreate(TObject* /*Sender*/) {
  // Centred on the primary screen, counted from its own corner, which need not
  // be the desktop's.
  const TMonitor primary = Screen->PrimaryMonitor();
  SetLeft(primary.Left() + CentredOn(primary.Width(), Width()));
  SetTop(primary.Top() + CentredOn(primary.Height(), Height()));
  lblModelFile->SetCaption(StartupFiles.modelFile);
  lblDataFile->SetCaption(StartupFiles.dataFile);
  const int rowsBefore = StringGrid1->RowCount(), colsBefore = StringGrid1->ColCount();
  const AnsiString numRowsBefore = lblNumRows->Caption();
  try {
    // A load that takes long shows how far it has got; a quick one nothing.
    TLoadProgress progress(lblDataFile->Caption(), FileProgressDelay);
    // A file named on the command line is one the user opens.
    LoadDataFile(
        *StringGrid1, *lblNumRows, lblDataFile->Caption(),
        [&progress](int linesRead, int lineCount) { progress.Step(linesRead, lineCount); },
        StartupFiles.dataNamed ? FileKind::kOpened : FileKind::kStartUp);
  } catch (const ECancelled&) {
    // The window as a load that never ran leaves it: the empty grid, the
    // row count's label, and no model (nor Fire Model) for the empty grid.
    EmptyGrid(*StringGrid1, rowsBefore, colsBefore);
    lblNumRows->SetCaption(numRowsBefore);
    rtl::ReturnFreeHeap();
    return;
  }
  LoadModel({*lblFormula, *lstInputs, *cmdFireVelvorn}, lblModelFile->Caption());
}

void TForm1::cmdFireVelvornClick(TObject* /*Sender*/) {
  // One fire at a time: the button stays disabled while it runs, and clicks
  // made meanwhile are dropped (vcl/modalwait.h), not run afterwards.
  if (!cmdFireVelvorn->Enabled()) return;
  cmdFireVelvorn->SetEnabled(false);
  struct Enable {
    TButton& button;
    ~Enable() { button.SetEnabled(true); }
  } enable{*cmdFireVelvorn};
  const auto start = std::chrono::steady_clock::now();
  // The fire gathers what the chart draws only while the chart is open: it
  // costs the fire a little, and a chart opened later reads the grid.
  const bool charted = equityChart_ != nullptr && equityChart_->isVisible();
  auto fired = charted ? std::make_shared<model::FiredEquity>() : nullptr;
  fired_.reset();
  FireModel(*StringGrid1, fired.get());
  lastFireSeconds_ = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (fired && fired->revision != 0) fired_ = std::move(fired);
  if (equityChart_) RefreshEquityChart();
}

void TForm1::RefreshEquityChart() {
  if (fired_ && fired_->revision == vcl::bulk::StoreOf(*StringGrid1).Revision()) {
    equityChart_->ShowFired(fired_, *StringGrid1, lastFireSeconds_);
    return;
  }
  fired_.reset();
  equityChart_->Refresh(*StringGrid1, lastFireSeconds_);
}

EquityChart* TForm1::EquityChartWindow() const { return equityChart_; }

void TForm1::GridReplaced() {
  fired_.reset();
  if (equityChart_ && equityChart_->isVisible()) RefreshEquityChart();
}

void TForm1::ShowEquityChart() {
  if (!equityChart_) equityChart_ = new EquityChart(Widget());
  RefreshEquityChart();
  equityChart_->show();
  equityChart_->raise();
  equityChart_->activateWindow();
}

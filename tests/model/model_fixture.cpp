/*
 * Builds the window that a model test works on and takes it down in a fixed order. The form owns
 * the label, list, button and grid, so the plain pointers to them need no deletes of their own.
 * ModelTest registers the scripted server before the test body can call it, and ModelServer is
 * cleared once the form has gone.
 */
#include "model_fixture.h"

#include "app/apartment.h"
#include "datagrid/layout.h"

using namespace vcl;

ModelWindow::ModelWindow() {
  // Has to be set before Initialize, which is what runs InitProc.
  InitProc = EnterAutomationApartment;
  application.Initialize();
  form = new TForm(Application);
  lblFormula = new TLabel(form);
  lblFormula->SetCaption("lblFormula");
  lstInputs = new TListBox(form);
  cmdFireVelvorn = new TButton(form);
  cmdFireVelvorn->SetEnabled(false);
  grid = new TStringGrid(form);
  layout::ConfigureDataGrid(*grid);
}

ModelWindow::~ModelWindow() {
  delete form;
  ModelServer.Clear();
}

std::vector<std::string> ModelWindow::InputItems() const {
  std::vector<std::string> items;
  const TStrings& list = lstInputs->Items();
  for (int i = 0; i < list.Count(); ++i) items.push_back(list.Strings(i));
  return items;
}

void ModelWindow::FillGrid(const std::vector<std::vector<std::string>>& rows) {
  grid->SetRowCount(static_cast<int>(rows.size()));
  // A grid must keep at least one row unfixed, so a heading row on its own is not fixed.
  grid->SetFixedRows(rows.size() > 1 ? 1 : 0);
  for (std::size_t r = 0; r < rows.size(); ++r)
    for (std::size_t c = 0; c < rows[r].size(); ++c)
      grid->SetCells(static_cast<int>(c), static_cast<int>(r), rows[r][c]);
}

std::vector<std::string> ModelWindow::Column(int col) const {
  std::vector<std::string> texts;
  for (int r = 0; r < grid->RowCount(); ++r) texts.push_back(grid->Cells(col, r));
  return texts;
}

ModelTest::ModelTest() {
  if (scripted::ScriptedServerIsLocal())
    local.emplace(registry, server, "Velvorn_Runtime.DLL");
  else
    registry.RegisterScriptedServer("Velvorn_Runtime.DLL");
}

ModelTest::~ModelTest() = default;

#pragma once
// A window holding just the controls that opening and firing a model touch,
// the application object, and the scripted server registered under the
// model server's identifier.

#include <optional>
#include <string>
#include <vector>

#include "model/loadmodel.h"
#include "model/modelserver.h"
#include "tests/support/scripted_server_control.h"
#include "vcl/forms.h"
#include "vcl/stdctrls.h"
#include "vcl/stringgrid/stringgrid.h"

class ModelWindow {
 public:
  ModelWindow();
  ~ModelWindow();

  ModelControls Controls() { return {*lblFormula, *lstInputs, *cmdFireVelvorn}; }
  std::vector<std::string> InputItems() const;

  // Fills the grid: rows[0] the headings, one vector per row, column by column.
  void FillGrid(const std::vector<std::vector<std::string>>& rows);
  std::vector<std::string> Column(int col) const;

  vcl::TApplication application;
  vcl::TForm* form = nullptr;
  vcl::TLabel* lblFormula = nullptr;
  vcl::TListBox* lstInputs = nullptr;
  vcl::TButton* cmdFireVelvorn = nullptr;
  vcl::TStringGrid* grid = nullptr;
};

// The registry, the script and the window of one test; ModelServer is cleared
// at the end, before the runtime is uninitialised. The scripted server is
// registered as the plugin or, when the tests run for local servers
// (scripted::ScriptedServerIsLocal), as a local server.
struct ModelTest {
  ModelTest();
  ~ModelTest();

  scripted::TempClassRegistry registry;
  scripted::ScriptedServer server;
  std::optional<scripted::ScriptedLocalServer> local;
  ModelWindow window;
};

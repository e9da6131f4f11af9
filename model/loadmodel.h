#pragma once
// Opening the model: create the server object, open the model file in it, and
// show what the user needs before firing.

#include "rtl/sysutils.h"
#include "vcl/system.h"

namespace vcl {
class TLabel;
class TListBox;
class TButton;
}  // namespace vcl

// The controls of the main window that opening a model fills in.
struct ModelControls {
  vcl::TLabel& lblFormula;
  vcl::TListBox& lstInputs;
  vcl::TButton& cmdFireVelvorn;
};

// Creates the server object into ModelServer, opens fileName in it, shows
// "Predicted = " and the formula, lists the input names and enables the
// button for a trading-strategy model. A server that cannot be created, a
// model file that is not found and one that is not a valid model are reported
// in an error box, and give false; any other failure is raised. True once the
// model is open and shown.
bool LoadModel(const ModelControls& form, const vcl::AnsiString& fileName);

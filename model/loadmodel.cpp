#include "model/loadmodel.h"

#include "model/contract.h"
#include "model/modelserver.h"
#include "vcl/dialogs.h"
#include "vcl/forms.h"
#include "vcl/stdctrls.h"

using ole::OleVariant;
using vcl::AnsiString;
using vcl::crDefault;
using vcl::mbOK;
using vcl::MessageDlg;
using vcl::mtError;
using vcl::Screen;

namespace {

void ShowError(const AnsiString& message) {
  Screen->SetCursor(crDefault);
  MessageDlg(message, mtError, {mbOK}, 0);
}

}  // namespace

void LoadModel(const ModelControls& form, const AnsiString& fileName) {
  // Creation is the one guarded step: whatever goes wrong, the user sees one
  // box, and ModelServer stays as it was.
  try {
    ModelServer = ole::CreateOleObject(model::kServerProgId);
  } catch (...) {
    ShowError(AnsiString("An instance of the ") + model::kServerProgId + " OLE Automation class " +
              "could not be created.");
    return;
  }

  const int status = ModelServer.OleFunction(model::member::OpenModel, fileName).AsInteger();
  if (status != model::kOpened) {
    if (status == model::kFileNotFound)
      ShowError("File not found: " + fileName + ".");
    else
      ShowError("Not a valid model file: " + fileName + ".");
    return;
  }

  form.lblFormula.SetCaption(
      (OleVariant("Predicted = ") + ModelServer.OleMember(model::member::formula)).AsString());

  if (ModelServer.OleMember(model::member::numinputs).AsDouble() > 0) {
    const int inputCount = ModelServer.OleMember(model::member::numinputs).AsInteger();
    for (int i = 1; i <= inputCount; ++i)
      form.lstInputs.Items().Add(ModelServer.OlePropertyGet(model::member::innames, i).AsString());
  }

  form.cmdFireVelvorn.SetEnabled(ModelServer.OleMember(model::member::IsTradingStrategy).AsBoolean());
}

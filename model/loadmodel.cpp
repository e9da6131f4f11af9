#include "model/loadmodel.h"

#include "model/contract.h"
#include "model/modelserver.h"
#include "ole/registry.h"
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

// The box's text is the message alone; the cause, where one is known, is in
// its details.
void ShowError(const AnsiString& message, const AnsiString& details = AnsiString()) {
  Screen->SetCursor(crDefault);
  MessageDlg(message, mtError, {mbOK}, 0, details);
}

// Why the server object could not be created: what the registry or the loader
// found, or else the failure's own message. Only ever the box's details.
AnsiString CreationReason(const std::exception& failure) {
  const std::string& reason = ole::CreationFailureReason();
  if (!reason.empty()) return reason;
  return vcl::ExceptionMessage(failure);
}

}  // namespace

bool LoadModel(const ModelControls& form, const AnsiString& fileName) {
  // Creation is the one guarded step: whatever goes wrong, the user sees one
  // box, and ModelServer stays as it was.
  const AnsiString notCreated =
      AnsiString("An instance of the ") + model::kServerProgId + " OLE Automation class " + "could not be created.";
  try {
    ModelServer = ole::CreateOleObject(model::kServerProgId);
  } catch (const std::exception& failure) {
    ShowError(notCreated, CreationReason(failure));
    return false;
  } catch (...) {
    ShowError(notCreated, ole::CreationFailureReason());
    return false;
  }

  // After a non-zero status the server sees no further call: the contract
  // gives no member that says more, so the box says what the status does.
  const int status = ModelServer.OleFunction(model::member::OpenModel, fileName).AsInteger();
  if (status != model::kOpened) {
    if (status == model::kFileNotFound)
      ShowError("File not found: " + fileName + ".");
    else
      ShowError("Not a valid model file: " + fileName + ".");
    return false;
  }

  form.lblFormula.SetCaption((OleVariant("Predicted = ") + ModelServer.OleMember(model::member::formula)).AsString());

  if (ModelServer.OleMember(model::member::numinputs).AsDouble() > 0) {
    const int inputCount = ModelServer.OleMember(model::member::numinputs).AsInteger();
    for (int i = 1; i <= inputCount; ++i)
      form.lstInputs.Items().Add(ModelServer.OlePropertyGet(model::member::innames, i).AsString());
  }

  form.cmdFireVelvorn.SetEnabled(ModelServer.OleMember(model::member::IsTradingStrategy).AsBoolean());
  return true;
}

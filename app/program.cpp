#include "app/program.h"

#include <QIcon>

#include "app/apartment.h"
#include "app/mainform.h"
#include "app/mainicon.h"
#include "model/modelserver.h"
#include "vcl/modalwait.h"

int RunProgram() {
  vcl::TApplication application;
  // Long work tells the input made while it ran from the input made after.
  vcl::WatchInputForModalWaits();
  try {
    // The automation apartment is entered first and left last.
    vcl::InitProc = EnterAutomationApartment;
    vcl::Application->Initialize();
    // The main window's module lets go of the server object after the windows
    // are destroyed and before the automation runtime is uninitialised.
    vcl::Application->AddFinalization([] { ModelServer.Clear(); });
    vcl::Application->SetIcon(MainIcon());
    vcl::Application->CreateForm(Form1);
    vcl::Application->Run();
  } catch (const std::exception& failure) {
    vcl::Application->HandleException(failure);
  }
  // Leaving the scope destroys the windows, runs the finalizations and
  // uninitialises the automation runtime.
  return 0;
}

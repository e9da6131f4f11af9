#include "app/program.h"

#include <QIcon>

#include "app/mainform.h"
#include "app/mainicon.h"

int RunProgram() {
  vcl::TApplication application;
  try {
    vcl::Application->Initialize();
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

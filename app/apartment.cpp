#include "app/apartment.h"

#include "ole/com.h"
#include "vcl/forms.h"

void EnterAutomationApartment() {
  // The plain initialisation of this thread as a single-threaded apartment.
  if (ole::SUCCEEDED(ole::CoInitialize(nullptr))) vcl::Application->AddFinalization([] { ole::CoUninitialize(); });
}

#include "app/apartment.h"

#include <optional>

#include "ole/com.h"
#include "ole/local/local_client.h"
#include "vcl/forms.h"
#include "vcl/modalwait.h"

namespace {

// Local-server calls wait as the window's own long work does.
class WindowedCallWaiter final : public ole::CallWaiter {
 public:
  void Begin(const std::string& server) override { wait_.emplace("Waiting for the server " + server, ServerWaitDelay); }
  bool Wait(int fd, short events, int timeoutMs) override { return wait_->WaitFor(fd, events, timeoutMs); }
  void End() override { wait_.reset(); }

 private:
  std::optional<vcl::TModalWait> wait_;
};

}  // namespace

void EnterAutomationApartment() {
  // The plain initialisation of this thread as a single-threaded apartment.
  if (ole::SUCCEEDED(ole::CoInitialize(nullptr))) {
    static WindowedCallWaiter waiter;
    ole::SetCallWaiter(&waiter);
    vcl::Application->AddFinalization([] {
      ole::SetCallWaiter(nullptr);
      ole::CoUninitialize();
    });
  }
}

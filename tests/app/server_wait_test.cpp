// The window while it waits for the model server or fires: it stays painted,
// a long wait shows a progress window whose Cancel stops the server, a start
// that never answers is given up within its limit, and a click on Fire Model
// made while a fire runs does not fire again.

#include <signal.h>
#include <unistd.h>

#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QWindow>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/apartment.h"
#include "app/mainform.h"
#include "gui_support.h"
#include "model/modelserver.h"
#include "ole/local/local_client.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/scripted_server_control.h"
#include "vcl/forms.h"
#include "vcl/modalwait.h"

namespace {

using namespace std::chrono_literals;
using namespace vcl;

constexpr const char* kData =
    "\"Date\",\"Open\",\"Close\"\r\n"
    "2014-01-02,100.27,99.70\r\n"
    "2014-01-03,98.77,99.76\r\n";

// The program's window over the data above, in a working directory of its
// own, with the model server registered as the test asks; ModelServer is
// cleared and the window destroyed before the runtime is left.
class WindowTest : public ::testing::Test {
 protected:
  WindowTest() : previous_(QDir::currentPath()) {
    std::filesystem::current_path(dir_.Path());
    dir_.Write("qqqq.csv", kData);
    WatchInputForModalWaits();  // as the program does once its application object exists
    InitProc = EnterAutomationApartment;
    application_.Initialize();
    application_.AddFinalization([] { ModelServer.Clear(); });
  }
  ~WindowTest() override {
    application_.Finalize();
    ServerWaitDelay = 3000ms;
    QDir::setCurrent(previous_);
  }

  void Register(const std::string& lines) {
    registry_.Write("model.class",
                    "ProgID = Velvorn_Runtime.DLL\nCLSID = {0E6C1B52-7A43-4D8B-9F20-5B1C6D7E8F92}\n" + lines);
  }
  void ShowWindow() {
    application_.CreateForm(Form1);
    Form1->Show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(Form1->Widget()->windowHandle()));
  }
  std::vector<std::string> Grid() const {
    std::vector<std::string> cells;
    for (int r = 0; r < Form1->StringGrid1->RowCount(); ++r)
      for (int c = 0; c < Form1->StringGrid1->ColCount(); ++c) cells.push_back(Form1->StringGrid1->Cells(c, r));
    return cells;
  }

  QString previous_;
  testing_support::ScratchDirectory dir_{"server_wait_test"};
  scripted::TempClassRegistry registry_;
  TApplication application_;
};

QWidget* ShownWorkProgress() {
  for (QWidget* widget : QApplication::topLevelWidgets())
    if (widget->objectName() == "WorkProgress" && widget->isVisible()) return widget;
  return nullptr;
}

// Counts the paint events a widget gets.
class PaintCounter : public QObject {
 public:
  explicit PaintCounter(QWidget* widget) { widget->installEventFilter(this); }
  int count = 0;

 protected:
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::Paint) ++count;
    return false;
  }
};

// The ways out of a wait: Cancel in its progress window, or closing the main window.
class StoppedServer : public WindowTest, public ::testing::WithParamInterface<bool> {};

// Guards against: a server stopped during Predict freezing the window (no repaint, no way out) for the whole
// call timeout.
TEST_P(StoppedServer, KeepsTheWindowPaintedAndCancelOrCloseStopsItWithTheGridAsItWas) {
  const bool byClosing = GetParam();
  Register(std::string("LocalServer = ") + OLE_TEST_LOCAL_SERVER + "\n");
  setenv("OLE_TEST_PREDICT", "stop", 1);  // the server stops itself (SIGSTOP) in Predict
  ModalBoxWatcher watcher;
  ShowWindow();
  unsetenv("OLE_TEST_PREDICT");
  ASSERT_TRUE(Form1->cmdFireVelvorn->Enabled());
  const pid_t pid = ModelServer.OleFunction("Pid").AsInteger();
  ASSERT_GT(pid, 0);
  const std::vector<std::string> before = Grid();

  PaintCounter paints(Form1->Widget());
  bool cancelled = false;
  QString detail;
  QTimer during;
  QObject::connect(&during, &QTimer::timeout, [&] {
    QWidget* progress = ShownWorkProgress();
    if (progress == nullptr || cancelled || paints.count == 0) {
      Form1->Widget()->update();  // the window is asked to paint while the call waits
      return;
    }
    detail = progress->findChild<QLabel*>("detail")->text();
    EXPECT_FALSE(Form1->cmdFireVelvorn->Enabled()) << "no second fire while one runs";
    cancelled = true;
    if (byClosing)
      Form1->Widget()->close();  // as the window manager's close button does
    else
      QTest::mouseClick(progress->findChild<QPushButton*>("cancel"), Qt::LeftButton);
  });
  during.start(20);
  QTest::mouseClick(Form1->cmdFireVelvorn->Widget(), Qt::LeftButton);
  during.stop();

  EXPECT_TRUE(cancelled);
  EXPECT_GT(paints.count, 0);
  EXPECT_EQ(detail, QString("Waiting for the server ") + OLE_TEST_LOCAL_SERVER);
  EXPECT_EQ(ShownWorkProgress(), nullptr);
  ASSERT_EQ(watcher.Seen().size(), 1u);
  EXPECT_TRUE(watcher.Seen()[0].text.contains(QString("The server ") + OLE_TEST_LOCAL_SERVER +
                                              " was stopped: the call was cancelled after"))
      << watcher.Seen()[0].text.toStdString();
  EXPECT_EQ(Grid(), before);
  EXPECT_TRUE(Form1->cmdFireVelvorn->Enabled());
  EXPECT_EQ(ole::RunningLocalServerCount(), 0);
  EXPECT_TRUE(kill(pid, 0) != 0 && errno == ESRCH) << "the stopped server is killed and reaped";
  EXPECT_EQ(Application->Terminated(), byClosing);
  EXPECT_EQ(Form1->Widget()->isVisible(), !byClosing);
}

INSTANTIATE_TEST_SUITE_P(WaysOut, StoppedServer, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& way) { return way.param ? "Close" : "Cancel"; });

// Guards against: a registered server that never answers holding start-up for sd-bus's 90 seconds before any
// window appears, and the reason given being wrong.
TEST_F(WindowTest, AServerThatNeverAnswersIsGivenUpWithinItsStartLimitWhileItsWaitShows) {
  const std::string program = OLE_TEST_LOCAL_SERVER;
  Register("LocalServer = " + program + "\nLocalServerStartTimeout = 1\n");
  setenv("OLE_TEST_START", "silent", 1);
  ServerWaitDelay = 0ms;
  ModalBoxWatcher watcher;
  QString what;
  QTimer during;
  QObject::connect(&during, &QTimer::timeout, [&] {
    if (QWidget* progress = ShownWorkProgress()) what = progress->findChild<QLabel*>("what")->text();
  });
  during.start(20);
  ShowWindow();
  during.stop();
  unsetenv("OLE_TEST_START");

  EXPECT_EQ(what, QString::fromStdString("Waiting for the server " + program));
  ASSERT_EQ(watcher.Seen().size(), 1u);
  EXPECT_EQ(watcher.Seen()[0].text,
            "An instance of the Velvorn_Runtime.DLL OLE Automation class could not be created.");
  EXPECT_TRUE(watcher.Seen()[0].details.contains("did not answer within 1 second and was stopped"))
      << watcher.Seen()[0].details.toStdString();
  EXPECT_EQ(Form1->StringGrid1->Cells(2, 2), "98.77") << "the data stays loaded";
  EXPECT_EQ(ole::RunningLocalServerCount(), 0);
}

// Guards against: a second click on Fire Model, made while a fire runs and delivered after it, firing again.
TEST_F(WindowTest, AClickMadeWhileAFireRunsDoesNotFireAgain) {
  scripted::ScriptedServer server;
  registry_.RegisterScriptedServer("Velvorn_Runtime.DLL");
  server->SetInputs({"Close"});
  ShowWindow();
  QWidget* button = Form1->cmdFireVelvorn->Widget();
  const QPoint centre = button->rect().center();
  int predicts = 0;
  bool enabledDuring = true;
  server->onCall = [&](const scripted::Call& call) {
    if (call.member != "Predict") return;
    ++predicts;
    enabledDuring = Form1->cmdFireVelvorn->Enabled();
    // The second click of a double click, made as the first fire runs: the
    // window system delivers it once the fire is over.
    QTest::qSleep(30);
    for (const QEvent::Type type : {QEvent::MouseButtonPress, QEvent::MouseButtonRelease}) {
      auto* event = new QMouseEvent(type, centre, button->mapToGlobal(centre), Qt::LeftButton,
                                    type == QEvent::MouseButtonPress ? Qt::LeftButton : Qt::NoButton, Qt::NoModifier);
      event->setTimestamp(2'000'010);
      QCoreApplication::postEvent(button, event);
    }
  };
  const auto click = [&](QEvent::Type type, quint64 stamp) {
    QMouseEvent event(type, centre, button->mapToGlobal(centre), Qt::LeftButton,
                      type == QEvent::MouseButtonPress ? Qt::LeftButton : Qt::NoButton, Qt::NoModifier);
    event.setTimestamp(stamp);
    QApplication::sendEvent(button, &event);
  };
  click(QEvent::MouseButtonPress, 2'000'000);
  click(QEvent::MouseButtonRelease, 2'000'005);
  ProcessEventsFor(50);

  EXPECT_EQ(predicts, 1);
  EXPECT_FALSE(enabledDuring);
  EXPECT_TRUE(Form1->cmdFireVelvorn->Enabled());
  EXPECT_EQ(Form1->StringGrid1->Cells(7, 0), "Formula output");

  // A click made after the fire fires again.
  server->onCall = nullptr;
  click(QEvent::MouseButtonPress, 2'100'000);
  click(QEvent::MouseButtonRelease, 2'100'005);
  EXPECT_EQ(server->CallNames().back(), "Predict");
  int all = 0;
  for (const std::string& name : server->CallNames()) all += name == "Predict";
  EXPECT_EQ(all, 2);
  ModelServer.Clear();
}

}  // namespace

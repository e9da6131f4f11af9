#include "vcl/display.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <new>
#include <string>
#include <vector>

#include <QApplication>
#include <QScreen>

#include "rtl/parallel.h"
#include "vcl/threads.h"

namespace vcl {
namespace {

struct HeldMessage {
  QtMsgType type;
  std::string category;
  QString text;
};

QtMessageHandler previousHandler = nullptr;
std::vector<HeldMessage>* heldMessages = nullptr;

// For the life of the widget library: a thread it could not start ends the
// program with a line of its own rather than leave it waiting for ever.
void WatchMessage(QtMsgType type, const QMessageLogContext& context, const QString& text) {
  if (SaysThreadNotStarted(text)) EndForWantOfThreads();
  previousHandler(type, context, text);
}

// The first quoted name in a message of the widget library's.
QString QuotedName(const QString& text) {
  const qsizetype open = text.indexOf(QLatin1Char('"'));
  const qsizetype close = open < 0 ? -1 : text.indexOf(QLatin1Char('"'), open + 1);
  return close < 0 ? QString() : text.mid(open + 1, close - open - 1);
}

// Why no platform could start, from what the widget library said before its
// fatal message: a display it could not reach, a plugin that does not exist,
// or one that exists but would not load.
std::string StartFailure(const std::vector<HeldMessage>& held, const QString& fatal) {
  QString missing, unloadable;
  for (const HeldMessage& message : held) {
    if (message.text.contains(QLatin1String("could not connect to display"))) return kNoDisplayMessage;
    if (missing.isEmpty() && message.text.contains(QLatin1String("Could not find the Qt platform plugin")))
      missing = QuotedName(message.text);
    if (unloadable.isEmpty() && message.text.contains(QLatin1String("Could not load the Qt platform plugin")))
      unloadable = QuotedName(message.text);
  }
  if (!missing.isEmpty()) {
    std::string line = "cannot start the platform plugin \"" + missing.toStdString() +
                       "\" that QT_QPA_PLATFORM names: there is no such plugin";
    const QLatin1String listed("Available platform plugins are: ");
    if (const qsizetype at = fatal.indexOf(listed); at >= 0) {
      QString available = fatal.mid(at + listed.size()).trimmed();
      if (available.endsWith(QLatin1Char('.'))) available.chop(1);
      line += " (there are: " + available.toStdString() + ")";
    }
    return line;
  }
  if (!unloadable.isEmpty())
    return "cannot start the platform plugin \"" + unloadable.toStdString() + "\": it is there but could not be loaded";
  return kNoDisplayMessage;
}

// While the application object is created: hold every message, and turn the
// fatal one of a platform that cannot start into the program's own line.
void HoldMessage(QtMsgType type, const QMessageLogContext& context, const QString& text) {
  if (SaysThreadNotStarted(text)) EndForWantOfThreads();
  if (type == QtFatalMsg && text.contains(QLatin1String("platform plugin"))) {
    const std::string line = heldMessages ? StartFailure(*heldMessages, text) : kNoDisplayMessage;
    std::fprintf(stderr, "%s\n", line.c_str());
    std::fflush(stderr);
    // The widget library is half started: nothing of it may run any more.
    ::_exit(1);
  }
  if (type == QtFatalMsg || heldMessages == nullptr) {
    previousHandler(type, context, text);
    return;
  }
  heldMessages->push_back({type, context.category ? context.category : "", text});
}

std::terminate_handler previousTerminate = nullptr;

// An allocation that failed where nothing catches it says so in one line;
// any other failure that ends the process is reported as before.
[[noreturn]] void EndUncaught() {
  if (const std::exception_ptr failure = std::current_exception()) {
    try {
      std::rethrow_exception(failure);
    } catch (const std::bad_alloc&) {
      std::fprintf(stderr, "%s\n", kOutOfMemoryMessage);
      std::fflush(stderr);
      ::_exit(1);
    } catch (...) {
    }
  }
  previousTerminate();
  std::abort();
}

}  // namespace

std::unique_ptr<QApplication> OpenDisplay(int& argc, char** argv) {
  rtl::CapArenasUnderSpaceLimit();
  if (previousTerminate == nullptr) previousTerminate = std::set_terminate(EndUncaught);
  std::vector<HeldMessage> held;
  heldMessages = &held;
  previousHandler = qInstallMessageHandler(HoldMessage);
  auto application = std::make_unique<QApplication>(argc, argv);
  qInstallMessageHandler(WatchMessage);
  heldMessages = nullptr;
  for (const HeldMessage& message : held) {
    const QMessageLogContext context(nullptr, 0, nullptr, message.category.c_str());
    previousHandler(message.type, context, message.text);
  }
  return application;
}

// Qt's screen geometry is already in the windows' unit: on a scaled screen
// each of its pixels is devicePixelRatio() device pixels, as are a window's.
TMonitor PrimaryDisplay() {
  const QScreen* screen = QGuiApplication::primaryScreen();
  if (screen == nullptr) return {};
  const QRect area = screen->geometry();
  return {area.x(), area.y(), area.width(), area.height()};
}

}  // namespace vcl

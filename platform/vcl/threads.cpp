#include "vcl/threads.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>

#include <QSemaphore>
#include <QString>
#include <QThreadPool>

#include "rtl/parallel.h"

namespace vcl {

namespace {

// The pool's work (filling spans, converting rows of pixels) keeps a few
// buffers of a few kilobytes on its stack.
constexpr int kPoolStack = 512 << 10;

// Long enough for a thread to start on a machine under load; a thread that
// could not be started never does.
constexpr int kStartWaitMs = 10000;

}  // namespace

void KeepToolkitThreads() {
  rtl::CapArenasUnderSpaceLimit();
  if (rtl::ThreadsScarce()) HoldToolkitThreads();
}

void HoldToolkitThreads() {
  QThreadPool* pool = QThreadPool::globalInstance();
  pool->setStackSize(kPoolStack);
  pool->setExpiryTimeout(-1);
  pool->setMaxThreadCount(1);
  if (rtl::ThreadRoom(kPoolStack) == 0) EndForWantOfThreads();
  QSemaphore started;
  pool->start([&started] { started.release(); });
  if (!started.tryAcquire(1, kStartWaitMs)) EndForWantOfThreads();
}

bool SaysThreadNotStarted(const QString& message) {
  return message.startsWith(QLatin1String("QThread::start: Thread creation error"));
}

void EndForWantOfThreads() {
  std::fprintf(stderr, "%s\n", kNoThreadsMessage);
  std::fflush(stderr);
  ::_exit(1);
}

}  // namespace vcl

// startup_bare
//
// The yardstick for startup_ours: a plain Qt Widgets window with the example
// window's controls at their places (a button, two group boxes, the labels,
// a list and a table) and the table filled from qqqq.csv in the working
// folder, ten columns as the example's grid has, through Qt's own item
// widgets and nothing of the program. Ends right after the first paint of its
// window (bench/first_paint.h), printing "painted_ms=<ms>".

#include <chrono>
#include <cstdio>
#include <string>

#include <QApplication>
#include <QFile>
#include <QFont>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QTableWidget>

#include "bench/first_paint.h"

namespace {

QLabel* Label(QWidget* parent, const char* text, int x, int y, int w, int h, bool field) {
  auto* label = new QLabel(QString::fromLatin1(text), parent);
  label->setGeometry(x, y, w, h);
  if (field) {
    label->setAutoFillBackground(true);
    QPalette palette = label->palette();
    palette.setColor(QPalette::Window, Qt::white);
    label->setPalette(palette);
  }
  return label;
}

// The heading line and the rows of the file, each row numbered in column 0
// and its fields after it, as the example's grid shows them.
void Fill(QTableWidget& table, const QString& fileName) {
  QFile file(fileName);
  if (!file.open(QIODevice::ReadOnly)) {
    std::fprintf(stderr, "startup_bare: cannot read %s\n", qPrintable(fileName));
    return;
  }
  const QList<QByteArray> lines = file.readAll().split('\n');
  const int rows = static_cast<int>(lines.size()) - (lines.isEmpty() || !lines.back().isEmpty() ? 0 : 1);
  table.setColumnCount(10);
  table.setRowCount(rows > 0 ? rows - 1 : 0);
  QStringList headings{"Row #"};
  if (rows > 0)
    for (const QByteArray& field : lines.front().split(',')) headings << QString::fromLatin1(field).remove('"');
  headings << "Formula output"
           << "Signal"
           << "Equity";
  table.setHorizontalHeaderLabels(headings);
  for (int r = 1; r < rows; ++r) {
    table.setItem(r - 1, 0, new QTableWidgetItem(QString::number(r)));
    const QList<QByteArray> fields = lines[r].split(',');
    for (int c = 0; c < fields.size() && c + 1 < 7; ++c)
      table.setItem(r - 1, c + 1, new QTableWidgetItem(QString::fromLatin1(fields[c])));
  }
  if (qEnvironmentVariableIsSet("STARTUP_BARE_FIT")) table.resizeColumnsToContents();
}

}  // namespace

int main(int argc, char* argv[]) {
  const auto start = std::chrono::steady_clock::now();
  int qtArgc = argc > 0 ? 1 : 0;
  QApplication app(qtArgc, argv);
  bench::FirstPaint firstPaint(start);
  app.installEventFilter(&firstPaint);

  QWidget window;
  window.setWindowTitle("Velvorn Runtime  Server Programming Example For Orvanta");
  QFont font("Microsoft Sans Serif");
  font.setPixelSize(11);
  window.setFont(font);
  window.resize(698, 525);

  auto* fire = new QPushButton("Fire Model", &window);
  fire->setGeometry(277, 453, 119, 31);

  auto* model = new QGroupBox("Velvorn Model", &window);
  model->setGeometry(1, 3, 687, 125);
  Label(model, "Model file:", 16, 16, 60, 13, false);
  Label(model, "qqqq.md", 69, 15, 364, 15, true);
  Label(model, "Formula:", 16, 37, 60, 13, false);
  Label(model, "Formula", 16, 53, 417, 59, true)->setWordWrap(true);
  Label(model, "Inputs:", 448, 37, 60, 13, false);
  auto* inputs = new QListWidget(model);
  inputs->setGeometry(448, 50, 145, 61);
  inputs->addItems({"Open", "High", "Low", "Close"});

  auto* data = new QGroupBox("Data", &window);
  data->setGeometry(1, 132, 687, 309);
  Label(data, "Data file:", 8, 20, 60, 13, false);
  Label(data, "qqqq.csv", 64, 20, 369, 15, true);
  Label(data, "Number of data rows:", 8, 40, 110, 13, false);
  auto* table = new QTableWidget(data);
  table->setGeometry(8, 64, 671, 237);
  QFont cells("Tahoma");
  cells.setPixelSize(11);
  table->setFont(cells);
  table->verticalHeader()->hide();
  table->verticalHeader()->setDefaultSectionSize(17);
  Fill(*table, "qqqq.csv");
  Label(data, std::to_string(table->rowCount()).c_str(), 112, 40, 57, 15, true);

  window.show();
  return app.exec();
}

// Non-ASCII headings and input names through the whole program with the real
// model server, under each character set of narrow text: what the grid and the
// input list show, and whether the input finds its column when fired.

#include <QAbstractItemModel>
#include <QApplication>
#include <QDir>
#include <QListWidget>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/mainform.h"
#include "app/program.h"
#include "datagrid/layout.h"
#include "gui_support.h"
#include "program_inspection.h"
#include "tests/support/charset_scope.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/scripted_server_control.h"
#include "vcl/stringgrid/gridview.h"

namespace {

using namespace vcl;

struct CharSetRun {
  const char* name;
  TAnsiCharSet charSet;
  std::string heading;       // the data file's bytes for column 2's heading
  std::string modelHeading;  // the model file's (UTF-8) heading of its one input
  QString shownHeading;      // what the grid shows over column 2
  QString listedInput;       // what the input list shows
  // The firing's outcome: no box, or the default report's text.
  QString firingBox;
};

void PrintTo(const CharSetRun& row, std::ostream* out) { *out << row.name; }

class CharSets : public ::testing::TestWithParam<CharSetRun> {};

// Guards against: headings shown otherwise than the character set reads them, or no longer matching the inputs.
TEST_P(CharSets, HeadingsAndInputsShowAndMatchAsTheSetReadsThem) {
  const CharSetRun& c = GetParam();
  scripted::CharSetScope charSet(c.charSet);
  const testing_support::ScratchDirectory dir("charset_test");
  const QString previous = QDir::currentPath();
  std::filesystem::current_path(dir.Path());
  dir.Write("qqqq.csv", "Date," + c.heading + "\n2014-01-02,99.70\n2014-01-03,99.76\n");
  dir.Write("qqqq.md", "velvorn model 1\nkind = trading strategy\ninput C = \"" + c.modelHeading +
                           "\"\nformula = C * 2\nlong = output > C\nshort = output < C\n");
  scripted::TempClassRegistry registry;
  registry.Register("velvorn_runtime", "Velvorn_Runtime.DLL", "{47C0B768-939B-4A80-8170-ECBE0AA7C757}",
                    VELVORN_PLUGIN_PATH);
  ModalBoxWatcher watcher;

  std::size_t boxesBeforeFiring = 0;
  const InspectedRun run = RunProgramInspecting([&] {
    EXPECT_EQ(Form1->StringGrid1->View()->model()->headerData(2, Qt::Horizontal).toString(), c.shownHeading);
    auto* list = static_cast<QListWidget*>(Form1->lstInputs->Widget());
    EXPECT_EQ(list->count(), 1);
    if (list->count() == 1) {
      EXPECT_EQ(list->item(0)->text(), c.listedInput);
    }
    boxesBeforeFiring = watcher.Seen().size();
    Form1->cmdFireVelvorn->Click();
    if (c.firingBox.isEmpty()) {
      EXPECT_EQ(Form1->StringGrid1->Cells(layout::kOutputColumn, 1), "199.4");
    }
  });
  EXPECT_EQ(run.exitCode, 0);
  QDir::setCurrent(previous);
  ASSERT_TRUE(run.inspected);

  EXPECT_EQ(boxesBeforeFiring, 0u);
  std::vector<QString> firingBoxes;
  for (const SeenBox& box : watcher.Seen()) firingBoxes.push_back(box.text);
  if (c.firingBox.isEmpty()) {
    EXPECT_TRUE(firingBoxes.empty()) << firingBoxes.front().toStdString();
  } else {
    EXPECT_EQ(firingBoxes, std::vector<QString>{c.firingBox});
  }
}

const std::string kCloture = "Cl\xC3\xB4ture";  // UTF-8
const std::string kClotureLatin1 = "Cl\xF4ture";
const std::string kClose = "\xE7\xB5\x82\xE5\x80\xA4";  // a CJK heading, UTF-8

INSTANTIATE_TEST_SUITE_P(
    Runs, CharSets,
    ::testing::Values(CharSetRun{"Utf8DataUnderUtf8",
                                 TAnsiCharSet::Utf8,
                                 kCloture,
                                 kCloture,
                                 QString::fromUtf8(kCloture),
                                 QString::fromUtf8(kCloture),
                                 {}},
                      CharSetRun{"Latin1DataUnderLatin1",
                                 TAnsiCharSet::Latin1,
                                 kClotureLatin1,
                                 kCloture,
                                 QString::fromUtf8(kCloture),
                                 QString::fromUtf8(kCloture),
                                 {}},
                      CharSetRun{"CjkInputUnderUtf8",
                                 TAnsiCharSet::Utf8,
                                 kClose,
                                 kClose,
                                 QString::fromUtf8(kClose),
                                 QString::fromUtf8(kClose),
                                 {}},
                      // A Latin-1 file under UTF-8 is shown letter for letter, but its bytes
                      // are not the input's, and headings match byte for byte.
                      CharSetRun{"Latin1DataUnderUtf8", TAnsiCharSet::Utf8, kClotureLatin1, kCloture,
                                 QString::fromUtf8(kCloture), QString::fromUtf8(kCloture),
                                 QString::fromUtf8("The model input \"" + kCloture + "\" matches no column heading.")},
                      // Latin-1 cannot hold the characters: each becomes '?'.
                      CharSetRun{"CjkInputUnderLatin1", TAnsiCharSet::Latin1, kClose, kClose,
                                 QString::fromLatin1(kClose), QStringLiteral("??"),
                                 QStringLiteral("The model input \"??\" matches no column heading.")}),
    [](const auto& row) { return std::string(row.param.name); });

}  // namespace

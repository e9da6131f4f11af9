// Hostile inputs, each met the way a user meets it: the program starts in a
// working directory holding the file, and the test sees the boxes it shows,
// what the window shows once it is up, and what is left on disk. A refused
// file gives its one clear error and leaves the window as if it had never
// been read; nothing is written anywhere.

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QApplication>
#include <QDir>
#include <QMessageBox>
#include <QTimer>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/mainform.h"
#include "app/program.h"
#include "datagrid/layout.h"
#include "datagrid/loader.h"
#include "gui_support.h"
#include "ole/com.h"
#include "rtl/format.h"
#include "tests/support/expect_failure.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/scripted_server_control.h"
#include "vcl/forms.h"
#include "vcl/stdctrls.h"
#include "vcl/stringgrid/stringgrid.h"
#include "vcl/system.h"

namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

constexpr const char* kClsid = "{47C0B768-939B-4A80-8170-ECBE0AA7C757}";
constexpr const char* kNoServer = "An instance of the Velvorn_Runtime.DLL OLE Automation class could not be created.";
constexpr const char* kBadModel = "Not a valid model file: qqqq.md.";
constexpr const char* kBadData = "Cannot open file qqqq.csv.";

const std::string kData =
    "\"Date\",\"Open\",\"High\",\"Low\",\"Close\",\"Volume\"\r\n"
    "2014-01-02,100,100.93,99.16,99.70,1324146\r\n"
    "2014-01-03,98.77,100.37,98.13,99.76,1092479\r\n";

std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void WriteAll(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// What the window shows once it is up.
struct Shown {
  std::string numRows;
  std::vector<std::vector<std::string>> cells;
  std::string formula;
  std::vector<std::string> inputs;
  bool fireEnabled = false;
};

Shown Capture() {
  Shown s;
  s.numRows = Form1->lblNumRows->Caption();
  const vcl::TStringGrid& grid = *Form1->StringGrid1;
  for (int r = 0; r < grid.RowCount(); ++r) {
    std::vector<std::string> row;
    for (int c = 0; c < grid.ColCount(); ++c) row.push_back(grid.Cells(c, r));
    s.cells.push_back(row);
  }
  s.formula = Form1->lblFormula->Caption();
  for (int i = 0; i < Form1->lstInputs->Items().Count(); ++i) s.inputs.push_back(Form1->lstInputs->Items().Strings(i));
  s.fireEnabled = Form1->cmdFireVelvorn->Enabled();
  return s;
}

// The grid as the window builds it, before any file is read into it.
bool GridUntouched(const Shown& s) {
  if (s.numRows != "222" || s.cells.size() != 5) return false;
  for (const auto& row : s.cells)
    for (const auto& cell : row)
      if (!cell.empty()) return false;
  return true;
}

bool ModelUntouched(const Shown& s) { return s.formula == "lblFormula" && s.inputs.empty() && !s.fireEnabled; }

// A working directory of its own with the example model and the data above,
// and a class registry naming the built server, unless a case changes them.
class Program {
 public:
  Program() : previous_(QDir::currentPath()) {
    dir_ = temp_.Path();
    WriteAll(dir_ / "qqqq.csv", kData);
    WriteAll(dir_ / "qqqq.md", ReadAll(fs::path(EXAMPLES_DIR) / "qqqq.md"));
    registry_.Register("velvorn", "Velvorn_Runtime.DLL", kClsid, VELVORN_PLUGIN_PATH);
    fs::current_path(dir_);
  }
  ~Program() { QDir::setCurrent(previous_); }

  const fs::path& Dir() const { return dir_; }
  scripted::TempClassRegistry& Registry() { return registry_; }

  // Runs the program; `inspect` sees the window once it is shown with no box
  // open, and the window is closed after it. Gives the texts of the boxes;
  // their details, apart, are in Details().
  std::vector<std::string> Run(const std::function<void()>& inspect = nullptr) {
    const auto before = Files();
    ModalBoxWatcher watcher([](QWidget* box) { box->close(); });
    QTimer poll;
    bool inspected = false;
    QObject::connect(&poll, &QTimer::timeout, [&] {
      if (inspected || Form1 == nullptr || !Form1->Showing() || QApplication::activeModalWidget() != nullptr) return;
      inspected = true;
      shown_ = Capture();
      if (inspect) inspect();
      Form1->Close();
    });
    poll.start(10);
    EXPECT_EQ(RunProgram(), 0);
    EXPECT_TRUE(inspected);
    EXPECT_EQ(Files(), before) << "the program changed its working directory";
    EXPECT_EQ(ole::LoadedServerCount(), 0) << "a server stayed loaded after the program ended";
    std::vector<std::string> texts;
    details_.clear();
    for (const SeenBox& box : watcher.Seen()) {
      texts.push_back(box.text.toStdString());
      details_.push_back(box.details.toStdString());
    }
    return texts;
  }
  const Shown& Seen() const { return shown_; }
  // The details of the boxes of the last run, in the order of their texts.
  const std::vector<std::string>& Details() const { return details_; }

 private:
  // Names and contents of the small regular files; the others by kind and size.
  std::map<std::string, std::string> Files() const {
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::directory_iterator(dir_)) {
      const bool regular = entry.is_regular_file();
      const auto size = regular ? fs::file_size(entry.path()) : 0;
      files[entry.path().filename().string()] =
          regular && size < (1u << 20) && ::access(entry.path().c_str(), R_OK) == 0
              ? ReadAll(entry.path())
              : "<kind " + std::to_string(static_cast<int>(entry.symlink_status().type())) + ", " +
                    std::to_string(size) + " bytes>";
    }
    return files;
  }

  QString previous_;
  testing_support::ScratchDirectory temp_{"hostile_test"};
  fs::path dir_;
  scripted::TempClassRegistry registry_;
  Shown shown_;
  std::vector<std::string> details_;
};

// ---------------------------------------------------------------------------
// Data files

struct DataCase {
  const char* name;
  std::function<void(const fs::path& file)> make;
  // Empty when the file is refused; otherwise the row count shown and a few
  // cells (column, row, text) that must be there.
  const char* numRows;
  std::vector<std::tuple<int, int, std::string>> cells;
  std::string box = kBadData;  // what a refusal says
  std::string details = {};    // and what its details say
};

std::ostream& operator<<(std::ostream& out, const DataCase& c) { return out << c.name; }

class DataFile : public ::testing::TestWithParam<DataCase> {};

// Guards against: a refused data file leaving rows in the grid or the model opened over them.
TEST_P(DataFile, GivesItsErrorOrItsRows) {
  const DataCase& c = GetParam();
  Program program;
  fs::remove(program.Dir() / "qqqq.csv");
  c.make(program.Dir() / "qqqq.csv");
  const std::vector<std::string> boxes = program.Run();
  const Shown& shown = program.Seen();
  if (c.numRows == nullptr) {
    EXPECT_EQ(boxes, std::vector<std::string>{c.box});
    EXPECT_EQ(program.Details(), std::vector<std::string>{c.details});
    EXPECT_TRUE(GridUntouched(shown)) << "rows: " << shown.cells.size() << ", shown count " << shown.numRows;
    EXPECT_TRUE(ModelUntouched(shown));  // the start-up stops at the data file
    return;
  }
  EXPECT_EQ(boxes, std::vector<std::string>{});
  EXPECT_EQ(shown.numRows, c.numRows);
  EXPECT_EQ(shown.cells.size(), std::max<std::size_t>(std::stoul(c.numRows) + 1, 1));
  for (const auto& [col, row, text] : c.cells) {
    ASSERT_LT(static_cast<std::size_t>(row), shown.cells.size());
    EXPECT_EQ(shown.cells[static_cast<std::size_t>(row)][static_cast<std::size_t>(col)], text) << col << "," << row;
  }
  EXPECT_EQ(shown.formula.rfind("Predicted = ", 0), 0u) << "the model opens after the data";
}

std::string Binary() {
  std::string bytes;
  for (int i = 1; i < 256; ++i) bytes += static_cast<char>(i);  // one line break of each kind inside
  return bytes + '\0' + "after the zero byte\n";
}

INSTANTIATE_TEST_SUITE_P(
    Hostile, DataFile,
    ::testing::Values(
        // Guards against: a directory named as the data file loading as an empty grid.
        DataCase{
            "Directory", [](const fs::path& f) { fs::create_directory(f); }, nullptr, {}, kBadData, "Is a directory"},
        // Guards against: a pipe named as the data file hanging the start-up on a read that never ends.
        DataCase{"Fifo",
                 [](const fs::path& f) { ASSERT_EQ(::mkfifo(f.c_str(), 0644), 0); },
                 nullptr,
                 {},
                 kBadData,
                 "Not a regular file"},
        // Guards against: a link to nowhere as the data file failing without saying why.
        DataCase{"DanglingLink",
                 [](const fs::path& f) { fs::create_symlink("nowhere.csv", f); },
                 nullptr,
                 {},
                 kBadData,
                 "No such file or directory"},
        // Guards against: a zero byte or control bytes in a data file cutting it short or splitting rows wrongly.
        DataCase{"Binary",
                 [](const fs::path& f) { WriteAll(f, Binary()); },
                 "2",
                 {{1, 0, std::string("\x01\x02\x03\x04\x05\x06\x07\x08\x09")},
                  {1, 1, std::string("\x0B\x0C")},
                  {1, 2, Binary().substr(13, 30)}}},
        // Guards against: a UTF-16 data file shown as garbled cells instead of refused with the reason.
        DataCase{"Utf16",
                 [](const fs::path& f) {
                   WriteAll(f,
                            "\xFF\xFE"
                            "D\0a\0t\0e\0,\0O\0\r\0\n\0"
                            "1\0,\0"
                            "2\0"s);
                 },
                 nullptr,
                 {},
                 "Cannot load file qqqq.csv: it is UTF-16 (little-endian) text; save it as UTF-8 or as single-byte "
                 "text."},
        // Guards against: a huge file of zero bytes read whole, hanging or exhausting memory, before it is refused.
        DataCase{"SparseZeroBytes",
                 [](const fs::path& f) {
                   std::ofstream(f, std::ios::binary).close();
                   fs::resize_file(f, std::uintmax_t{3} << 30);  // 3 GB of holes, read no further than a block
                 },
                 nullptr,
                 {},
                 "Cannot load file qqqq.csv: it begins with a zero byte, so it holds no text."},
        // Guards against: a file of nothing but line breaks losing its blank rows or numbering them wrongly.
        DataCase{"OnlyLineBreaks",
                 [](const fs::path& f) { WriteAll(f, std::string(3000, '\n')); },
                 "2999",
                 {{0, 0, "Row #"}, {1, 0, " "}, {1, 2999, " "}, {0, 2999, "2999"}, {2, 5, ""}}},
        // Guards against: a 100 MB cell text crashing or hanging the grid when it measures and lays the text out.
        DataCase{"OneHundredMegabyteLine",
                 [](const fs::path& f) {
                   std::ofstream out(f, std::ios::binary);
                   const std::string block(1 << 20, 'x');
                   for (int i = 0; i < 100; ++i) out << block;
                   out << ",end";
                 },
                 "0",
                 {{0, 0, "Row #"}, {2, 0, "end"}}}),
    [](const auto& param) { return std::string(param.param.name); });

// Guards against: a data file without read permission failing without its cause or leaving rows shown.
TEST(DataFile, UnreadableGivesItsErrorAndLeavesTheWindowEmpty) {
  Program program;
  ::chmod((program.Dir() / "qqqq.csv").c_str(), 0);
  std::vector<std::string> boxes;
  if (::geteuid() == 0) {
    // Permission bits do not stop the superuser: read as nobody instead, with
    // the working directory open to all so that only the file's bits count.
    ::chmod(program.Dir().c_str(), 0755);
    ASSERT_EQ(::seteuid(65534), 0);
    boxes = program.Run();
    ASSERT_EQ(::seteuid(0), 0);
  } else {
    boxes = program.Run();
  }
  EXPECT_EQ(boxes, std::vector<std::string>{kBadData});
  EXPECT_EQ(program.Details(), std::vector<std::string>{"Permission denied"});
  EXPECT_TRUE(GridUntouched(program.Seen()));
}

// The window's grid holds 100,000,000 rows; a smaller grid shows the refusal
// of a file longer than it holds without such a file.
// Guards against: a file longer than the grid holds loaded in part, or the grid changed before the refusal.
TEST(DataFile, LongerThanTheGridHoldsIsRefusedBeforeAnythingChanges) {
  vcl::TForm host{nullptr};  // holds the controls; never shown
  vcl::TStringGrid grid(&host);
  vcl::TLabel numRows(&host);
  layout::ConfigureDataGrid(grid);
  grid.SetRowCount(3);
  grid.SetCells(1, 2, "kept");
  numRows.SetCaption("222");
  grid.SetRowCapacity(4);
  const testing_support::ScratchDirectory dir("hostile_test");
  const std::string file = (dir / "qqqq.csv").string();
  WriteAll(file, "A\n1\n2\n3\n");
  LoadDataFile(grid, numRows, file);  // exactly the capacity
  EXPECT_EQ(grid.RowCount(), 4);
  grid.SetCells(1, 2, "kept");
  WriteAll(file, "A\n1\n2\n3\n4");
  EXPECT_THROW_MSG(LoadDataFile(grid, numRows, file), vcl::EInvalidGridOperation,
                   "Cannot load file " + file + ": it has 5 lines, more than the 4 rows the grid can hold");
  EXPECT_EQ(grid.RowCount(), 4);
  EXPECT_EQ(grid.Cells(1, 2), "kept");
  EXPECT_EQ(numRows.Caption(), "3");
}

// ---------------------------------------------------------------------------
// Model files

struct ModelCase {
  const char* name;
  std::function<void(const fs::path& file)> make;
  const char* box;
};

std::ostream& operator<<(std::ostream& out, const ModelCase& c) { return out << c.name; }

class ModelFile : public ::testing::TestWithParam<ModelCase> {};

// Guards against: a bad model file leaving a half-opened model shown, Fire enabled or the data lost.
TEST_P(ModelFile, GivesItsErrorWithTheDataShownAndNoModel) {
  const ModelCase& c = GetParam();
  Program program;
  fs::remove(program.Dir() / "qqqq.md");
  c.make(program.Dir() / "qqqq.md");
  const std::vector<std::string> boxes = program.Run();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0], c.box);
  // The status is all the client learns: the box has no details.
  EXPECT_EQ(program.Details(), std::vector<std::string>{""});
  const Shown& shown = program.Seen();
  EXPECT_EQ(shown.numRows, "2");
  EXPECT_EQ(shown.cells.at(1).at(2), "100");
  EXPECT_TRUE(ModelUntouched(shown)) << shown.formula;
}

std::string Model(const std::string& formula) {
  return "velvorn model 1\nkind = trading strategy\ninput High\ninput Low\ninput Close\nformula = " + formula +
         "\nlong = output > Close\nshort = output < Close\n";
}

std::string Example() { return ReadAll(fs::path(EXAMPLES_DIR) / "qqqq.md"); }

void Write(const fs::path& f, const std::string& text) { WriteAll(f, text); }

INSTANTIATE_TEST_SUITE_P(
    Hostile, ModelFile,
    ::testing::Values(
        // Guards against: an empty model file accepted as a model with nothing in it.
        ModelCase{"Empty", [](const fs::path& f) { Write(f, ""); }, kBadModel},
        // Guards against: a model file cut off inside its formula accepted as if whole.
        ModelCase{"Truncated",
                  [](const fs::path& f) {
                    const std::string e = Example();
                    Write(f, e.substr(0, e.find("((Close - Lo") + 12));
                  },
                  kBadModel},
        // Guards against: binary bytes in a model file crashing the reader instead of being refused.
        ModelCase{"Binary",
                  [](const fs::path& f) {
                    std::string b;
                    for (int i = 0; i < 4096; ++i) b += static_cast<char>(i * 37);
                    Write(f, b);
                  },
                  kBadModel},
        // Guards against: a model file line of 100,000 characters read without any limit.
        ModelCase{"Huge",
                  [](const fs::path& f) { Write(f, std::string(100'000, '#').insert(0, "# ") + "\n" + Model("High")); },
                  kBadModel},
        // Guards against: a model file of a gigabyte read whole into memory before it is refused.
        ModelCase{"Gigabyte",
                  [](const fs::path& f) {
                    std::ofstream out(f);
                    out << Model("High");
                    out.seekp((1ll << 30) - 1);
                    out << '\n';
                  },
                  kBadModel},
        // Guards against: a formula with an unclosed parenthesis accepted.
        ModelCase{"UnbalancedOpen", [](const fs::path& f) { Write(f, Model("(High + Low")); }, kBadModel},
        // Guards against: a formula with a stray closing parenthesis accepted with its tail ignored.
        ModelCase{"UnbalancedClose", [](const fs::path& f) { Write(f, Model("High + Low)")); }, kBadModel},
        // Guards against: a formula naming an input the model does not declare accepted.
        ModelCase{"UnknownName", [](const fs::path& f) { Write(f, Model("Hihg + Low")); }, kBadModel},
        // Guards against: a formula calling a function that does not exist accepted.
        ModelCase{"UnknownFunction", [](const fs::path& f) { Write(f, Model("frobnicate(High)")); }, kBadModel},
        // Guards against: deeply nested parentheses overflowing the stack and crashing the program.
        ModelCase{
            "TenThousandDeep",
            [](const fs::path& f) { Write(f, Model(std::string(10000, '(') + "High" + std::string(10000, ')'))); },
            kBadModel},
        // Guards against: nesting short enough to pass the length limit still overflowing the stack.
        ModelCase{"TwoThousandDeepInsideTheLengthLimit",
                  [](const fs::path& f) { Write(f, Model(std::string(2000, '(') + "High" + std::string(2000, ')'))); },
                  kBadModel},
        // Guards against: a long run of signs before a name overflowing the stack and crashing the program.
        ModelCase{"TenThousandSigns", [](const fs::path& f) { Write(f, Model(std::string(10000, '-') + "High")); },
                  kBadModel},
        // Guards against: a directory named as the model file read as an empty model.
        ModelCase{"Directory", [](const fs::path& f) { fs::create_directory(f); }, kBadModel},
        // Guards against: a pipe named as the model file hanging the start-up.
        ModelCase{"Fifo", [](const fs::path& f) { ASSERT_EQ(::mkfifo(f.c_str(), 0644), 0); }, kBadModel},
        // Guards against: a missing model file reported as an invalid one instead of as not found.
        ModelCase{"Missing", [](const fs::path&) {}, "File not found: qqqq.md."}),
    [](const auto& param) { return std::string(param.param.name); });

// Guards against: a division by zero on one row failing the whole run or marking rows that have a value.
TEST(ModelFile, DivisionByZeroOnSomeRowsMarksOnlyThoseRows) {
  Program program;
  // Open is 100 on the first row only: 1 / 0 there, an ordinary value on the second.
  WriteAll(program.Dir() / "qqqq.md",
           "velvorn model 1\nkind = trading strategy\ninput Open\ninput Close\n"
           "formula = Close + 1 / (Open - 100)\nlong = output > Close\nshort = 0\n");
  Shown fired;
  const auto boxes = program.Run([&] {
    Form1->cmdFireVelvorn->Click();
    fired = Capture();
  });
  EXPECT_EQ(boxes, std::vector<std::string>{});
  ASSERT_EQ(fired.cells.size(), 3u);
  EXPECT_EQ(fired.cells[1][7], "*");
  EXPECT_EQ(fired.cells[1][8], "");
  EXPECT_EQ(fired.cells[2][7], vcl::FloatToStrGeneral(99.76 + 1 / (98.77 - 100), 8));
  EXPECT_EQ(fired.cells[2][8], "");
  EXPECT_EQ(fired.cells[2][5], "99.76");  // the inputs stay as they were
}

// ---------------------------------------------------------------------------
// Class registrations

struct RegistryCase {
  const char* name;
  std::function<void(Program&)> make;
  const char* reason;  // a piece of the box's details
};

std::ostream& operator<<(std::ostream& out, const RegistryCase& c) { return out << c.name; }

class Registration : public ::testing::TestWithParam<RegistryCase> {};

// Guards against: a bad class registration ending the program instead of leaving it running without a server.
TEST_P(Registration, LeavesTheServerUncreatedAndTheProgramRunning) {
  Program program;
  fs::remove(fs::path(program.Registry().Directory()) / "velvorn.class");
  GetParam().make(program);
  const std::vector<std::string> boxes = program.Run();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0], kNoServer);
  EXPECT_NE(program.Details().at(0).find(GetParam().reason), std::string::npos) << program.Details().at(0);
  const Shown& shown = program.Seen();
  EXPECT_EQ(shown.numRows, "2");
  EXPECT_TRUE(ModelUntouched(shown));
}

INSTANTIATE_TEST_SUITE_P(
    Hostile, Registration,
    ::testing::Values(
        // Guards against: a malformed registration line skipped silently, with no word of which line.
        RegistryCase{"Malformed",
                     [](Program& p) {
                       p.Registry().Write("velvorn.class", "ProgID = Velvorn_Runtime.DLL\nthis is no key\nCLSID = "s +
                                                               kClsid + "\nInprocServer = " + VELVORN_PLUGIN_PATH +
                                                               "\n");
                     },
                     "velvorn.class: line 2: expected 'Key = value'"},
        // Guards against: a registration file of binary bytes read past its zero byte.
        RegistryCase{"Binary",
                     [](Program& p) {
                       std::string b;
                       for (int i = 0; i < 300; ++i) b += static_cast<char>(i);
                       p.Registry().Write("velvorn.class", b);
                     },
                     "velvorn.class: line 1 holds a zero byte"},
        // Guards against: a relative server path loading whichever library of that name the search path finds.
        RegistryCase{"RelativeServerPath",
                     [](Program& p) {
                       p.Registry().Register("velvorn", "Velvorn_Runtime.DLL", kClsid, "libvelvorn_runtime.so");
                     },
                     "InprocServer is not an absolute path: libvelvorn_runtime.so"},
        // Guards against: a registered server that is no library failing without the loader's reason.
        RegistryCase{"ServerIsNoLibrary",
                     [](Program& p) {
                       const std::string text = p.Registry().Write("notalibrary.so", "just text\n");
                       p.Registry().Register("velvorn", "Velvorn_Runtime.DLL", kClsid, text);
                     },
                     "notalibrary.so: "},
        // Guards against: a directory registered as the server failing without a clear reason.
        RegistryCase{"ServerIsADirectory",
                     [](Program& p) {
                       p.Registry().Register("velvorn", "Velvorn_Runtime.DLL", kClsid, p.Registry().Directory());
                     },
                     "not a regular file"},
        // Guards against: a missing server library reported without the registration that named it.
        RegistryCase{"ServerFileMissing",
                     [](Program& p) {
                       p.Registry().Register("velvorn", "Velvorn_Runtime.DLL", kClsid,
                                             p.Registry().Directory() + "/gone.so");
                     },
                     "gone.so (registered in "},
        // Guards against: a library without the entry point crashing the program on a call through a null symbol.
        RegistryCase{
            "ServerWithoutEntryPoint",
            [](Program& p) { p.Registry().Register("velvorn", "Velvorn_Runtime.DLL", kClsid, HOSTILE_NO_ENTRY_POINT); },
            "it does not export DllGetClassObject"},
        // Guards against: an exception thrown from the server's entry point escaping and ending the program.
        RegistryCase{
            "EntryPointThrows",
            [](Program& p) { p.Registry().Register("velvorn", "Velvorn_Runtime.DLL", kClsid, HOSTILE_THROWING_ENTRY); },
            "gives no class factory"},
        // Guards against: a null class factory from the entry point being used and crashing the program.
        RegistryCase{
            "EntryPointGivesNoFactory",
            [](Program& p) { p.Registry().Register("velvorn", "Velvorn_Runtime.DLL", kClsid, HOSTILE_EMPTY_FACTORY); },
            "gives no class factory"},
        // Guards against: a registration others may write trusted, letting any user choose the library loaded.
        RegistryCase{"WritableByOthers",
                     [](Program& p) {
                       p.Registry().Write("velvorn.class",
                                          "ProgID = Velvorn_Runtime.DLL\nCLSID = "s + kClsid +
                                              "\nInprocServer = " + VELVORN_PLUGIN_PATH + "\n",
                                          0666);
                     },
                     "velvorn.class: writable by others"},
        // Guards against: a registration in a directory others may write trusted, so any user may replace it.
        RegistryCase{"InADirectoryOthersMayWrite",
                     [](Program& p) {
                       p.Registry().Register("velvorn", "Velvorn_Runtime.DLL", kClsid, VELVORN_PLUGIN_PATH);
                       ::chmod(p.Registry().Directory().c_str(), 0777);
                     },
                     "velvorn.class: the directory "}),
    [](const auto& param) { return std::string(param.param.name); });

}  // namespace

namespace {

// ---------------------------------------------------------------------------
// Lifetime: the example as a user runs it. The server object must be released
// before the runtime closes, so that closing it unloads the plugin; what the
// run leaves allocated is the leak checker's to find in the sanitizer build.
// Guards against: the server released after the runtime closed, leaving the plugin loaded at exit.
TEST(Lifetime, StartFireAndCloseLeaveNoServerLoaded) {
  Program program;
  WriteAll(program.Dir() / "qqqq.csv", ReadAll(fs::path(EXAMPLES_DIR) / "qqqq.csv"));
  Shown fired;
  const auto boxes = program.Run([&] {
    EXPECT_EQ(ole::LoadedServerCount(), 1);
    Form1->cmdFireVelvorn->Click();
    fired = Capture();
  });
  EXPECT_EQ(boxes, std::vector<std::string>{});
  ASSERT_GT(fired.cells.size(), 2u);
  EXPECT_NE(fired.cells[2][7], "");
  EXPECT_EQ(ole::LoadedServerCount(), 0);
  EXPECT_EQ(::dlopen(VELVORN_PLUGIN_PATH, RTLD_NOW | RTLD_NOLOAD), nullptr) << "the plugin is still mapped";
}

}  // namespace

// The whole program fired under locales whose decimal separator is ","
// (de_DE, tr_TR) gives the results it gives under "C", written with ",": the
// data file's "." is a decimal point in every locale, and a result the program
// wrote with "," reads again as it was written.
//
// The user's number settings are read once per process, so every run is a
// child process of this test program with LANG naming its locale, compiled
// for the test (tests/support/compiled_locales.h). The child runs the test
// LocaleChild.FiresAndWritesTheGrid, which discovery leaves out: it starts
// the program in the directory that the parent prepared, presses "Fire
// Model", and writes there the separator it read, every box it saw and the
// grid after each click, for the parent to compare.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QPushButton>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "app/mainform.h"
#include "app/program.h"
#include "datagrid/layout.h"
#include "gui_support.h"
#include "program_inspection.h"
#include "rtl/locale.h"
#include "tests/support/compiled_locales.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/scripted_server_control.h"
#include "vcl/system.h"

extern char** environ;

namespace {

using namespace vcl;

// The environment variables with which the parent starts a child.
constexpr const char* kRunVariable = "LOCALE_EXAMPLE_RUN";          // its directory
constexpr const char* kClicksVariable = "LOCALE_EXAMPLE_CLICKS";    // how often to fire
constexpr const char* kLocalesVariable = "LOCALE_EXAMPLE_LOCPATH";  // the compiled locales

constexpr char kCellSeparator = '\x1F';

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<std::string> Split(std::string_view text, char separator) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (std::size_t at; (at = text.find(separator, start)) != std::string_view::npos; start = at + 1)
    parts.emplace_back(text.substr(start, at - start));
  parts.emplace_back(text.substr(start));
  return parts;
}

using Grid = std::vector<std::vector<std::string>>;  // rows of cells

// What a child saw.
struct ChildOutcome {
  std::string locale;
  int exitStatus = -1;
  std::string output;  // what it wrote to its standard output and error
  std::string decimalSeparator;
  std::vector<std::string> boxes;
  std::vector<Grid> clicks;  // the grid after each click
};

class ProgramRun {
 public:
  // A directory holding the data file and the model file that the program
  // opens at start-up.
  ProgramRun(std::string locale, const std::string& data, const std::string& model, int clicks)
      : locale_(std::move(locale)), clicks_(clicks) {
    dir_.Write("qqqq.csv", data);
    dir_.Write("qqqq.md", model);
  }

  // Starts the child: this program, with the environment of the test less
  // every locale variable, plus LANG and the child's variables.
  void Start(const std::string& localeDirectory) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry = *e;
      const std::string name = entry.substr(0, entry.find('='));
      if (name == "LANG" || name == "LANGUAGE" || name == "LOCPATH" || name.rfind("LC_", 0) == 0) continue;
      env.push_back(entry);
    }
    env.push_back("LANG=" + locale_);
    env.push_back(std::string(kRunVariable) + "=" + dir_.Path().string());
    env.push_back(std::string(kClicksVariable) + "=" + std::to_string(clicks_));
    env.push_back(std::string(kLocalesVariable) + "=" + localeDirectory);
    std::vector<char*> envp;
    for (std::string& entry : env) envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::string program = "/proc/self/exe";
    std::string filter = "--gtest_filter=LocaleChild.FiresAndWritesTheGrid";
    char* argv[] = {program.data(), filter.data(), nullptr};
    // The child's own report goes to a file, shown when it fails.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const std::string output = (dir_ / "output").string();
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    const int spawned = ::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    EXPECT_EQ(spawned, 0) << locale_;
    if (spawned != 0) pid_ = -1;
  }

  // Waits for the child and reads what it wrote.
  ChildOutcome Finish() {
    ChildOutcome run;
    run.locale = locale_;
    if (pid_ < 0) return run;
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0) {
    }
    run.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    run.output = ReadFile(dir_ / "output");
    run.decimalSeparator = ReadFile(dir_ / "decimal");
    const std::string boxes = ReadFile(dir_ / "boxes");
    if (!boxes.empty()) run.boxes = Split(boxes.substr(0, boxes.size() - 1), '\n');
    for (int click = 1; click <= clicks_; ++click) {
      const std::string text = ReadFile(dir_ / ("grid-" + std::to_string(click)));
      Grid grid;
      if (!text.empty())
        for (const std::string& row : Split(text.substr(0, text.size() - 1), '\n'))
          grid.push_back(Split(row, kCellSeparator));
      run.clicks.push_back(std::move(grid));
    }
    return run;
  }

 private:
  testing_support::ScratchDirectory dir_{"locale_example"};
  std::string locale_;
  int clicks_;
  pid_t pid_ = -1;
};

// Runs the program on the same files once per locale, all at once.
std::vector<ChildOutcome> RunUnder(const std::vector<std::string>& locales, const std::string& data,
                                   const std::string& model, int clicks, const std::string& localeDirectory) {
  std::vector<std::unique_ptr<ProgramRun>> runs;
  for (const std::string& locale : locales) runs.push_back(std::make_unique<ProgramRun>(locale, data, model, clicks));
  for (auto& run : runs) run->Start(localeDirectory);
  std::vector<ChildOutcome> results;
  for (auto& run : runs) results.push_back(run->Finish());
  return results;
}

// A result text as the C locale wrote it, written with ",".
std::string WithComma(std::string text) {
  for (char& c : text)
    if (c == '.') c = ',';
  return text;
}

// The run's grid after each click is the "C" run's, but that every result
// number is written with "," for ".": the same values.
void ExpectSameResultsAsUnderC(const ChildOutcome& c, const ChildOutcome& run) {
  SCOPED_TRACE(run.locale);
  ASSERT_EQ(run.clicks.size(), c.clicks.size());
  for (std::size_t click = 0; click < c.clicks.size(); ++click) {
    const Grid& expected = c.clicks[click];
    const Grid& actual = run.clicks[click];
    ASSERT_EQ(actual.size(), expected.size()) << "click " << click + 1;
    for (std::size_t r = 0; r < expected.size(); ++r) {
      ASSERT_EQ(actual[r].size(), expected[r].size()) << "click " << click + 1 << ", row " << r;
      for (std::size_t col = 0; col < expected[r].size(); ++col) {
        const bool result = r > 0 && (col == layout::kOutputColumn || col == layout::kEquityColumn);
        ASSERT_EQ(actual[r][col], result ? WithComma(expected[r][col]) : expected[r][col])
            << "click " << click + 1 << ", cell (" << col << ", " << r << ")";
      }
    }
  }
}

class ExampleUnderLocales : public ::testing::Test {
 protected:
  // The locales are compiled once for all the tests.
  static void SetUpTestSuite() { locales_ = new testing_support::CompiledLocales{"de_DE.UTF-8", "tr_TR.UTF-8"}; }
  static void TearDownTestSuite() {
    delete locales_;
    locales_ = nullptr;
  }
  void SetUp() override { ASSERT_EQ(locales_->Error(), ""); }

  // Runs under "C", de_DE and tr_TR; checks that each ran cleanly, read the
  // separator of its locale and wrote the "C" run's results with ",". Gives
  // the runs in that order.
  std::vector<ChildOutcome> RunAndCompare(const std::string& data, const std::string& model, int clicks) {
    std::vector<ChildOutcome> runs =
        RunUnder({"C", "de_DE.UTF-8", "tr_TR.UTF-8"}, data, model, clicks, locales_->Directory());
    const char* const separators[] = {".", ",", ","};
    for (std::size_t i = 0; i < runs.size(); ++i) {
      const ChildOutcome& run = runs[i];
      EXPECT_EQ(run.exitStatus, 0) << run.locale << ":\n" << run.output;
      EXPECT_EQ(run.decimalSeparator, separators[i]) << run.locale;
      EXPECT_TRUE(run.boxes.empty()) << run.locale << ": " << run.boxes.front();
      EXPECT_EQ(run.clicks.size(), static_cast<std::size_t>(clicks)) << run.locale;
    }
    if (!HasFailure()) {
      ExpectSameResultsAsUnderC(runs[0], runs[1]);
      ExpectSameResultsAsUnderC(runs[0], runs[2]);
    }
    return runs;
  }

  static testing_support::CompiledLocales* locales_;
};

testing_support::CompiledLocales* ExampleUnderLocales::locales_ = nullptr;

// The example's grid, whose prices have two decimals ("100.93").
// Guards against: the example refusing prices such as "100.93" under a locale whose decimal mark is a comma.
TEST_F(ExampleUnderLocales, TheExampleFiresAsUnderC) {
  const std::vector<ChildOutcome> runs = RunAndCompare(ReadFile(std::filesystem::path(EXAMPLES_DIR) / "qqqq.csv"),
                                                       ReadFile(std::filesystem::path(EXAMPLES_DIR) / "qqqq.md"), 1);
  ASSERT_FALSE(HasFailure());
  const Grid& grid = runs[1].clicks[0];
  ASSERT_EQ(grid.size(), 2521u);
  EXPECT_EQ(grid[1][2], "100.27");  // the data, as the file has it
  EXPECT_NE(grid[1][layout::kOutputColumn].find(','), std::string::npos) << grid[1][layout::kOutputColumn];
}

// Prices with three decimals: "1.250" is 1.25, not 1250, under every locale.
// Guards against: a price of "1.250" read as 1250 under a locale that groups thousands with a point.
TEST_F(ExampleUnderLocales, ThreeDecimalsAreDecimals) {
  const std::string data =
      "\"Date\",\"Open\",\"High\",\"Low\",\"Close\",\"Volume\"\n"
      "2014-01-02,1.250,1.300,1.200,1.280,1000000\n"
      "2014-01-03,1.250,1.300,1.150,1.225,1000000\n"
      "2014-01-06,1.200,1.260,1.180,1.220,1000000\n";
  const std::vector<ChildOutcome> runs =
      RunAndCompare(data, ReadFile(std::filesystem::path(EXAMPLES_DIR) / "qqqq.md"), 1);
  ASSERT_FALSE(HasFailure());
  // Row 1 closes at 60% of its range: 1.28 + 0.25 * 0.1 * 0.6. Row 2 closes
  // mid-range. Row 3 holds the long position of row 1's signal from the open
  // of row 2 to its own: 1.200 - 1.250.
  for (const ChildOutcome& run : runs) {
    SCOPED_TRACE(run.locale);
    const Grid& grid = run.clicks[0];
    ASSERT_EQ(grid.size(), 4u);
    const bool comma = run.decimalSeparator == ",";
    EXPECT_EQ(grid[1][layout::kOutputColumn], comma ? "1,295" : "1.295");
    EXPECT_EQ(grid[1][layout::kSignalColumn], "Long");
    EXPECT_EQ(grid[2][layout::kOutputColumn], comma ? "1,225" : "1.225");
    EXPECT_EQ(grid[3][layout::kEquityColumn], comma ? "-0,05" : "-0.05");
  }
}

// A model that reads the program's own results: its input "Prior" is the
// column "Formula output", which the data file's seventh field fills before
// the first click and each click rewrites. Under de_DE the second click reads
// "99,5275", as the first click wrote it, as 99.5275.
// Guards against: a second click refusing or misreading the results the first click wrote in the locale.
TEST_F(ExampleUnderLocales, TheProgramsOwnResultsReadAgain) {
  const std::string data =
      "\"Date\",\"Open\",\"High\",\"Low\",\"Close\",\"Volume\",\"Prior\"\n"
      "2014-01-02,99.40,99.60,99.40,99.50,1000,0.11\n"
      "2014-01-03,99.50,99.70,99.30,99.50,1000,0.5\n";
  const std::string model =
      "velvorn model 1\n"
      "kind = trading strategy\n"
      "input Close\n"
      "input Prior = \"Formula output\"\n"
      "formula = Close + Prior / 4\n"
      "long = output > Close\n"
      "short = output < Close\n";
  const std::vector<ChildOutcome> runs = RunAndCompare(data, model, 2);
  ASSERT_FALSE(HasFailure());
  EXPECT_EQ(runs[0].clicks[0][1][layout::kOutputColumn], "99.5275");  // 99.5 + 0.11 / 4
  EXPECT_EQ(runs[1].clicks[0][1][layout::kOutputColumn], "99,5275");
  EXPECT_EQ(runs[0].clicks[1][1][layout::kOutputColumn], "124.38188");  // 99.5 + 99.5275 / 4
  EXPECT_EQ(runs[1].clicks[1][1][layout::kOutputColumn], "124,38188");
}

// The child: fires the program in the directory its parent prepared and
// writes what it saw there. Run on its own, without the parent's variables,
// it has nothing to do.
TEST(LocaleChild, FiresAndWritesTheGrid) {
  const char* dirName = std::getenv(kRunVariable);
  const char* clicksText = std::getenv(kClicksVariable);
  const char* locales = std::getenv(kLocalesVariable);
  if (dirName == nullptr || clicksText == nullptr || locales == nullptr)
    GTEST_SKIP() << "started by ExampleUnderLocales only";
  testing_support::UseCompiledLocales(locales);
  const std::filesystem::path dir = dirName;
  const int clicks = std::atoi(clicksText);
  std::ofstream(dir / "decimal") << vcl::UserFormatSettings().DecimalSeparator;

  scripted::TempClassRegistry registry;
  registry.Register("velvorn_runtime", "Velvorn_Runtime.DLL", "{47C0B768-939B-4A80-8170-ECBE0AA7C757}",
                    VELVORN_PLUGIN_PATH);
  std::filesystem::current_path(dir);
  ModalBoxWatcher watcher;
  const InspectedRun run = RunProgramInspecting([&] {
    for (int click = 1; click <= clicks; ++click) {
      static_cast<QPushButton*>(Form1->cmdFireVelvorn->Widget())->click();
      const TStringGrid& grid = *Form1->StringGrid1;
      std::ofstream out(dir / ("grid-" + std::to_string(click)), std::ios::binary);
      for (int r = 0; r < grid.RowCount(); ++r) {
        for (int c = 0; c < grid.ColCount(); ++c)
          out << (c > 0 ? std::string(1, kCellSeparator) : "") << grid.Cells(c, r);
        out << '\n';
      }
    }
  });
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_TRUE(run.inspected);
  std::ofstream boxes(dir / "boxes", std::ios::binary);
  for (const SeenBox& box : watcher.Seen()) {
    std::string text = box.text.toStdString();
    for (char& c : text)
      if (c == '\n') c = ' ';
    boxes << text << '\n';
  }
}

}  // namespace

// The row filler on a text that ends where readable memory ends, as a part's
// room may: a page that cannot be read follows the text's last byte.

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "datagrid/layout.h"
#include "datagrid/load/parts.h"
#include "datagrid/load/row_filler.h"
#include "vcl/forms.h"
#include "vcl/stringgrid/bulk.h"
#include "vcl/stringgrid/stringgrid.h"

namespace {

// Bytes copied to the end of a readable page with an unreadable one after it.
class GuardedText {
 public:
  explicit GuardedText(std::string_view bytes) : page_(static_cast<std::size_t>(::sysconf(_SC_PAGESIZE))) {
    void* map = ::mmap(nullptr, 2 * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (map == MAP_FAILED) return;
    base_ = static_cast<char*>(map);
    if (::mprotect(base_ + page_, page_, PROT_NONE) != 0) return;
    std::memcpy(base_ + page_ - bytes.size(), bytes.data(), bytes.size());
    text_ = std::string_view(base_ + page_ - bytes.size(), bytes.size());
  }
  ~GuardedText() {
    if (base_ != nullptr) ::munmap(base_, 2 * page_);
  }
  GuardedText(const GuardedText&) = delete;
  GuardedText& operator=(const GuardedText&) = delete;
  std::string_view Text() const { return text_; }

 private:
  std::size_t page_;
  char* base_ = nullptr;
  std::string_view text_;
};

// Builds the rows of `bytes` in two parts cut at `cut`, the text ending at an
// unreadable page, and gives each row's cells 1 and 2 as "a|b".
std::vector<std::string> Build(std::string_view bytes, std::size_t cut) {
  const GuardedText guarded(bytes);
  EXPECT_EQ(guarded.Text().size(), bytes.size()) << "no guarded page";
  if (guarded.Text().size() != bytes.size()) return {};
  const std::string_view text = guarded.Text();
  vcl::TForm host{nullptr};
  vcl::TStringGrid grid(&host);
  layout::ConfigureDataGrid(grid);
  const std::vector<int> firstRows = {
      0, static_cast<int>(load::CountLinesStartingIn(text.data(), text.size(), 0, cut)),
      static_cast<int>(load::CountLinesStartingIn(text.data(), text.size(), 0, text.size()))};
  grid.SetRowCount(firstRows.back());
  const load::RowFiller filler(text, grid.ColCount());
  const std::size_t begin[] = {0, cut, text.size()};
  vcl::bulk::BuildRows(grid, firstRows, [&](std::size_t p, vcl::bulk::RowBuilder& rows) {
    filler.Fill(rows, begin[p], begin[p + 1], firstRows[p]);
  });
  std::vector<std::string> cells;
  for (int r = 1; r < grid.RowCount(); ++r) cells.push_back(grid.Cells(1, r) + "|" + grid.Cells(2, r));
  return cells;
}

// A part that starts inside the last line, whose last byte is a CR, the
// text's end: looking for the break that ends the line, the part reads no
// further than the text.
// Guards against: the row filler reading the byte past a part's text when the text ends in a CR.
TEST(RowFiller, ReadsNothingPastTheTextsEnd) {
  const struct {
    const char* name;
    std::string bytes;
    std::size_t cut;
    std::vector<std::string> rows;
  } cases[] = {
      {"a lone CR at the end", "h,i\nx,yz\r", 6, {"x|yz"}},
      {"a CR LF then a CR", "h,i\r\nx,y\r\nuv,w\r", 12, {"x|y", "uv|w"}},
      {"a line of one CR", "h,i\n\r", 4, {" |"}},
      {"a CR that ends a part", "h,i\na,b\rc,d\r", 8, {"a|b", "c|d"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Build(c.bytes, c.cut), c.rows);
  }
}

}  // namespace

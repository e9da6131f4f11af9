// The class registry's reader on arbitrary text: a registration it accepts
// names a server to start, an in-process one by an absolute
// path; the file reader gives the text reader's verdict for a trusted file.

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "ole/registry.h"
#include "tests/support/scratch_dir.h"

namespace {
// Set once at start-up; every input overwrites the same file.
std::string g_file;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_file = (testing_support::ProcessScratchDirectory("fuzz_registry") / "entry.class").string();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  ole::ClassRegistration entry;
  std::string reason;
  const bool accepted = ole::ParseClassRegistration(text, &entry, &reason);
  if (accepted) {
    FUZZ_CHECK(!entry.inprocServer.empty() || !entry.localServer.empty());
    FUZZ_CHECK(entry.inprocServer.empty() || entry.inprocServer[0] == '/');
    // Both values come from single lines, so a line break inside one would mean the reader ran two
    // lines together.
    FUZZ_CHECK(entry.progId.find('\n') == std::string::npos && entry.inprocServer.find('\n') == std::string::npos);
  } else {
    // A refusal must say why.
    FUZZ_CHECK(!reason.empty());
  }

  {
    // The enclosing block closes the stream, so the whole text is on disk before it is read back;
    // truncating removes the tail of a longer earlier input.
    std::ofstream out(g_file, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
  }
  // Sets the mode outright, so the verdict does not depend on the process's umask.
  std::filesystem::permissions(g_file, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  std::string fileReason;
  const auto fromFile = ole::ReadClassRegistration(g_file, &fileReason);
  // The limit itself still counts as readable; one byte more must be refused with a reason, even
  // if the text reader accepted it.
  if (size <= ole::kMaxRegistrationBytes) {
    FUZZ_CHECK(fromFile.has_value() == accepted);
    if (fromFile) {
      FUZZ_CHECK(fromFile->progId == entry.progId && fromFile->inprocServer == entry.inprocServer);
      FUZZ_CHECK(fromFile->clsid == entry.clsid && fromFile->file == g_file);
    }
  } else {
    FUZZ_CHECK(!fromFile.has_value() && !fileReason.empty());
  }
  return 0;
}

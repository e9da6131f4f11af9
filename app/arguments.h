#pragma once
// The command line: velvorn_example [DATA.csv] [MODEL.md] [--help]. Either
// file may be left out, in either order: a model file is told from a data
// file by what it holds, not by its name. Without files the program opens
// the example's, as it always has.

#include <vector>

#include "rtl/sysutils.h"
#include "vcl/system.h"

// The files the window opens as it is created: the example's unless the
// command line names others. The process entry sets them before the window
// is created.
struct StartFiles {
  vcl::AnsiString dataFile = "qqqq.csv";
  vcl::AnsiString modelFile = "qqqq.md";
  // The data file was named: its grid gets a column for each of its fields
  // (layout::ColumnsForFields), where the example's keeps its six.
  bool dataNamed = false;
};
extern StartFiles StartupFiles;

struct CommandLine {
  StartFiles files;
  bool help = false;      // --help or -h: the usage, and no window
  vcl::AnsiString error;  // what is wrong with the command line; empty when nothing is
};

// Reads the arguments after the program's name. An argument starting with
// "-" is an option (only --help and -h are known) unless it follows "--".
// Two files of one kind, or more than two files, are an error.
CommandLine ParseCommandLine(const std::vector<vcl::AnsiString>& arguments);

// The usage text for --help and below an error, ending in a line break.
vcl::AnsiString UsageText(const vcl::AnsiString& programName);

// True for a file whose first line that is neither blank nor a comment starts
// with "velvorn model" in any letter case (a UTF-8 byte order mark before it
// skipped): the first line of every model file. False for any other file, for
// one that cannot be read, and, without reading it, for anything but a regular
// file (a pipe, a terminal, a device, a folder).
bool IsModelFile(const vcl::AnsiString& fileName);

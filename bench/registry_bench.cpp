// Finding a class in the registry and creating its object: a lookup reads and
// checks every registration file before the one that matches, so its cost
// grows with the directory; creation checks and loads the server library.

#include <benchmark/benchmark.h>

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "ole/com.h"
#include "ole/registry.h"
#include "tests/support/scratch_dir.h"

namespace {

constexpr const char* kClsid = "{47C0B768-939B-4A80-8170-ECBE0AA7C757}";

// A registry of `files` registrations, the one looked up sorting last.
class Registry {
 public:
  explicit Registry(int files) {
    const std::string directory = scratch_.Path().string();
    for (int i = 0; i < files; ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "%05d.class", i);
      const bool last = i == files - 1;
      std::ofstream(directory + "/" + name)
          << "ProgID = " << (last ? "Wanted.Class" : "Other.Class") << "\nCLSID = " << kClsid
          << "\nInprocServer = " << VELVORN_PLUGIN_PATH << "\n";
      chmod((directory + "/" + name).c_str(), 0644);
    }
    setenv("OLE_CLASS_REGISTRY", directory.c_str(), 1);
    setenv("XDG_DATA_HOME", (directory + "/none").c_str(), 1);
  }

 private:
  testing_support::ScratchDirectory scratch_{"registry-bench"};
};

void BM_FindClassByProgID(benchmark::State& state) {
  Registry registry(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(ole::FindClassByProgID("Wanted.Class"));
}
BENCHMARK(BM_FindClassByProgID)->ArgName("files")->Arg(1)->Arg(4096)->Unit(benchmark::kMicrosecond);

// Creation through the plugin, unloaded again each time (the last apartment
// closing), so that every creation checks and loads the library anew.
void BM_CreateInprocAndUnload(benchmark::State& state) {
  Registry registry(1);
  for (auto _ : state) {
    ole::CoInitialize(nullptr);
    ole::CLSID clsid{};
    void* object = nullptr;
    if (ole::CLSIDFromProgID(u"Wanted.Class", &clsid) != ole::S_OK ||
        ole::CoCreateInstance(clsid, nullptr, ole::CLSCTX_INPROC_SERVER, ole::IID_IDispatch, &object) != ole::S_OK) {
      state.SkipWithError("the plugin could not be created");
      break;
    }
    static_cast<ole::IUnknown*>(object)->Release();
    ole::CoUninitialize();
  }
}
BENCHMARK(BM_CreateInprocAndUnload)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();

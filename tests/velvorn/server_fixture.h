#pragma once
// Drives the model server as a client does: created through the class
// registry, every member looked up by name and called through Invoke. Each
// test runs against both kinds of server the build registers: the plugin in
// this process, and the local server program over its connection. Arrays
// are hand-built descriptors over buffers with guard elements on both sides,
// so that a test sees every write outside the caller's bounds.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "ole/abi.h"
#include "ole/com.h"
#include "ole/local/local_client.h"

namespace velvorn::test {

inline std::u16string U16(const std::string& text) {
  std::u16string out;
  for (unsigned char c : text) out += static_cast<char16_t>(c);  // the tests' texts are ASCII
  return out;
}

inline std::string Narrow(ole::BSTR text) {
  std::string out;
  for (ole::UINT i = 0; i < ole::SysStringLen(text); ++i) out += text[i] < 0x80 ? static_cast<char>(text[i]) : '?';
  return out;
}

inline ole::VARIANT Empty() {
  ole::VARIANT v{};
  v.vt = ole::VT_EMPTY;
  return v;
}

inline ole::VARIANT I4(ole::LONG value) {
  ole::VARIANT v = Empty();
  v.vt = ole::VT_I4;
  v.lVal = value;
  return v;
}

inline ole::VARIANT I4Ref(ole::LONG* value) {
  ole::VARIANT v = Empty();
  v.vt = ole::VT_I4 | ole::VT_BYREF;
  v.plVal = value;
  return v;
}

// A double array with guard elements around its data.
class TestArray {
 public:
  static constexpr std::size_t kGuard = 4;
  static constexpr double kGuardValue = -12345.5;

  // bounds from the first dimension to the last, each [1..count]
  TestArray(std::vector<ole::ULONG> counts, double fill = 0.0)
      : descriptor_(new unsigned char[sizeof(ole::SAFEARRAY) + 2 * sizeof(ole::SAFEARRAYBOUND)]()) {
    std::size_t elements = 1;
    for (ole::ULONG c : counts) elements *= c;
    storage_.assign(elements + 2 * kGuard, kGuardValue);
    std::fill(storage_.begin() + kGuard, storage_.end() - kGuard, fill);
    ole::SAFEARRAY* sa = Get();
    sa->cDims = static_cast<ole::USHORT>(counts.size());
    sa->cbElements = sizeof(double);
    sa->pvData = storage_.data() + kGuard;
    for (std::size_t d = 0; d < counts.size(); ++d) sa->rgsabound[counts.size() - 1 - d] = {counts[d], 1};
    pointer_ = sa;
  }

  ole::SAFEARRAY* Get() { return reinterpret_cast<ole::SAFEARRAY*>(descriptor_.get()); }
  // element (r, c) from 1, column-major
  double& At(std::size_t r, std::size_t c = 1) { return Data()[(r - 1) + Rows() * (c - 1)]; }
  double* Data() { return storage_.data() + kGuard; }
  std::size_t Rows() { return Get()->rgsabound[Get()->cDims - 1].cElements; }
  std::vector<double> Snapshot() const { return storage_; }
  bool GuardsIntact() const {
    for (std::size_t i = 0; i < kGuard; ++i)
      if (storage_[i] != kGuardValue || storage_[storage_.size() - 1 - i] != kGuardValue) return false;
    return true;
  }
  ole::VARIANT ByRef() {
    ole::VARIANT v = Empty();
    v.vt = ole::VT_ARRAY | ole::VT_R8 | ole::VT_BYREF;
    v.pparray = &pointer_;
    return v;
  }

 private:
  std::unique_ptr<unsigned char[]> descriptor_;
  std::vector<double> storage_;
  ole::SAFEARRAY* pointer_ = nullptr;
};

struct CallResult {
  ole::HRESULT status = ole::S_OK;
  ole::VARIANT value = Empty();
  std::string description;
  std::string source;
  ole::SCODE scode = 0;
  ole::UINT argError = ~0u;

  CallResult() = default;
  CallResult(const CallResult&) = delete;
  CallResult& operator=(const CallResult&) = delete;
  CallResult(CallResult&& other) noexcept { *this = std::move(other); }
  CallResult& operator=(CallResult&& other) noexcept {
    std::swap(status, other.status);
    std::swap(value, other.value);
    std::swap(description, other.description);
    std::swap(source, other.source);
    std::swap(scode, other.scode);
    std::swap(argError, other.argError);
    return *this;
  }
  ~CallResult() {
    if (value.vt == ole::VT_BSTR) ole::SysFreeString(value.bstrVal);
  }
  std::string Text() const { return value.vt == ole::VT_BSTR ? Narrow(value.bstrVal) : "<not text>"; }
};

// Which registration a test creates the server through.
struct ServerKind {
  const char* name;
  const char* registry;  // a directory the build writes
  bool local;
};

inline const ServerKind kServerKinds[] = {
    {"InProcess", VELVORN_REGISTRY, false},
    {"Local", VELVORN_LOCAL_REGISTRY, true},
    // The plugin built without the block interpreter: muparser evaluates every
    // expression, and must give what the interpreter gives.
    {"MuparserAlone", VELVORN_MUPARSER_REGISTRY, false},
};

class ServerTest : public ::testing::TestWithParam<ServerKind> {
 protected:
  void SetUp() override {
    ASSERT_EQ(::setenv("OLE_CLASS_REGISTRY", GetParam().registry, 1), 0);
    ASSERT_TRUE(ole::SUCCEEDED(ole::CoInitialize(nullptr)));
    ole::CLSID clsid{};
    ASSERT_EQ(ole::CLSIDFromProgID(u"Velvorn_Runtime.DLL", &clsid), ole::S_OK);
    ASSERT_EQ(ole::CoCreateInstance(clsid, nullptr, ole::CLSCTX_INPROC_SERVER | ole::CLSCTX_LOCAL_SERVER,
                                    ole::IID_IDispatch, reinterpret_cast<void**>(&server_)),
              ole::S_OK);
    ASSERT_NE(server_, nullptr);
    ASSERT_EQ(ole::RunningLocalServerCount(), GetParam().local ? 1 : 0);
    dir_ = std::filesystem::temp_directory_path() / ("velvorn_test_" + std::to_string(::getpid()) + "_" +
                                                     ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    if (server_) server_->Release();
    // The last release ends the server's process.
    EXPECT_EQ(ole::RunningLocalServerCount(), 0);
    ole::CoUninitialize();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  std::string WriteFile(const std::string& name, const std::string& content) {
    const auto path = dir_ / name;
    std::ofstream(path, std::ios::binary) << content;
    return path.string();
  }

  ole::DISPID Id(const std::string& name) {
    std::u16string wide = U16(name);
    ole::LPOLESTR names[] = {wide.data()};
    ole::DISPID id = ole::DISPID_UNKNOWN;
    EXPECT_EQ(server_->GetIDsOfNames(ole::GUID_NULL, names, 1, ole::LOCALE_USER_DEFAULT, &id), ole::S_OK) << name;
    return id;
  }

  // Arguments in call order; passed last-first as late-bound calls do.
  CallResult Call(const std::string& member, ole::WORD flags, std::vector<ole::VARIANT> args = {}) {
    std::vector<ole::VARIANT> reversed(args.rbegin(), args.rend());
    ole::DISPPARAMS params{reversed.empty() ? nullptr : reversed.data(), nullptr,
                           static_cast<ole::UINT>(reversed.size()), 0};
    CallResult result;
    ole::EXCEPINFO info{};
    result.status =
        server_->Invoke(Id(member), ole::GUID_NULL, 0, flags, &params, &result.value, &info, &result.argError);
    if (info.bstrDescription) result.description = Narrow(info.bstrDescription);
    if (info.bstrSource) result.source = Narrow(info.bstrSource);
    result.scode = info.scode;
    ole::SysFreeString(info.bstrDescription);
    ole::SysFreeString(info.bstrSource);
    ole::SysFreeString(info.bstrHelpFile);
    return result;
  }

  CallResult Method(const std::string& member, std::vector<ole::VARIANT> args = {}) {
    return Call(member, ole::DISPATCH_METHOD, std::move(args));
  }
  CallResult Get(const std::string& member, std::vector<ole::VARIANT> args = {}) {
    return Call(member, ole::DISPATCH_PROPERTYGET, std::move(args));
  }

  ole::LONG Open(const std::string& path) {
    std::u16string wide = U16(path);
    ole::BSTR name = ole::SysAllocStringLen(wide.data(), static_cast<ole::UINT>(wide.size()));
    ole::VARIANT arg = Empty();
    arg.vt = ole::VT_BSTR;
    arg.bstrVal = name;
    CallResult result = Method("OpenModel", {arg});
    ole::SysFreeString(name);
    EXPECT_EQ(result.status, ole::S_OK) << result.description;
    EXPECT_EQ(result.value.vt, ole::VT_I4);
    return result.value.lVal;
  }

  ole::IDispatch* server_ = nullptr;
  std::filesystem::path dir_;
};

}  // namespace velvorn::test

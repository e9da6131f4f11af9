#pragma once
// The model server object, the class registered as "Velvorn_Runtime.DLL"
// (the plugin's factory and the local server program create it): one
// IDispatch whose members open a model file and evaluate it over the caller's
// automation arrays. Every member checks its
// arguments before it touches anything, reports a failure as DISP_E_EXCEPTION
// with a description of what was expected and what came, and lets no C++
// exception out.

#include <atomic>
#include <memory>
#include <string>

#include "ole/abi.h"
#include "ole/unknown_impl.h"
#include "velvorn/model.h"

namespace velvorn {

// {47C0B768-939B-4A80-8170-ECBE0AA7C757}
inline constexpr ole::CLSID CLSID_VelvornRuntime = {
    0x47C0B768, 0x939B, 0x4A80, {0x81, 0x70, 0xEC, 0xBE, 0x0A, 0xA7, 0xC7, 0x57}};
inline constexpr const char16_t* kProgId = u"Velvorn_Runtime.DLL";

enum MemberId : ole::DISPID {
  kOpenModel = 1,
  kFormula,
  kNumInputs,
  kInNames,
  kIsTradingStrategy,
  kMissingValue,
  kPredict,
  kLastError,
};

class ServerObject final : public ole::UnknownImpl<ole::IDispatch, ole::IID_IDispatch> {
 public:
  ServerObject();
  ServerObject(const ServerObject&) = delete;
  ServerObject& operator=(const ServerObject&) = delete;

  ole::HRESULT GetTypeInfoCount(ole::UINT* count) override;
  ole::HRESULT GetTypeInfo(ole::UINT index, ole::LCID lcid, void** info) override;
  ole::HRESULT GetIDsOfNames(ole::REFIID riid, ole::LPOLESTR* names, ole::UINT count, ole::LCID lcid,
                             ole::DISPID* ids) override;
  ole::HRESULT Invoke(ole::DISPID member, ole::REFIID riid, ole::LCID lcid, ole::WORD flags, ole::DISPPARAMS* params,
                      ole::VARIANT* result, ole::EXCEPINFO* exception, ole::UINT* argError) override;

 private:
  ~ServerObject() override;
  ole::HRESULT Dispatch(ole::DISPID member, const ole::DISPPARAMS& params, ole::VARIANT* result);
  void OpenModel(const ole::DISPPARAMS& params, ole::VARIANT* result);
  void Predict(const ole::DISPPARAMS& params);
  const Model& OpenedModel(const char* member) const;

  std::unique_ptr<Model> model_;
  std::string lastError_;
};

// Counts live objects and server locks for DllCanUnloadNow.
extern std::atomic<long> g_liveObjects;

}  // namespace velvorn

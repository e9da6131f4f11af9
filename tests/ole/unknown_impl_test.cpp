// The one IUnknown the servers and the runtime's proxies share: what
// QueryInterface answers, and that the last Release, and only it, deletes.

#include "ole/unknown_impl.h"

#include <gtest/gtest.h>

namespace {

using namespace ole;

// An object with two interface IIDs, which notes its destruction.
class Probe final : public UnknownImpl<IDispatch, IID_IDispatch, IID_IClassFactory> {
 public:
  explicit Probe(bool* destroyed) : destroyed_(destroyed) {}
  ~Probe() override { *destroyed_ = true; }

  HRESULT GetTypeInfoCount(UINT*) override { return E_NOTIMPL; }
  HRESULT GetTypeInfo(UINT, LCID, void**) override { return E_NOTIMPL; }
  HRESULT GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
  HRESULT Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override { return E_NOTIMPL; }

 private:
  bool* destroyed_;
};

TEST(UnknownImpl, AnswersIUnknownAndTheListedIidsWithTheInterfaceAndAReference) {
  bool destroyed = false;
  IDispatch* object = new Probe(&destroyed);
  for (const IID* iid : {&IID_IUnknown, &IID_IDispatch, &IID_IClassFactory}) {
    void* answer = nullptr;
    ASSERT_EQ(object->QueryInterface(*iid, &answer), S_OK);
    EXPECT_EQ(answer, static_cast<void*>(object));
    EXPECT_EQ(object->Release(), 1u);
  }
  EXPECT_FALSE(destroyed);
  EXPECT_EQ(object->Release(), 0u);
  EXPECT_TRUE(destroyed);
}

// Guards against: a null out pointer written through, or a reference leaked on a refused interface.
TEST(UnknownImpl, RefusesAnotherIidAndANullOutPointerWithoutAReference) {
  bool destroyed = false;
  IDispatch* object = new Probe(&destroyed);
  constexpr IID kOther = {0x12345678, 0x1234, 0x5678, {1, 2, 3, 4, 5, 6, 7, 8}};
  void* answer = &answer;
  EXPECT_EQ(object->QueryInterface(kOther, &answer), E_NOINTERFACE);
  EXPECT_EQ(answer, nullptr);
  EXPECT_EQ(object->QueryInterface(IID_IUnknown, nullptr), E_POINTER);
  EXPECT_EQ(object->AddRef(), 2u);
  EXPECT_EQ(object->Release(), 1u);
  EXPECT_FALSE(destroyed);
  EXPECT_EQ(object->Release(), 0u);
  EXPECT_TRUE(destroyed);
}

}  // namespace

// A module for test_module: exports DllGetClassObject (unless built with
// QDTEST_NO_CLASS_OBJECT) with one factory per class of test_module_iface.h,
// and QdTestLiveObjects, the count of its factories and objects still alive.
#include <atomic>
#include <new>

#include "test_module_iface.h"

#ifndef QDTEST_MODULE_TAG
// Fallback for a build that sets no tag; the loader tests expect 1, 2 or 3, so 0 matches none of
// them.
#define QDTEST_MODULE_TAG 0
#endif

// C linkage keeps the plain names that dlsym looks up, and default visibility exports them even if
// the build hides symbols.
#define QDTEST_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

using halvik::av::GUID;
using halvik::av::HRESULT;
using halvik::av::IClassFactory;
using halvik::av::IUnknown;
namespace av = halvik::av;

// Raised by the constructors and lowered by the destructors of both classes below, so a leaked
// reference to either leaves it above 0.
std::atomic<int> g_live{0};

class TestObject final : public qdtest::ITestObject {
 public:
  TestObject() { ++g_live; }
  ~TestObject() { --g_live; }

  HRESULT QueryInterface(const GUID& iid, void** out) override {
    if (iid == qdtest::IID_ITestObject || iid == av::IID_IUnknown) {
      *out = static_cast<qdtest::ITestObject*>(this);
      AddRef();
      return av::S_OK;
    }
    *out = nullptr;
    return av::E_NOINTERFACE;
  }
  uint32_t AddRef() override { return ++refs_; }
  uint32_t Release() override {
    // Kept in a local because no member may be read once the object has deleted itself.
    const uint32_t left = --refs_;
    if (left == 0) delete this;
    return left;
  }
  int Tag() override { return QDTEST_MODULE_TAG; }

 private:
  // Starts at the creator's own reference. In CreateInstance a supported iid takes it 1, 2, 1,
  // leaving the caller's; a refused iid takes it 1, 0, which deletes the object.
  std::atomic<uint32_t> refs_{1};
};

class TestFactory final : public IClassFactory {
 public:
  explicit TestFactory(bool working) : working_(working) { ++g_live; }
  ~TestFactory() { --g_live; }

  HRESULT QueryInterface(const GUID& iid, void** out) override {
    if (iid == av::IID_IClassFactory || iid == av::IID_IUnknown) {
      *out = static_cast<IClassFactory*>(this);
      AddRef();
      return av::S_OK;
    }
    *out = nullptr;
    return av::E_NOINTERFACE;
  }
  uint32_t AddRef() override { return ++refs_; }
  uint32_t Release() override {
    const uint32_t left = --refs_;
    if (left == 0) delete this;
    return left;
  }
  HRESULT CreateInstance(IUnknown* outer, const GUID& iid, void** out) override {
    *out = nullptr;
    // Tested before the outer object, so a failing factory gives this code for any outer or iid.
    if (!working_) return qdtest::kCreateFailure;
    if (outer != nullptr) return av::CLASS_E_NOAGGREGATION;
    TestObject* object = new (std::nothrow) TestObject;
    if (object == nullptr) return av::E_OUTOFMEMORY;
    const HRESULT hr = object->QueryInterface(iid, out);
    object->Release();
    return hr;
  }
  HRESULT LockServer(int) override { return av::S_OK; }

 private:
  const bool working_;
  std::atomic<uint32_t> refs_{1};
};

}  // namespace

#ifndef QDTEST_NO_CLASS_OBJECT
QDTEST_EXPORT HRESULT DllGetClassObject(const GUID& clsid, const GUID& iid, void** out) {
  *out = nullptr;
  // Success is reported while *out stays null.
  if (clsid == qdtest::CLSID_SuccessNoFactory) return av::S_OK;
  if (clsid != qdtest::CLSID_Working && clsid != qdtest::CLSID_FailingCreate) {
    return av::CLASS_E_CLASSNOTAVAILABLE;
  }
  // CLSID_FailingCreate still gets a real factory; only its CreateInstance fails.
  TestFactory* factory = new (std::nothrow) TestFactory(clsid == qdtest::CLSID_Working);
  if (factory == nullptr) return av::E_OUTOFMEMORY;
  const HRESULT hr = factory->QueryInterface(iid, out);
  // Drops the creator's reference, so an unsupported iid destroys the factory here.
  factory->Release();
  return hr;
}
#endif

// Outside the #ifndef, so it is exported even without DllGetClassObject.
QDTEST_EXPORT int QdTestLiveObjects() {
  return g_live.load();
}

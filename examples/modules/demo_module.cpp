// The example module: exports DllGetClassObject, whose class factory makes
// greeter objects.
#include <atomic>
#include <new>
#include <string>

#include "demo_greeter.h"

namespace {

namespace av = halvik::av;

// Implements a small COM-style module: DllGetClassObject makes a factory, and the factory's
// CreateInstance makes greeters. Objects start with one reference, owned by their creator, and
// delete themselves when the count reaches zero. QueryInterface adds a reference for the caller,
// so the creator releases its own right after handing the object out.
class Greeter final : public demo::IGreeter {
 public:
  av::HRESULT QueryInterface(const av::GUID& iid, void** out) override {
    if (iid == demo::IID_IGreeter || iid == av::IID_IUnknown) {
      *out = static_cast<demo::IGreeter*>(this);
      AddRef();
      return av::S_OK;
    }
    *out = nullptr;
    return av::E_NOINTERFACE;
  }
  uint32_t AddRef() override { return ++refs_; }
  uint32_t Release() override {
    // The decremented value is kept in a local because refs_ must not be read again: once this
    // reference is gone, another thread may delete the object.
    const uint32_t left = --refs_;
    if (left == 0) delete this;
    return left;
  }
  const char* Greet(const char* name) override {
    // The text is stored in the object so the returned pointer stays valid after the call; the
    // next Greet replaces it. A null name becomes "nobody".
    text_ = std::string("hello, ") + (name ? name : "nobody") + ", from the example module";
    return text_.c_str();
  }

 private:
  std::atomic<uint32_t> refs_{1};
  std::string text_;
};

class GreeterFactory final : public av::IClassFactory {
 public:
  av::HRESULT QueryInterface(const av::GUID& iid, void** out) override {
    if (iid == av::IID_IClassFactory || iid == av::IID_IUnknown) {
      *out = static_cast<av::IClassFactory*>(this);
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
  av::HRESULT CreateInstance(av::IUnknown* outer, const av::GUID& iid, void** out) override {
    *out = nullptr;
    if (outer != nullptr) return av::CLASS_E_NOAGGREGATION;
    Greeter* greeter = new (std::nothrow) Greeter;
    if (greeter == nullptr) return av::E_OUTOFMEMORY;
    const av::HRESULT hr = greeter->QueryInterface(iid, out);
    // On success the count goes 1, 2, 1 and the caller holds the last reference. For an unknown
    // iid it goes 1, 0, which deletes the greeter and leaves *out null.
    greeter->Release();
    return hr;
  }
  av::HRESULT LockServer(int) override { return av::S_OK; }

 private:
  std::atomic<uint32_t> refs_{1};
};

}  // namespace

// C linkage and default visibility keep the plain name in the module's symbol table, where a
// loader can look it up.
extern "C" __attribute__((visibility("default"))) av::HRESULT DllGetClassObject(
    const av::GUID& clsid, const av::GUID& iid, void** out) {
  *out = nullptr;
  if (clsid != demo::CLSID_Greeter) return av::CLASS_E_CLASSNOTAVAILABLE;
  GreeterFactory* factory = new (std::nothrow) GreeterFactory;
  if (factory == nullptr) return av::E_OUTOFMEMORY;
  const av::HRESULT hr = factory->QueryInterface(iid, out);
  factory->Release();
  return hr;
}

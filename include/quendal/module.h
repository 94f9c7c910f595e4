// Creating an object that lives in another module file (a shared library)
// through the module's exported class-object function "DllGetClassObject".
//
// The types here are the library's own minimal form of the class-object
// convention: a 128-bit GUID, 32-bit result codes, the unknown-interface base
// and the class factory, with their virtual slots in this order:
//   0 QueryInterface, 1 AddRef, 2 Release, 3 CreateInstance, 4 LockServer.
// A module needs only this header (no library link) to implement them.
#ifndef QUENDAL_MODULE_H
#define QUENDAL_MODULE_H

#include <stdint.h>

#include "quendal/export.h"

namespace halvik {
namespace av {

// A 128-bit class or interface identifier, fields in the usual order.
struct GUID {
  uint32_t Data1;
  uint16_t Data2;
  uint16_t Data3;
  uint8_t Data4[8];
};

inline bool operator==(const GUID& a, const GUID& b) {
  if (a.Data1 != b.Data1 || a.Data2 != b.Data2 || a.Data3 != b.Data3) return false;
  for (int i = 0; i < 8; ++i) {
    if (a.Data4[i] != b.Data4[i]) return false;
  }
  return true;
}
inline bool operator!=(const GUID& a, const GUID& b) {
  return !(a == b);
}

// 32-bit result codes: negative values are failures.
typedef int32_t HRESULT;

constexpr HRESULT S_OK = 0;
constexpr HRESULT S_FALSE = 1;
constexpr HRESULT E_NOINTERFACE = static_cast<HRESULT>(0x80004002u);
constexpr HRESULT E_POINTER = static_cast<HRESULT>(0x80004003u);
constexpr HRESULT E_FAIL = static_cast<HRESULT>(0x80004005u);
constexpr HRESULT E_OUTOFMEMORY = static_cast<HRESULT>(0x8007000Eu);
constexpr HRESULT E_INVALIDARG = static_cast<HRESULT>(0x80070057u);
constexpr HRESULT CLASS_E_NOAGGREGATION = static_cast<HRESULT>(0x80040110u);
constexpr HRESULT CLASS_E_CLASSNOTAVAILABLE = static_cast<HRESULT>(0x80040111u);

inline bool QDSucceeded(HRESULT hr) {
  return hr >= 0;
}
inline bool QDFailed(HRESULT hr) {
  return hr < 0;
}

// {00000000-0000-0000-C000-000000000046}
inline constexpr GUID IID_IUnknown = {
    0x00000000u, 0x0000u, 0x0000u, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
// {00000001-0000-0000-C000-000000000046}
inline constexpr GUID IID_IClassFactory = {
    0x00000001u, 0x0000u, 0x0000u, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

// Base of every interface: reference counting and interface lookup. Objects
// are released, never deleted through an interface pointer.
class IUnknown {
 public:
  // Stores the interface `iid` of this object in *out (with a reference
  // added) and returns S_OK, or stores null and returns E_NOINTERFACE.
  virtual HRESULT QueryInterface(const GUID& iid, void** out) = 0;
  // Adds a reference; returns the new count (for diagnostics only).
  virtual uint32_t AddRef() = 0;
  // Drops a reference; the object deletes itself at zero. Returns the new count.
  virtual uint32_t Release() = 0;

 protected:
  ~IUnknown() = default;
};

// Creates objects of one class.
class IClassFactory : public IUnknown {
 public:
  // Creates an object and stores its interface `iid` in *out (the caller
  // owns that reference). `outer` must be null (no aggregation). Returns S_OK
  // or a failure code, with *out null on failure.
  virtual HRESULT CreateInstance(IUnknown* outer, const GUID& iid, void** out) = 0;
  // Keeps the module's class objects alive (lock nonzero) or lets them go.
  virtual HRESULT LockServer(int lock) = 0;

 protected:
  ~IClassFactory() = default;
};

// The function a module exports under the name "DllGetClassObject":
// hands out the class object of `clsid` as interface `iid` in *out.
typedef HRESULT (*QDDllGetClassObjectFn)(const GUID& clsid, const GUID& iid, void** out);

// Loads the module `module_name` (UTF-16; a file name, or a path relative to
// the folder) and creates an object of class `clsid` as interface `iid` in
// *out through the module's class factory.
//
// A module of that name that is already loaded in the process is used as it
// is; otherwise the module is looked for in the folder of the running
// executable, and stays loaded for the rest of the process.
//
// Returns the result of the factory's CreateInstance, unchanged (the caller
// owns the object it hands out); E_INVALIDARG for a null `out`, a null or
// empty name, or a folder and name that together exceed 260 UTF-16 units
// with the terminator; E_FAIL when the module cannot be loaded, exports no
// DllGetClassObject or hands out no factory. Keeps no state; callable from
// any thread. Logs nothing.
QD_EXPORT HRESULT QDCreateObjectFromFile(const char16_t* module_name, const GUID& clsid,
                                         const GUID& iid, void** out);

// As QDCreateObjectFromFile, but looks for a module that is not yet loaded in
// the folder of the file that holds this library (libquendal.so).
QD_EXPORT HRESULT QDCreateObjectFromFile2(const char16_t* module_name, const GUID& clsid,
                                          const GUID& iid, void** out);

}  // namespace av
}  // namespace halvik

#endif  // QUENDAL_MODULE_H

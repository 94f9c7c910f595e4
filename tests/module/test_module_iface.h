// What the test modules and test_module share: the class identifiers they
// answer to and the interface of the objects they create.
#ifndef QUENDAL_TESTS_MODULE_TEST_MODULE_IFACE_H
#define QUENDAL_TESTS_MODULE_TEST_MODULE_IFACE_H

#include "quendal/module.h"

namespace qdtest {

using halvik::av::GUID;
using halvik::av::HRESULT;

// Hands out a factory whose objects work.
inline constexpr GUID CLSID_Working = {
    0x5a1e0001u, 0x1111u, 0x2222u, {0x81, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08}};
// Hands out a factory whose CreateInstance fails with kCreateFailure.
inline constexpr GUID CLSID_FailingCreate = {
    0x5a1e0002u, 0x1111u, 0x2222u, {0x81, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08}};
// DllGetClassObject fails and hands out nothing.
inline constexpr GUID CLSID_Refused = {
    0x5a1e0003u, 0x1111u, 0x2222u, {0x81, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08}};
// DllGetClassObject claims success but hands out nothing.
inline constexpr GUID CLSID_SuccessNoFactory = {
    0x5a1e0004u, 0x1111u, 0x2222u, {0x81, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08}};

// An uncommon failure code, so that a test sees it was passed on unchanged.
constexpr HRESULT kCreateFailure = static_cast<HRESULT>(0x8004ABCDu);

inline constexpr GUID IID_ITestObject = {
    0x5a1e1000u, 0x3333u, 0x4444u, {0x91, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98}};

// The object the working factory creates.
class ITestObject : public halvik::av::IUnknown {
 public:
  // Which module build made the object (QDTEST_MODULE_TAG).
  virtual int Tag() = 0;

 protected:
  ~ITestObject() = default;
};

// Exported by the test modules: factories and objects alive in this module.
typedef int (*LiveObjectsFn)();

}  // namespace qdtest

#endif  // QUENDAL_TESTS_MODULE_TEST_MODULE_IFACE_H

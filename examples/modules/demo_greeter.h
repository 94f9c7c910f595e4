// The interface and class identifier that the example module offers and
// cipher_module_demo uses.
#ifndef QUENDAL_EXAMPLES_MODULES_DEMO_GREETER_H
#define QUENDAL_EXAMPLES_MODULES_DEMO_GREETER_H

#include "quendal/module.h"

namespace demo {

// {6d0e7a10-4b1c-4f6a-9c2e-3a5b7c9d1e20}
inline constexpr halvik::av::GUID CLSID_Greeter = {
    0x6d0e7a10u, 0x4b1cu, 0x4f6au, {0x9c, 0x2e, 0x3a, 0x5b, 0x7c, 0x9d, 0x1e, 0x20}};
// {6d0e7a11-4b1c-4f6a-9c2e-3a5b7c9d1e20}
inline constexpr halvik::av::GUID IID_IGreeter = {
    0x6d0e7a11u, 0x4b1cu, 0x4f6au, {0x9c, 0x2e, 0x3a, 0x5b, 0x7c, 0x9d, 0x1e, 0x20}};

class IGreeter : public halvik::av::IUnknown {
 public:
  // A greeting for `name`, valid while the object lives.
  virtual const char* Greet(const char* name) = 0;

 protected:
  ~IGreeter() = default;
};

}  // namespace demo

#endif  // QUENDAL_EXAMPLES_MODULES_DEMO_GREETER_H

// QDCreateObjectFromFile / QDCreateObjectFromFile2: load a module (or use the
// loaded copy), ask its DllGetClassObject for the class factory and let the
// factory create the object.
#include <dlfcn.h>
#include <limits.h>
#include <unistd.h>

#include <string>

#include "quendal/module.h"

namespace halvik {
namespace av {
namespace {

// Longest module path in UTF-16 units, the terminator included.
constexpr size_t kMaxPathUnits = 260;

enum class Folder { kExecutable, kLibrary };

// Converts a UTF-16 name to UTF-8 and counts its units. Fails for an unpaired
// surrogate, which no file name on this system can carry.
bool NameToUtf8(const char16_t* name, std::string* utf8, size_t* units) {
  utf8->clear();
  size_t i = 0;
  for (; name[i] != 0; ++i) {
    uint32_t c = name[i];
    if (c >= 0xD800 && c <= 0xDBFF) {
      const uint32_t low = name[i + 1];
      if (low < 0xDC00 || low > 0xDFFF) return false;
      c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
      ++i;
    } else if (c >= 0xDC00 && c <= 0xDFFF) {
      return false;
    }
    if (c < 0x80) {
      utf8->push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      utf8->push_back(static_cast<char>(0xC0 | (c >> 6)));
      utf8->push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      utf8->push_back(static_cast<char>(0xE0 | (c >> 12)));
      utf8->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      utf8->push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      utf8->push_back(static_cast<char>(0xF0 | (c >> 18)));
      utf8->push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
      utf8->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      utf8->push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  *units = i;
  return true;
}

// UTF-16 units of a UTF-8 text: one per sequence, two for four-byte ones.
size_t Utf16Units(const std::string& utf8) {
  size_t units = 0;
  for (unsigned char b : utf8) {
    if ((b & 0xC0) == 0x80) continue;
    units += (b & 0xF8) == 0xF0 ? 2 : 1;
  }
  return units;
}

// Full path of the running executable or of the file holding this library.
bool ReferencePath(Folder which, std::string* path) {
  if (which == Folder::kExecutable) {
    char buf[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf);
    if (n <= 0 || static_cast<size_t>(n) >= sizeof buf) return false;
    path->assign(buf, static_cast<size_t>(n));
    return true;
  }
  Dl_info info{};
  if (dladdr(reinterpret_cast<const void*>(&QDCreateObjectFromFile2), &info) == 0 ||
      info.dli_fname == nullptr) {
    return false;
  }
  path->assign(info.dli_fname);
  return true;
}

HRESULT CreateFromModule(void* module, const GUID& clsid, const GUID& iid, void** out) {
  void* symbol = dlsym(module, "DllGetClassObject");
  if (symbol == nullptr) return E_FAIL;
  const QDDllGetClassObjectFn get_class_object = reinterpret_cast<QDDllGetClassObjectFn>(symbol);

  // The function's own result is not looked at: only a factory counts.
  IClassFactory* factory = nullptr;
  get_class_object(clsid, IID_IClassFactory, reinterpret_cast<void**>(&factory));
  if (factory == nullptr) return E_FAIL;
  const HRESULT hr = factory->CreateInstance(nullptr, iid, out);
  factory->Release();
  return hr;
}

HRESULT CreateObject(Folder folder, const char16_t* module_name, const GUID& clsid, const GUID& iid,
                     void** out) {
  if (out == nullptr) return E_INVALIDARG;
  *out = nullptr;
  if (module_name == nullptr || module_name[0] == 0) return E_INVALIDARG;

  std::string name;
  size_t name_units = 0;
  if (!NameToUtf8(module_name, &name, &name_units)) return E_INVALIDARG;
  if (name_units + 1 > kMaxPathUnits) return E_INVALIDARG;

  // The table of loaded modules is the only cache. The handle is kept: the
  // module stays loaded for the rest of the process.
  void* module = dlopen(name.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (module == nullptr) {
    std::string path;
    if (!ReferencePath(folder, &path)) return E_FAIL;
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
      path = name;
    } else {
      path.resize(slash + 1);
      // Refused rather than cut: a cut path would name another file.
      if (Utf16Units(path) + name_units + 1 > kMaxPathUnits) return E_INVALIDARG;
      path += name;
    }
    module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr) return E_FAIL;
  }
  return CreateFromModule(module, clsid, iid, out);
}

}  // namespace

HRESULT QDCreateObjectFromFile(const char16_t* module_name, const GUID& clsid, const GUID& iid,
                               void** out) {
  return CreateObject(Folder::kExecutable, module_name, clsid, iid, out);
}

HRESULT QDCreateObjectFromFile2(const char16_t* module_name, const GUID& clsid, const GUID& iid,
                                void** out) {
  return CreateObject(Folder::kLibrary, module_name, clsid, iid, out);
}

}  // namespace av
}  // namespace halvik

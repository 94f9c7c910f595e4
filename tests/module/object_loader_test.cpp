// QDCreateObjectFromFile / QDCreateObjectFromFile2 against the test modules
// that tests/module/extra.cmake builds around the test binary.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <unistd.h>

#include <string>

#include "quendal/module.h"
#include "test_module_iface.h"

namespace av = halvik::av;
using qdtest::ITestObject;

namespace {

// Live factories and objects of a loaded test module (by its full path).
int LiveObjects(const std::string& path) {
  void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (module == nullptr) return -1;
  auto fn = reinterpret_cast<qdtest::LiveObjectsFn>(dlsym(module, "QdTestLiveObjects"));
  const int live = fn ? fn() : -1;
  dlclose(module);
  return live;
}

std::string LibraryFolder() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<const void*>(&av::QDCreateObjectFromFile2), &info) == 0) return "";
  const std::string path = info.dli_fname;
  return path.substr(0, path.rfind('/') + 1);
}

std::string ExecutableFolder() {
  char buf[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return std::string();
  std::string path(buf, static_cast<size_t>(n));
  return path.substr(0, path.rfind('/') + 1);
}

// Creates an ITestObject and returns its tag, or -1 with the result in *hr.
int CreateTag(av::HRESULT (*create)(const char16_t*, const av::GUID&, const av::GUID&, void**),
              const char16_t* name, av::HRESULT* hr) {
  void* out = reinterpret_cast<void*>(1);  // must be overwritten
  *hr = create(name, qdtest::CLSID_Working, qdtest::IID_ITestObject, &out);
  if (*hr != av::S_OK) {
    EXPECT_EQ(out, nullptr);
    return -1;
  }
  auto* object = static_cast<ITestObject*>(out);
  const int tag = object->Tag();
  object->Release();
  return tag;
}

TEST(ObjectLoader, NameWithoutFolderIsFoundNextToTheExecutable) {
  av::HRESULT hr = 0;
  EXPECT_EQ(CreateTag(&av::QDCreateObjectFromFile, u"libqdtest_module.so", &hr), 1);
  EXPECT_EQ(hr, av::S_OK);
  // The factory and the object were both released.
  EXPECT_EQ(LiveObjects(ExecutableFolder() + "libqdtest_module.so"), 0);
}

TEST(ObjectLoader, SecondFunctionLooksNextToTheLibrary) {
  av::HRESULT hr = 0;
  // Not next to the executable, so the first function cannot find it.
  EXPECT_EQ(CreateTag(&av::QDCreateObjectFromFile, u"libqdtest_libside.so", &hr), -1);
  EXPECT_EQ(hr, av::E_FAIL);
  EXPECT_EQ(CreateTag(&av::QDCreateObjectFromFile2, u"libqdtest_libside.so", &hr), 3);
  EXPECT_EQ(hr, av::S_OK);
  // And the module next to the executable is not next to the library.
  EXPECT_EQ(CreateTag(&av::QDCreateObjectFromFile2, u"libqdtest_module.so", &hr), -1);
  EXPECT_EQ(hr, av::E_FAIL);
}

TEST(ObjectLoader, AlreadyLoadedModuleIsUsedWhereverItCameFrom) {
  av::HRESULT hr = 0;
  // The file is in a folder neither function searches.
  EXPECT_EQ(CreateTag(&av::QDCreateObjectFromFile, u"libqdtest_elsewhere.so", &hr), -1);
  EXPECT_EQ(hr, av::E_FAIL);

  void* loaded = dlopen(QDTEST_ELSEWHERE_MODULE, RTLD_NOW);
  ASSERT_NE(loaded, nullptr) << dlerror();
  EXPECT_EQ(CreateTag(&av::QDCreateObjectFromFile, u"libqdtest_elsewhere.so", &hr), 2);
  EXPECT_EQ(hr, av::S_OK);
  EXPECT_EQ(CreateTag(&av::QDCreateObjectFromFile2, u"libqdtest_elsewhere.so", &hr), 2);
  EXPECT_EQ(hr, av::S_OK);
  EXPECT_EQ(LiveObjects(QDTEST_ELSEWHERE_MODULE), 0);
  dlclose(loaded);
}

TEST(ObjectLoader, FactoryResultIsPassedOnUnchanged) {
  void* out = reinterpret_cast<void*>(1);
  EXPECT_EQ(av::QDCreateObjectFromFile(u"libqdtest_module.so", qdtest::CLSID_FailingCreate,
                                       qdtest::IID_ITestObject, &out),
            qdtest::kCreateFailure);
  EXPECT_EQ(out, nullptr);
  // An interface the object does not have: its QueryInterface's answer.
  EXPECT_EQ(av::QDCreateObjectFromFile(u"libqdtest_module.so", qdtest::CLSID_Working,
                                       av::IID_IClassFactory, &out),
            av::E_NOINTERFACE);
  EXPECT_EQ(LiveObjects(ExecutableFolder() + "libqdtest_module.so"), 0);
}

TEST(ObjectLoader, Failures) {
  const std::u16string far_too_long(300, u'y');
  struct Row {
    const char* what;
    const char16_t* name;
    av::GUID clsid;
    bool null_out;
    av::HRESULT expected;
  } rows[] = {
      {"DllGetClassObject fails", u"libqdtest_module.so", qdtest::CLSID_Refused, false, av::E_FAIL},
      {"success without factory", u"libqdtest_module.so", qdtest::CLSID_SuccessNoFactory, false,
       av::E_FAIL},
      {"missing module", u"libqdtest_missing.so", qdtest::CLSID_Working, false, av::E_FAIL},
      {"missing symbol", u"libqdtest_nosym.so", qdtest::CLSID_Working, false, av::E_FAIL},
      {"null out-pointer", u"libqdtest_module.so", qdtest::CLSID_Working, true, av::E_INVALIDARG},
      {"null name", nullptr, qdtest::CLSID_Working, false, av::E_INVALIDARG},
      {"empty name", u"", qdtest::CLSID_Working, false, av::E_INVALIDARG},
      {"unpaired surrogate", u"lib\xD800x.so", qdtest::CLSID_Working, false, av::E_INVALIDARG},
      {"name alone too long", far_too_long.c_str(), qdtest::CLSID_Working, false, av::E_INVALIDARG},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    for (auto create : {&av::QDCreateObjectFromFile, &av::QDCreateObjectFromFile2}) {
      void* out = reinterpret_cast<void*>(1);
      EXPECT_EQ(create(row.name, row.clsid, qdtest::IID_ITestObject, row.null_out ? nullptr : &out),
                row.expected);
      if (!row.null_out) {
        EXPECT_EQ(out, nullptr);
      }
    }
  }
  EXPECT_EQ(LiveObjects(ExecutableFolder() + "libqdtest_module.so"), 0);
}

// Folder plus name may take 259 UTF-16 units (260 with the terminator);
// one more is refused instead of being cut to another file's name.
TEST(ObjectLoader, PathLimit) {
  struct Row {
    const char* what;
    av::HRESULT (*create)(const char16_t*, const av::GUID&, const av::GUID&, void**);
    std::string folder;
  } rows[] = {
      {"executable folder", &av::QDCreateObjectFromFile, ExecutableFolder()},
      {"library folder", &av::QDCreateObjectFromFile2, LibraryFolder()},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    ASSERT_FALSE(row.folder.empty());
    ASSERT_LT(row.folder.size(), 200u);
    const std::u16string fits(259 - row.folder.size(), u'x');
    const std::u16string too_long = fits + u'x';
    void* out = nullptr;
    // At the limit the path is tried, and the file is missing.
    EXPECT_EQ(row.create(fits.c_str(), qdtest::CLSID_Working, qdtest::IID_ITestObject, &out),
              av::E_FAIL);
    EXPECT_EQ(row.create(too_long.c_str(), qdtest::CLSID_Working, qdtest::IID_ITestObject, &out),
              av::E_INVALIDARG);
  }
}

}  // namespace

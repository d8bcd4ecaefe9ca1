// Activation through the class registry: the test component is registered with its own
// DllRegisterServer into a fresh registry file and created by CLSID and by ProgID.
#include "platform/com/activation.h"
#include "platform/com/errorinfo.h"
#include "platform/registry/registry.h"
#include "tests/platform/com/faulty_component.h"
#include "tests/platform/com/test_component.h"
#include "tests/support/temp_dir.h"

#include <atomic>
#include <cstdlib>
#include <dlfcn.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <optional>
#include <ostream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;

// A well-formed CLSID that the fixture never registers. It stands for an unregistered class, and
// tests that need a second class register it themselves.
constexpr CLSID kUnknownClass = mvr::Guid("{DEADBEEF-0000-4000-8000-00000000F00D}");

// Each test starts with a fresh registry in its own temporary directory and the test component
// loaded and registered through its own DllRegisterServer. A failed ASSERT in SetUp ends the test
// before its body runs.
class ActivationTest : public testing::Test {
protected:
    void SetUp() override {
        temp_.emplace("mvr_com_test", mvr::test::TempEnv::Registry);
        dir_ = temp_->Path();
        // RTLD_NOW binds every symbol at once, so a library that cannot be fully bound fails here
        // with dlerror's reason rather than at its first call.
        library_ = dlopen(MVR_TEST_COMPONENT, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(library_, nullptr) << dlerror();
        register_ = Entry<DllRegisterServerFn>("DllRegisterServer");
        unregister_ = Entry<DllRegisterServerFn>("DllUnregisterServer");
        can_unload_ = Entry<DllCanUnloadNowFn>("DllCanUnloadNow");
        ASSERT_TRUE(register_ && unregister_ && can_unload_);
        ASSERT_EQ(register_(), S_OK);
    }
    // The library is closed before the temporary registry is dropped, the reverse of the order in
    // which SetUp took them.
    void TearDown() override {
        if (library_)
            dlclose(library_);
        temp_.reset();
    }

    // dlsym gives null for a name the library lacks, which the ASSERT_TRUE in SetUp catches.
    template <class Fn> Fn Entry(const char* name) {
        return reinterpret_cast<Fn>(dlsym(library_, name));
    }

    // Reads a value of a key under HKEY_CLASSES_ROOT, the default value when name is null. It
    // returns "<no key>" or "<no value>" instead of failing, so every case is a single string
    // comparison.
    static std::u16string ReadDefault(std::u16string key, const char16_t* name = nullptr) {
        HKEY hkey = nullptr;
        if (RegOpenKeyExW(HKEY_CLASSES_ROOT, key.c_str(), 0, KEY_READ, &hkey) != 0)
            return u"<no key>";
        char16_t buffer[512] = {};
        // The size passed keeps back one character: 1024 bytes less 2 lets at most 511 characters
        // be written, so the zeroed buffer always ends in a terminator.
        DWORD size = sizeof buffer - sizeof(char16_t);
        DWORD type = 0;
        const LONG err =
            RegQueryValueExW(hkey, name, nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size);
        RegCloseKey(hkey);
        return err == 0 ? std::u16string(buffer) : u"<no value>";
    }

    static std::u16string ClsidText() { return mvr::FormatGuidW(CLSID_TestAdder); }

    std::optional<mvr::test::TempDir> temp_;
    fs::path dir_;
    void* library_ = nullptr;
    DllRegisterServerFn register_ = nullptr;
    DllRegisterServerFn unregister_ = nullptr;
    DllCanUnloadNowFn can_unload_ = nullptr;
};

TEST_F(ActivationTest, RegisterServerWritesTheClassKeys) {
    const std::u16string clsid_key = u"CLSID\\" + ClsidText();
    struct Case {
        std::u16string key;
        const char16_t* name;
        std::u16string value;
    };
    const Case cases[] = {
        {clsid_key, nullptr, u"Test Adder Class"},
        {clsid_key + u"\\ProgID", nullptr, kTestAdderProgId},
        {clsid_key + u"\\VersionIndependentProgID", nullptr, kTestAdderViProgId},
        {clsid_key + u"\\InprocServer32", u"ThreadingModel", u"Both"},
        {kTestAdderProgId + std::u16string(u"\\CLSID"), nullptr, ClsidText()},
        {kTestAdderViProgId + std::u16string(u"\\CLSID"), nullptr, ClsidText()},
        {kTestAdderViProgId + std::u16string(u"\\CurVer"), nullptr, kTestAdderProgId},
    };
    for (const auto& c : cases) {
        // The keys are ASCII, so narrowing each character is enough to name the case.
        SCOPED_TRACE(std::string(c.key.begin(), c.key.end()));
        EXPECT_EQ(ReadDefault(c.key, c.name), c.value);
    }
    // fs::equivalent compares the files themselves, so any spelling of a path to the component
    // passes.
    const std::u16string server = ReadDefault(clsid_key + u"\\InprocServer32");
    EXPECT_TRUE(
        fs::equivalent(fs::path(std::string(server.begin(), server.end())), MVR_TEST_COMPONENT));
}

TEST_F(ActivationTest, CreatesByClsidAndByProgId) {
    mvr::ComPtr<ITestAdder> adder;
    ASSERT_EQ(
        CoCreateInstance(CLSID_TestAdder, nullptr, CLSCTX_ALL, ITestAdder::iid, adder.PutVoid()),
        S_OK);
    LONG sum = 0;
    EXPECT_EQ(adder->Add(2, 40, &sum), S_OK);
    EXPECT_EQ(sum, 42);

    // CLSIDFromString also takes a ProgID, both the versioned one and the version-independent one,
    // and both must name the test class.
    for (const char16_t* text : {kTestAdderProgId, kTestAdderViProgId}) {
        // The text is UTF-16, so its length is what tells the two cases apart in the trace.
        SCOPED_TRACE(std::u16string_view(text).size());
        CLSID clsid{};
        ASSERT_EQ(CLSIDFromString(text, &clsid), S_OK);
        EXPECT_EQ(clsid, CLSID_TestAdder);
        ASSERT_EQ(CLSIDFromProgID(text, &clsid), S_OK);
        mvr::ComPtr<ITestAdder> another;
        ASSERT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_ALL, ITestAdder::iid, another.PutVoid()),
                  S_OK);
        EXPECT_EQ(another->Add(1, 1, &sum), S_OK);
        EXPECT_EQ(sum, 2);
    }
    CLSID clsid{};
    const std::u16string braced = ClsidText();
    ASSERT_EQ(CLSIDFromString(braced.c_str(), &clsid), S_OK);
    EXPECT_EQ(clsid, CLSID_TestAdder);
}

// Eight threads create and use an object at once. A thread counts only when creation succeeds and
// Add gives that thread's own expected sum, so any failed or wrong creation lowers the total.
TEST_F(ActivationTest, ConcurrentCreationLoadsTheLibraryOnce) {
    constexpr int kThreads = 8;
    std::vector<std::thread> threads;
    std::atomic<int> created{0};
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&created, i] {
            mvr::ComPtr<ITestAdder> adder;
            if (FAILED(CoCreateInstance(CLSID_TestAdder, nullptr, CLSCTX_ALL, ITestAdder::iid,
                                        adder.PutVoid())))
                return;
            LONG sum = 0;
            if (SUCCEEDED(adder->Add(i, 1, &sum)) && sum == i + 1)
                ++created;
        });
    }
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(created.load(), kThreads);
    // All threads have joined, and each object was released when its thread's ComPtr went out of
    // scope, so the component holds no lock.
    EXPECT_EQ(can_unload_(), S_OK);
}

TEST_F(ActivationTest, ModuleLockCountsInTheComponentOnly) {
    // The count of this test program's own module lock, which creating the component's objects
    // must leave unchanged.
    const long own_before = mvr::ModuleLock::Count();
    EXPECT_EQ(can_unload_(), S_OK);
    mvr::ComPtr<ITestAdder> adder;
    ASSERT_EQ(CoCreateInstance(CLSID_TestAdder, nullptr, CLSCTX_INPROC_SERVER, ITestAdder::iid,
                               adder.PutVoid()),
              S_OK);
    LONG count = 0;
    ASSERT_EQ(adder->ModuleCount(&count), S_OK);
    EXPECT_EQ(count, 1); // the object; its class factory is gone already
    EXPECT_EQ(can_unload_(), S_FALSE);
    EXPECT_EQ(mvr::ModuleLock::Count(), own_before);
    adder.Reset();
    EXPECT_EQ(can_unload_(), S_OK);

    mvr::ComPtr<IClassFactory> factory;
    ASSERT_EQ(CoGetClassObject(CLSID_TestAdder, CLSCTX_ALL, nullptr, IClassFactory::iid,
                               factory.PutVoid()),
              S_OK);
    // The server lock outlives the factory object that took it: the component stays locked after
    // that factory is released, and a factory obtained later can undo the lock.
    ASSERT_EQ(factory->LockServer(TRUE), S_OK);
    factory.Reset();
    EXPECT_EQ(can_unload_(), S_FALSE);
    ASSERT_EQ(CoGetClassObject(CLSID_TestAdder, CLSCTX_ALL, nullptr, IClassFactory::iid,
                               factory.PutVoid()),
              S_OK);
    ASSERT_EQ(factory->LockServer(FALSE), S_OK);
    factory.Reset();
    EXPECT_EQ(can_unload_(), S_OK);
}

TEST_F(ActivationTest, FactoryRefusesAggregationAndUnknownInterfaces) {
    mvr::ComPtr<IClassFactory> factory;
    ASSERT_EQ(CoGetClassObject(CLSID_TestAdder, CLSCTX_ALL, nullptr, IClassFactory::iid,
                               factory.PutVoid()),
              S_OK);
    mvr::ComPtr<ITestAdder> adder;
    // Passing a non-null outer object asks for aggregation, which the factory refuses.
    EXPECT_EQ(factory->CreateInstance(factory.Get(), ITestAdder::iid, adder.PutVoid()),
              CLASS_E_NOAGGREGATION);
    mvr::ComPtr<IClassFactory> wrong;
    // Asking for an interface the object lacks fails and leaves the out pointer null.
    EXPECT_EQ(factory->CreateInstance(nullptr, IClassFactory::iid, wrong.PutVoid()), E_NOINTERFACE);
    EXPECT_FALSE(wrong);
}

TEST_F(ActivationTest, ErrorsForUnknownClassesAndBadText) {
    mvr::ComPtr<IUnknown> unknown;
    EXPECT_EQ(
        CoCreateInstance(kUnknownClass, nullptr, CLSCTX_ALL, IUnknown::iid, unknown.PutVoid()),
        REGDB_E_CLASSNOTREG);
    EXPECT_FALSE(unknown);
    struct Case {
        const char16_t* text;
        HRESULT hr;
    };
    const Case cases[] = {
        {u"garbage", CO_E_CLASSSTRING},
        {u"", CO_E_CLASSSTRING},
        {u"{not-a-guid}", CO_E_CLASSSTRING},
        {u"{0D4E8B27-5C91-4F3A-A6B2-7E19C4D05F83", CO_E_CLASSSTRING},
        {u"MvrTest.Adder.1\\CLSID", CO_E_CLASSSTRING},     // no reaching below a ProgID
        {u"{DEADBEEF-0000-4000-8000-00000000F00D}", S_OK}, // well formed, even unregistered
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::u16string_view(c.text).size());
        // The output is preset to a real class so that the check that a failure zeroes it to
        // GUID_NULL cannot pass by chance.
        CLSID clsid = CLSID_TestAdder;
        EXPECT_EQ(CLSIDFromString(c.text, &clsid), c.hr);
        if (FAILED(c.hr)) {
            EXPECT_EQ(clsid, GUID_NULL);
        }
    }
    CLSID clsid{};
    // An unregistered ProgID gives the same code as malformed text.
    EXPECT_EQ(CLSIDFromProgID(u"No.Such.Class", &clsid), CO_E_CLASSSTRING);
}

// A ProgID whose CLSID value is not a valid braced GUID counts as no class. CLSIDFromProgID
// reports the class as unregistered and zeroes its output, and CLSIDFromString refuses the name
// outright.
TEST_F(ActivationTest, ProgIdNamingAMalformedClassIsRefused) {
    // U+0130 narrows to '0', U+0141 to 'A': neither is a hex digit.
    const char16_t* stored[] = {
        u"{DEADBEEF-\u0130000-4000-8000-00000000F00D}",
        u"{DEADBEEF-0000-4000-8000-00000000F00\u0141}",
        u"DEADBEEF-0000-4000-8000-00000000F00D",
        u"{DEADBEEF-0000-4000-8000-00-000000F00D}",
    };
    for (const char16_t* text : stored) {
        SCOPED_TRACE(std::u16string_view(text).size());
        HKEY key = nullptr;
        // The same key is opened for every case and its default value overwritten. The UniqueKey
        // closes the key at the end of each pass.
        ASSERT_EQ(RegCreateKeyExW(HKEY_CLASSES_ROOT, u"MvrTest.Odd\\CLSID", 0, nullptr, 0,
                                  KEY_WRITE, nullptr, &key, nullptr),
                  0);
        mvr::registry::UniqueKey closer(key);
        ASSERT_EQ(mvr::registry::SetStringValue(key, nullptr, text), 0);
        CLSID clsid = CLSID_TestAdder;
        EXPECT_EQ(CLSIDFromProgID(u"MvrTest.Odd", &clsid), REGDB_E_CLASSNOTREG);
        EXPECT_EQ(clsid, GUID_NULL);
        EXPECT_EQ(CLSIDFromString(u"MvrTest.Odd", &clsid), CO_E_CLASSSTRING);
    }
}

// The orphan's library path lies in the fresh temporary directory and is never created, so
// activation finds the class but not its library.
TEST_F(ActivationTest, MissingLibraryIsDllNotFound) {
    constexpr mvr::ClassRegistration orphan{kUnknownClass, u"Orphan", u"MvrTest.Orphan.1",
                                            u"MvrTest.Orphan"};
    ASSERT_EQ(mvr::RegisterClass(orphan, (dir_ / "libNoSuchComponent.so").string()), S_OK);
    mvr::ComPtr<IUnknown> unknown;
    EXPECT_EQ(
        CoCreateInstance(kUnknownClass, nullptr, CLSCTX_ALL, IUnknown::iid, unknown.PutVoid()),
        CO_E_DLLNOTFOUND);
    mvr::ComPtr<IErrorInfo> info;
    ASSERT_EQ(GetErrorInfo(0, info.Put()), S_OK); // the loader's reason is kept
}

// For both classes of the faulty component, activation fails with CO_E_ERRORINDLL, leaves the
// result null and sets error info.
TEST_F(ActivationTest, SuccessWithoutAnObjectIsAnErrorInTheLibrary) {
    void* faulty = dlopen(MVR_FAULTY_COMPONENT, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(faulty, nullptr) << dlerror();
    const auto register_faulty =
        reinterpret_cast<DllRegisterServerFn>(dlsym(faulty, "DllRegisterServer"));
    ASSERT_TRUE(register_faulty);
    ASSERT_EQ(register_faulty(), S_OK);
    for (const CLSID& clsid : {CLSID_NullClassObject, CLSID_NullInstance}) {
        SCOPED_TRACE(mvr::FormatGuid(clsid));
        mvr::ComPtr<IUnknown> unknown;
        EXPECT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_ALL, IUnknown::iid, unknown.PutVoid()),
                  CO_E_ERRORINDLL);
        EXPECT_FALSE(unknown);
        mvr::ComPtr<IErrorInfo> info;
        EXPECT_EQ(GetErrorInfo(0, info.Put()), S_OK);
    }
    dlclose(faulty);
}

// Where a class's library lies decides whether this process may load it.
struct Placement {
    // The test name, which PrintTo also prints.
    const char* name;
    // What CoCreateInstance must return once the case is laid out.
    HRESULT expected;
    // Marks a case that gives files to another user, which needs root; the case is skipped
    // otherwise.
    bool root_only = false;
    // The type of the InprocServer32 value; a REG_EXPAND_SZ value has its environment variables
    // expanded before the path is used.
    DWORD type = REG_SZ;
    // Lays out the case under `base` (a fresh directory, mode 0755) and returns the
    // InprocServer32 value.
    std::string (*place)(const fs::path& base) = nullptr;
};

// Names the case in test output.
void PrintTo(const Placement& c, std::ostream* os) {
    *os << c.name;
}

// The owner for files of another user in the root-only cases, which differs from the effective uid
// 0 those cases run with.
constexpr uid_t kNobody = 65534;

// create_directories is subject to the umask, so the chmod afterwards sets the exact mode, sticky
// bit included. A gid of -1 leaves the group unchanged, and any failure throws, which fails the
// case.
fs::path MakeDir(const fs::path& dir, mode_t mode, uid_t owner = ::geteuid()) {
    fs::create_directories(dir);
    if (::chmod(dir.c_str(), mode) != 0 || ::chown(dir.c_str(), owner, static_cast<gid_t>(-1)) != 0)
        throw std::runtime_error("cannot set up " + dir.string());
    return dir;
}

// Copies a library under the fixed name libTestAdder.so, and from lets a case put a different
// library under that name. copy_file throws if the file already exists, so a case places at most
// one copy per directory.
fs::path PlaceFile(const fs::path& dir, mode_t mode = 0644, uid_t owner = ::geteuid(),
                   const char* from = MVR_TEST_COMPONENT) {
    const fs::path file = dir / "libTestAdder.so";
    fs::copy_file(from, file);
    if (::chmod(file.c_str(), mode) != 0 ||
        ::chown(file.c_str(), owner, static_cast<gid_t>(-1)) != 0)
        throw std::runtime_error("cannot set up " + file.string());
    return file;
}

// lchown gives the link itself to the owner and leaves the owner of its target unchanged.
fs::path PlaceLink(const fs::path& link, const fs::path& target, uid_t owner = ::geteuid()) {
    fs::create_symlink(target, link);
    if (::lchown(link.c_str(), owner, static_cast<gid_t>(-1)) != 0)
        throw std::runtime_error("cannot set up " + link.string());
    return link;
}

// Accepted placements load and add. Refused ones give E_ACCESSDENIED, absent files or dependencies
// give CO_E_DLLNOTFOUND, and a file that is not a shared object gives CO_E_ERRORINDLL.
const Placement kPlacements[] = {
    {"TrustedDirectory", S_OK, false, REG_SZ,
     [](const fs::path& base) { return PlaceFile(base).string(); }},
    {"RootStickyDirectory", S_OK, true, REG_SZ,
     [](const fs::path& base) { return PlaceFile(MakeDir(base / "tmp", 01777)).string(); }},
    {"LinkInATrustedDirectory", S_OK, false, REG_SZ,
     [](const fs::path& base) {
         return PlaceLink(base / "link.so", PlaceFile(MakeDir(base / "real", 0755))).string();
     }},
    {"ExpandedFromTheEnvironment", S_OK, false, REG_EXPAND_SZ,
     [](const fs::path& base) {
         ::setenv("MVR_COM_TEST_LIBDIR", PlaceFile(base).parent_path().c_str(), 1);
         // The variable is set here and unset by the test body right after creation.
         return std::string("%MVR_COM_TEST_LIBDIR%/libTestAdder.so");
     }},
    {"VariableInAPlainString", E_ACCESSDENIED, false, REG_SZ,
     [](const fs::path& base) {
         ::setenv("MVR_COM_TEST_LIBDIR", PlaceFile(base).parent_path().c_str(), 1);
         // The same text stored as REG_SZ stays unexpanded and is refused rather than looked for.
         return std::string("%MVR_COM_TEST_LIBDIR%/libTestAdder.so");
     }},
    {"RelativePath", E_ACCESSDENIED, false, REG_SZ,
     [](const fs::path& base) { return fs::relative(PlaceFile(base)).string(); }},
    {"BareName", E_ACCESSDENIED, false, REG_SZ,
     [](const fs::path&) { return std::string("libTestAdder.so"); }},
    {"FileWritableByOthers", E_ACCESSDENIED, false, REG_SZ,
     [](const fs::path& base) { return PlaceFile(base, 0666).string(); }},
    {"FileWritableByItsGroup", E_ACCESSDENIED, false, REG_SZ,
     [](const fs::path& base) { return PlaceFile(base, 0664).string(); }},
    {"DirectoryWritableByOthers", E_ACCESSDENIED, false, REG_SZ,
     [](const fs::path& base) { return PlaceFile(MakeDir(base / "open", 0777)).string(); }},
    {"LinkToAFileWritableByOthers", E_ACCESSDENIED, false, REG_SZ,
     [](const fs::path& base) {
         // The link itself is in order, but its target is world-writable, so the check follows the
         // link.
         return PlaceLink(base / "link.so", PlaceFile(MakeDir(base / "real", 0755), 0666)).string();
     }},
    {"FileOfAnotherUser", E_ACCESSDENIED, true, REG_SZ,
     [](const fs::path& base) { return PlaceFile(base, 0644, kNobody).string(); }},
    {"DirectoryOfAnotherUser", E_ACCESSDENIED, true, REG_SZ,
     [](const fs::path& base) {
         // Unlike RootStickyDirectory, whose sticky directory root owns, a directory owned by
         // another user is refused, with or without the sticky bit.
         return PlaceFile(MakeDir(base / "theirs", 0755, kNobody)).string();
     }},
    {"StickyDirectoryOfAnotherUser", E_ACCESSDENIED, true, REG_SZ,
     [](const fs::path& base) {
         return PlaceFile(MakeDir(base / "theirs", 01777, kNobody)).string();
     }},
    {"LinkOfAnotherUserInAStickyDirectory", E_ACCESSDENIED, true, REG_SZ,
     [](const fs::path& base) {
         const fs::path target = PlaceFile(MakeDir(base / "real", 0755));
         // The target is in order; only the link is refused, because another user owns it inside a
         // sticky directory.
         return PlaceLink(MakeDir(base / "tmp", 01777) / "link.so", target, kNobody).string();
     }},
    {"NotAFile", E_ACCESSDENIED, false, REG_SZ,
     [](const fs::path& base) { return MakeDir(base / "lib.so", 0755).string(); }},
    {"MissingFile", CO_E_DLLNOTFOUND, false, REG_SZ,
     [](const fs::path& base) { return (base / "libNoSuch.so").string(); }},
    {"MissingDirectory", CO_E_DLLNOTFOUND, false, REG_SZ,
     [](const fs::path& base) { return (base / "no" / "libNoSuch.so").string(); }},
    {"DanglingLink", CO_E_DLLNOTFOUND, false, REG_SZ,
     [](const fs::path& base) {
         return PlaceLink(base / "link.so", base / "libNoSuch.so").string();
     }},
    {"NeedsAMissingLibrary", CO_E_DLLNOTFOUND, false, REG_SZ,
     [](const fs::path& base) {
         // The file is in place, but a library it needs cannot be found, which gives the same code
         // as a missing file.
         return PlaceFile(base, 0644, ::geteuid(), MVR_NEEDS_MISSING_COMPONENT).string();
     }},
    {"NotALibrary", CO_E_ERRORINDLL, false, REG_SZ,
     [](const fs::path& base) {
         const fs::path file = base / "libGarbage.so";
         // Plain text under a library's name fails to load and is reported as an error in the
         // library.
         std::ofstream(file) << "not a shared object";
         return file.string();
     }},
};

// Runs each placement on top of the fixture, so the component is registered and only its
// InprocServer32 path is replaced.
class LibraryPlacement : public ActivationTest, public testing::WithParamInterface<Placement> {};

TEST_P(LibraryPlacement, DecidesWhetherTheLibraryIsLoaded) {
    const Placement& c = GetParam();
    if (c.root_only && ::geteuid() != 0)
        GTEST_SKIP() << "needs root to give files to another user";
    // Each case lays out its files in a fresh directory owned by the test's user.
    const fs::path base = MakeDir(dir_ / "case", 0755);
    const std::string value = c.place(base);
    // Widening each byte to a char16_t holds for the ASCII paths the cases make.
    const std::u16string server(value.begin(), value.end());
    const std::u16string key = u"CLSID\\" + ClsidText() + u"\\InprocServer32";
    HKEY hkey = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_CLASSES_ROOT, key.c_str(), 0, KEY_WRITE, &hkey), 0);
    mvr::registry::UniqueKey closer(hkey);
    // The size is in bytes and counts the terminator: (length + 1) × 2.
    ASSERT_EQ(RegSetValueExW(hkey, nullptr, 0, c.type,
                             reinterpret_cast<const BYTE*>(server.c_str()),
                             static_cast<DWORD>((server.size() + 1) * sizeof(char16_t))),
              0);

    mvr::ComPtr<ITestAdder> adder;
    // Creation runs first and the variable is unset right after it, before any assertion can end
    // the test, so no later case sees the variable.
    const HRESULT hr =
        CoCreateInstance(CLSID_TestAdder, nullptr, CLSCTX_ALL, ITestAdder::iid, adder.PutVoid());
    ::unsetenv("MVR_COM_TEST_LIBDIR");
    ASSERT_EQ(hr, c.expected) << value;
    if (SUCCEEDED(hr)) {
        LONG sum = 0;
        EXPECT_EQ(adder->Add(40, 2, &sum), S_OK);
        EXPECT_EQ(sum, 42);
        return;
    }
    // On failure the out pointer stays null, and the error info's description must contain the
    // exact registry value.
    EXPECT_FALSE(adder);
    mvr::ComPtr<IErrorInfo> info;
    ASSERT_EQ(GetErrorInfo(0, info.Put()), S_OK);
    BSTR description = nullptr;
    ASSERT_EQ(info->GetDescription(&description), S_OK);
    EXPECT_NE(mvr::Bstr::Adopt(description).View().find(server), std::u16string_view::npos)
        << "the reason names the library";
}

INSTANTIATE_TEST_SUITE_P(Cases, LibraryPlacement, testing::ValuesIn(kPlacements),
                         [](const testing::TestParamInfo<Placement>& info) {
                             return std::string(info.param.name);
                         });

// ProgIDFromCLSID gives the versioned ProgID in memory that the caller frees with CoTaskMemFree,
// and null for an unregistered class. StringFromCLSID gives the braced form that FormatGuidW
// writes.
TEST_F(ActivationTest, ProgIdAndStringFromClsid) {
    LPOLESTR text = nullptr;
    ASSERT_EQ(ProgIDFromCLSID(CLSID_TestAdder, &text), S_OK);
    EXPECT_EQ(std::u16string_view(text), kTestAdderProgId);
    CoTaskMemFree(text);
    EXPECT_EQ(ProgIDFromCLSID(kUnknownClass, &text), REGDB_E_CLASSNOTREG);
    EXPECT_EQ(text, nullptr);
    ASSERT_EQ(StringFromCLSID(CLSID_TestAdder, &text), S_OK);
    EXPECT_EQ(std::u16string_view(text), ClsidText());
    CoTaskMemFree(text);
}

// A writer thread switches the value between 11 and 310 characters up to 100 times while 300 reads
// run. Each read must return one whole value, never a cut or mixed one.
TEST_F(ActivationTest, ProgIdReadsWholeWhileAnotherThreadResizesIt) {
    const std::u16string shorter = u"MvrTest.S.1";
    const std::u16string longer = u"MvrTest." + std::u16string(300, u'L') + u".1";
    const std::u16string key = u"CLSID\\" + mvr::FormatGuidW(kUnknownClass) + u"\\ProgID";
    auto write = [&](const std::u16string& text) {
        HKEY hkey = nullptr;
        ASSERT_EQ(RegCreateKeyExW(HKEY_CLASSES_ROOT, key.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr,
                                  &hkey, nullptr),
                  0);
        mvr::registry::UniqueKey closer(hkey);
        ASSERT_EQ(mvr::registry::SetStringValue(hkey, nullptr, text), 0);
    };
    write(longer);
    std::atomic<bool> done{false};
    std::thread writer([&] {
        for (int i = 0; i < 100 && !done; ++i)
            write(i % 2 ? longer : shorter);
    });
    for (int i = 0; i < 300; ++i) {
        LPOLESTR text = nullptr;
        const HRESULT hr = ProgIDFromCLSID(kUnknownClass, &text);
        EXPECT_EQ(hr, S_OK);
        // One failure stops the reads, so a broken lookup gives one report rather than 300.
        if (FAILED(hr))
            break;
        const std::u16string_view got(text);
        EXPECT_TRUE(got == shorter || got == longer);
        CoTaskMemFree(text);
    }
    // Stops the writer early if the reads finish first.
    done = true;
    writer.join();
}

// The component's error info names its registered ProgID as the source, the given text as the
// description and ITestAdder's IID as the GUID. Fail returns DISP_E_EXCEPTION when passed S_OK and
// E_FAIL when passed E_FAIL.
TEST_F(ActivationTest, ComponentErrorInfoNamesItsProgId) {
    mvr::ComPtr<ITestAdder> adder;
    ASSERT_EQ(
        CoCreateInstance(CLSID_TestAdder, nullptr, CLSCTX_ALL, ITestAdder::iid, adder.PutVoid()),
        S_OK);
    mvr::ComPtr<ISupportErrorInfo> support;
    ASSERT_EQ(adder.As(support), S_OK);
    EXPECT_EQ(support->InterfaceSupportsErrorInfo(ITestAdder::iid), S_OK);

    mvr::Bstr why(u"bad order");
    EXPECT_EQ(adder->Fail(why.Get(), S_OK), DISP_E_EXCEPTION);
    mvr::ComPtr<IErrorInfo> info;
    ASSERT_EQ(GetErrorInfo(0, info.Put()), S_OK);
    BSTR source = nullptr, description = nullptr;
    GUID guid{};
    ASSERT_EQ(info->GetSource(&source), S_OK);
    ASSERT_EQ(info->GetDescription(&description), S_OK);
    ASSERT_EQ(info->GetGUID(&guid), S_OK);
    EXPECT_EQ(mvr::Bstr::Adopt(source).View(), kTestAdderProgId);
    EXPECT_EQ(mvr::Bstr::Adopt(description).View(), u"bad order");
    EXPECT_EQ(guid, ITestAdder::iid);

    // Without a registered ProgID the source is left empty.
    ASSERT_EQ(unregister_(), S_OK);
    // After unregistration the ProgID lookup fails, so the source comes back empty.
    EXPECT_EQ(adder->Fail(why.Get(), E_FAIL), E_FAIL);
    ASSERT_EQ(GetErrorInfo(0, info.Put()), S_OK);
    ASSERT_EQ(info->GetSource(&source), S_OK);
    // The source is freed directly here because it was not adopted into a Bstr.
    EXPECT_EQ(mvr::BstrView(source), u"");
    SysFreeString(source);
}

// Unregistration removes the CLSID key and both ProgID keys, after which activation finds no
// class.
TEST_F(ActivationTest, UnregisterServerRemovesTheKeys) {
    ASSERT_EQ(unregister_(), S_OK);
    EXPECT_EQ(ReadDefault(u"CLSID\\" + ClsidText()), u"<no key>");
    EXPECT_EQ(ReadDefault(kTestAdderProgId), u"<no key>");
    EXPECT_EQ(ReadDefault(kTestAdderViProgId), u"<no key>");
    mvr::ComPtr<IUnknown> unknown;
    EXPECT_EQ(
        CoCreateInstance(CLSID_TestAdder, nullptr, CLSCTX_ALL, IUnknown::iid, unknown.PutVoid()),
        REGDB_E_CLASSNOTREG);
    EXPECT_EQ(unregister_(), S_OK); // twice is harmless
}

TEST_F(ActivationTest, UnregisterLeavesAProgIdTakenOverByAnotherClass) {
    // Another class registers the ProgID MvrTest.Adder.1, with a library path that never needs to
    // exist.
    constexpr mvr::ClassRegistration other{kUnknownClass, u"Other", u"MvrTest.Adder.1", u""};
    ASSERT_EQ(mvr::RegisterClass(other, "/nonexistent/libOther.so"), S_OK);
    ASSERT_EQ(unregister_(), S_OK);
    // The key still names the other class, so unregistering the test component left it in place.
    EXPECT_EQ(ReadDefault(u"MvrTest.Adder.1\\CLSID"), mvr::FormatGuidW(kUnknownClass));
}

// An address in the test program resolves to its executable, and the address of CoUninitialize
// resolves to libmvr_com.so in the test component's directory.
TEST(ModulePath, NamesTheFileThatHoldsAnAddress) {
    static const int in_program = 0;
    EXPECT_TRUE(fs::equivalent(mvr::ModulePathOf(&in_program), "/proc/self/exe"));
    EXPECT_TRUE(fs::equivalent(mvr::ModulePathOf(reinterpret_cast<const void*>(&CoUninitialize)),
                               fs::path(MVR_TEST_COMPONENT).parent_path() / "libmvr_com.so"));
}

// A second initialization with another threading model still succeeds, and each initialization is
// matched by one uninitialize.
TEST(Apartments, InitializeAndUninitializeAreHarmless) {
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
    CoUninitialize();
    CoUninitialize();
}

} // namespace

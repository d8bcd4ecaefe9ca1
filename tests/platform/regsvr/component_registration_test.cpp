// A registration as an operator makes it, with mvr-regsvr into a registry file of the test's
// own: the libraries the build lists as the product's serve every class of the product, and
// no test component claims a product class id or ProgID, so registering it beside the
// product can never replace a product class.
#include "interfaces/classes.h"
#include "platform/process/process.h"
#include "tests/support/binaries.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace mvr::test {
namespace {

namespace fs = std::filesystem;

// Each in-process class of the product and the library that serves it.
struct ProductClass {
    const ClassRegistration* cls;
    const char* library;
};

const ProductClass kProductClasses[] = {
    {&classes::kBaseJournal, "libBaseJournal.so"},
    {&classes::kSpoolJournal, "libSpoolJournal.so"},
    {&classes::kParcel, "libParcel.so"},
    {&classes::kCTCI3_Protocol, "libMVR5_Protocol.so"},
    {&classes::kFIX_Protocol, "libTagWire.so"},
    {&classes::kKOV5_Trader, "libMVR5_Trader.so"},
    {&classes::kDbTrader, "libDbTrader.so"},
    {&classes::kInboundLink, "libInboundLink.so"},
    {&classes::kOutboundLink, "libOutboundLink.so"},
    {&classes::kMCT_TCP, "libKOV_RARE.so"},
    {&classes::kOMCT, "libKOV_Oracle.so"},
};

std::vector<std::string> Lines(const fs::path& file) {
    std::vector<std::string> lines;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);)
        if (!line.empty())
            lines.push_back(line);
    return lines;
}

std::string Narrow(std::u16string_view text) {
    return std::string(text.begin(), text.end());
}

// The key line of a class, or of its subkey `sub`.
std::string ClassKey(const ClassRegistration& cls, std::string_view sub = "") {
    return "[HKEY_CLASSES_ROOT\\CLSID\\" + Narrow(FormatGuidW(cls.clsid)) + std::string(sub) + "]";
}

// The default value written under `key` (a "[...]" line) in a registry export, or nullopt.
std::optional<std::string> DefaultValue(const std::string& text, const std::string& key) {
    const auto at = text.find(key + "\n@=\"");
    if (at == std::string::npos)
        return std::nullopt;
    const auto begin = at + key.size() + 4;
    return text.substr(begin, text.find('"', begin) - begin);
}

class Registration : public ::testing::Test {
protected:
    // mvr-regsvr on `libraries` (file names in the build's folder) into a fresh registry
    // file; the file's text. A library it cannot register is left out, as it would be.
    std::string Register(const std::vector<std::string>& libraries) {
        const fs::path registry = dir_.Path() / ("registry" + std::to_string(++runs_) + ".reg");
        process::Options options;
        options.argv = {(BinaryDir() / "mvr-regsvr").string()};
        for (const auto& library : libraries)
            options.argv.push_back((BinaryDir() / library).string());
        options.environment = {{"MVR_REGISTRY", registry.string()}};
        options.capture_output = options.capture_error = true;
        last_ = process::Run(options);
        std::ifstream in(registry);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }

    TempDir dir_{"mvr-regsvr"};
    int runs_ = 0;
    process::Result last_;
};

TEST_F(Registration, TheProductsLibrariesServeEveryProductClass) {
    const auto product = Lines(BinaryDir() / "product-components.txt");
    const std::string registry = Register(product);
    ASSERT_TRUE(last_.ok()) << last_.output << last_.error;
    for (const auto& c : kProductClasses) {
        SCOPED_TRACE(Narrow(c.cls->progid));
        EXPECT_NE(std::find(product.begin(), product.end(), c.library), product.end());
        const auto server = DefaultValue(registry, ClassKey(*c.cls, "\\InprocServer32"));
        ASSERT_TRUE(server) << registry;
        EXPECT_EQ(fs::path(*server).filename(), c.library);
    }
}

TEST_F(Registration, NoTestComponentClaimsAProductClass) {
    const auto product = Lines(BinaryDir() / "product-components.txt");
    const auto tests = Lines(MVR_TEST_COMPONENT_LIST);
    ASSERT_FALSE(tests.empty());
    for (const auto& library : tests) {
        SCOPED_TRACE(library);
        EXPECT_EQ(std::find(product.begin(), product.end(), library), product.end());
        const std::string registry = Register({library});
        for (const ClassRegistration* cls : classes::kAll) {
            EXPECT_EQ(registry.find(ClassKey(*cls)), std::string::npos)
                << Narrow(FormatGuidW(cls->clsid));
            if (!cls->progid.empty()) {
                EXPECT_EQ(registry.find("[HKEY_CLASSES_ROOT\\" + Narrow(cls->progid) + "]"),
                          std::string::npos);
            }
        }
    }
}

} // namespace
} // namespace mvr::test

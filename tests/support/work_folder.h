// A test's own folder for the files it hands to a program or gets back from one.
//
// It is named after the test and the process, since a case may run twice at once (again against
// the PE driver). It goes when the test passed; when the test failed it stays, and its path is
// told, so that what the failure left behind can be read.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

namespace zan::test {

class WorkFolder {
  public:
    // build/tests/work/SUITE.TEST.PID, made empty.
    WorkFolder() : path_(folderOfRunningTest()) {
        std::filesystem::remove_all(path_);
        std::filesystem::create_directories(path_);
    }
    ~WorkFolder() {
        if (::testing::Test::HasFailure()) {
            std::fprintf(stderr, "the test's files are kept in %s\n", path_.c_str());
            return;
        }
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    WorkFolder(const WorkFolder&) = delete;
    WorkFolder& operator=(const WorkFolder&) = delete;

    const std::filesystem::path& path() const { return path_; }
    // The path of name in the folder (nothing is made).
    std::string operator/(const std::string& name) const { return (path_ / name).string(); }
    // Writes text to name in the folder; gives its path.
    std::string write(const std::string& name, const std::string& text) const {
        const std::string file = *this / name;
        std::ofstream(file, std::ios::binary) << text;
        return file;
    }

  private:
    static std::filesystem::path folderOfRunningTest() {
        const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
        std::string name =
            info ? std::string(info->test_suite_name()) + "." + info->name() : "outside-a-test";
        for (char& c : name) {
            if (c == '/') c = '_';  // parameterised suites and cases
        }
        return std::filesystem::path(ZAN_BINARY_DIR) / "tests" / "work" /
               (name + "." + std::to_string(getpid()));
    }

    std::filesystem::path path_;
};

}  // namespace zan::test

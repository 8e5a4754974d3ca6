// The main function of the test executables: GoogleTest's, and a parameterised case prints its
// parameter as it starts, so the case's output says what its name leaves out.
#include <gtest/gtest.h>

#include <cstdio>

namespace {

class ParameterPrinter : public ::testing::EmptyTestEventListener {
    void OnTestStart(const ::testing::TestInfo& test) override {
        if (test.value_param() != nullptr) {
            std::printf("[ PARAM    ] %s\n", test.value_param());
            std::fflush(stdout);
        }
    }
};

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::UnitTest::GetInstance()->listeners().Append(new ParameterPrinter);
    return RUN_ALL_TESTS();
}

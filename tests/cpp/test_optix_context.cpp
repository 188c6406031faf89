// OptiX context: the driver loader, its failure messages, the error texts, the log
// filter and the construction steps, on a stand-in CUDA runtime and driver.
#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>
#include <string>

#include "optix/device_checks.hpp"
#include "optix_fake_platform.hpp"

namespace qaro::optix {
namespace {

struct OptixContextTest : ::testing::Test {
    void SetUp() override { fake::reset(); }
    void TearDown() override { fake::reset(); }
};

// Gives the text of the error thrown while building a context, or an empty string when the build
// succeeds. On success the context is destroyed at the end of the try block, before the return. An
// exception that is not a std::runtime_error passes through and fails the calling test.
std::string construction_error(int device = 0) {
    try {
        OptiXContext c(device, fake::platform());
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "";
}

// One init code and the full message expected for it. Keep the row order of the table below: the
// missing-library test reads its expected text from index 2, the 7804 row.
struct HintCase {
    OptixResult code;
    const char* message;
};

// The em dash with one blank on each side is part of every hint.
const HintCase kHints[] = {
    {7801, "Failed to initialize OptiX (code 7801): OPTIX_ERROR_UNSUPPORTED_ABI_VERSION \u2014 driver does not "
           "support the OptiX 9.1 ABI. Update to the latest NVIDIA driver (R580+)."},
    {7802, "Failed to initialize OptiX (code 7802): OPTIX_ERROR_FUNCTION_TABLE_SIZE_MISMATCH \u2014 driver/SDK ABI "
           "mismatch. Update to the latest NVIDIA driver (R580+)."},
    {7804, "Failed to initialize OptiX (code 7804): OPTIX_ERROR_LIBRARY_NOT_FOUND \u2014 nvoptix.dll not found. "
           "Reinstall the NVIDIA display driver (not just CUDA)."},
    {7805, "Failed to initialize OptiX (code 7805): OPTIX_ERROR_ENTRY_SYMBOL_NOT_FOUND \u2014 driver is too old for "
           "the OptiX SDK this build was compiled against. Update to the latest NVIDIA Studio/Game Ready driver "
           "(R580+)."},
    {7400, "Failed to initialize OptiX (code 7400): OPTIX_ERROR_NOT_COMPATIBLE \u2014 driver does not support "
           "OptiX. Install/update the NVIDIA display driver."},
    {7052, "Failed to initialize OptiX (code 7052): OPTIX_ERROR_CUDA_NOT_INITIALIZED \u2014 CUDA context not ready."},
    {7803, "Failed to initialize OptiX (code 7803): (unrecognized OptiX init error code)"},
    {-5, "Failed to initialize OptiX (code -5): (unrecognized OptiX init error code)"},
};

TEST(OptixInitMessages, HintTable) {
    // The last two rows cover the fallback. 7803 has a name in the error-name table but no hint of
    // its own, so it gets the same unrecognized text as -5.
    for (const HintCase& c : kHints) EXPECT_EQ(optix_init_failure_message(c.code), c.message) << c.code;
}

TEST(OptixErrorTexts, FixedTextsWithoutTheDriverTable) {
    // Value-initialised, so both text pointers are null and the built-in texts must answer.
    const OptixFunctionTable empty{};
    const struct {
        OptixResult code;
        const char* name;
    } names[] = {{0, "OPTIX_SUCCESS"},
                 {7001, "OPTIX_ERROR_INVALID_VALUE"},
                 {7801, "OPTIX_ERROR_UNSUPPORTED_ABI_VERSION"},
                 {7802, "OPTIX_ERROR_FUNCTION_TABLE_SIZE_MISMATCH"},
                 {7803, "OPTIX_ERROR_INVALID_ENTRY_FUNCTION_OPTIONS"},
                 {7804, "OPTIX_ERROR_LIBRARY_NOT_FOUND"},
                 {7805, "OPTIX_ERROR_ENTRY_SYMBOL_NOT_FOUND"},
                 {7806, "OPTIX_ERROR_LIBRARY_UNLOAD_FAILURE"},
                 {7002, "Unknown OptixResult code"}};
    for (const auto& n : names) {
        EXPECT_STREQ(optix_error_name(empty, n.code), n.name) << n.code;
        // Only the names are fixed word for word; the description just has to be non-empty, even
        // for the unknown code 7002.
        EXPECT_NE(std::string(optix_error_string(empty, n.code)), "");
    }
    OptixFunctionTable driver{};
    driver.get_error_name = &fake::error_name;
    driver.get_error_string = &fake::error_text;
    EXPECT_STREQ(optix_error_name(driver, 7804), "FAKE_ERROR");  // the driver's texts win
    // The same 7002 that was unknown with the empty table now gets the driver's description.
    EXPECT_STREQ(optix_error_string(driver, 7002), "fake host memory ran out");
}

TEST(OptixLog, OnlyFatalAndErrorLevelsPrint) {
    const struct {
        unsigned level;
        const char* expected;
    } cases[] = {{1, "[OptiX][T] M\n"}, {2, "[OptiX][T] M\n"}, {3, ""}, {4, ""}};
    for (const auto& c : cases) {
        std::ostringstream out;
        // The return value tells whether a line was written, so it must be true exactly for the
        // rows with a non-empty expected text.
        EXPECT_EQ(write_optix_log_line(out, c.level, "T", "M"), *c.expected != '\0');
        EXPECT_EQ(out.str(), c.expected) << c.level;
    }
}

TEST_F(OptixContextTest, LoaderReportsMissingLibraryEntryAndQueryCodes) {
    OptixFunctionTable table{};
    // A stale pointer is planted so that the clearing can be seen even when the load fails.
    table.get_error_name = &fake::error_name;
    fake::state().library_present = false;
    EXPECT_EQ(load_optix_function_table(fake::loader(), table), kOptixErrorLibraryNotFound);
    EXPECT_EQ(table.get_error_name, nullptr);  // cleared before the library is opened
    fake::state().library_present = true;
    fake::state().symbol_present = false;
    EXPECT_EQ(load_optix_function_table(fake::loader(), table), kOptixErrorEntrySymbolNotFound);
    fake::state().symbol_present = true;
    // The entry symbol is found from here on, so the code the driver's query returns is what the
    // loader hands back unchanged.
    fake::state().query_code = kOptixErrorUnsupportedAbiVersion;
    EXPECT_EQ(load_optix_function_table(fake::loader(), table), kOptixErrorUnsupportedAbiVersion);
    fake::state().query_code = 0;
    EXPECT_EQ(load_optix_function_table(fake::loader(), table), 0);
    EXPECT_EQ(table.accel_build, &fake::accel_build);
}

TEST_F(OptixContextTest, InvalidDeviceFailsBeforeAnyStreamOrDriverWork) {
    // This setting causes the failure, not the device number 7 passed below.
    fake::state().set_device_code = 101;
    fake::state().library_present = false;  // would give 7804 if the loader ran
    EXPECT_EQ(construction_error(7), "Failed to set CUDA device: fake CUDA error 101");
    EXPECT_EQ(fake::state().streams_created, 0);
}

TEST_F(OptixContextTest, StreamFailure) {
    fake::state().stream_create_code = 2;
    // Unlike the device failure, this message carries no CUDA error text.
    EXPECT_EQ(construction_error(), "Failed to create CUDA stream");
}

// A failed construction runs no destructor: the stream made before the failure is
// released on the way out.
TEST_F(OptixContextTest, MissingDriverLibraryReleasesTheStream) {
    fake::state().library_present = false;
    EXPECT_EQ(construction_error(), kHints[2].message);
    // One stream created shows that the loader runs after the stream is made, so there is
    // something to release.
    EXPECT_EQ(fake::state().streams_created, 1);
    EXPECT_EQ(fake::state().streams_destroyed, 1);
}

TEST_F(OptixContextTest, DeviceContextFailureNamesTheCode) {
    fake::state().context_create_code = 7002;
    EXPECT_EQ(construction_error(), "Failed to create OptiX device context: FAKE_HOST_OUT_OF_MEMORY \u2014 fake host "
                                    "memory ran out");
    // The context code set above still applies, so construction fails again, now without driver
    // texts. 7002 is not among the built-in names, which makes both halves of the message the
    // unknown text.
    fake::state().table_has_error_texts = false;
    EXPECT_EQ(construction_error(), "Failed to create OptiX device context: Unknown OptixResult code \u2014 Unknown "
                                    "OptixResult code");
    // One stream for each of the two failed constructions, as nothing resets the counts in
    // between.
    EXPECT_EQ(fake::state().streams_destroyed, 2);
}

TEST_F(OptixContextTest, QueriesAndRelease) {
    {
        // The inner scope destroys this context before the release counts are read.
        OptiXContext c(0, fake::platform());
        EXPECT_EQ(c.device_name(), "Fake RTX");
        EXPECT_EQ(c.total_vram_mb(), 8192u);
        EXPECT_EQ(c.compute_capability_major(), 8);
        EXPECT_EQ(c.compute_capability_minor(), 6);
        EXPECT_EQ(c.free_vram_mb(), 3u);
        // Changed after construction, which shows that free memory is queried on each call and not
        // cached.
        fake::state().mem_info_code = 1;
        EXPECT_EQ(c.free_vram_mb(), 0u);  // a failed query reports nothing free
        EXPECT_EQ(fake::state().contexts_created, 1);
    }
    EXPECT_EQ(fake::state().contexts_destroyed, 1);
    EXPECT_EQ(fake::state().streams_destroyed, 1);
    // 8192 MiB is 8589934592 bytes, and 1048575 more gives this value. Whole-number division still
    // yields 8192, where rounding to nearest would give 8193. It is set before the second context
    // is built, which reads it.
    fake::state().properties.total_global_mem = 8590983167ull;  // 1 MiB - 1 byte more
    OptiXContext c(0, fake::platform());
    EXPECT_EQ(c.total_vram_mb(), 8192u);
}

TEST_F(OptixContextTest, CheckFunctionMessages) {
    EXPECT_NO_THROW(check_cuda_status(fake::api(), 0, "x"));
    try {
        check_cuda_status(fake::api(), 2, "mesh verts");
        // Ends the test if the call above did not throw; otherwise a missing exception would go
        // unnoticed.
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "CUDA: mesh verts - fake CUDA error 2");
    }
    try {
        // The message shows the bare signed code, without the error name or text that the CUDA
        // check adds.
        check_optix(-7001, "gas build");
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "OptiX: gas build (-7001)");
    }
    DevicePtr p = 0;
    // A request for zero bytes succeeds without reaching the runtime: the pointer stays 0 and no
    // allocation is counted.
    device_alloc_or_throw(fake::api(), &p, 0, "none");
    EXPECT_EQ(p, 0u);
    EXPECT_EQ(fake::state().malloc_calls, 0);
    // No allocation has been counted yet, so index 0 makes the very next one fail.
    fake::state().fail_malloc_call = 0;
    try {
        device_alloc_or_throw(fake::api(), &p, 16, "resident Turbid observation cell allocation failed");
        FAIL();
    } catch (const std::runtime_error& e) {
        // The caller's text is the whole message, with no prefix or CUDA error text around it.
        EXPECT_STREQ(e.what(), "resident Turbid observation cell allocation failed");
    }
}

}  // namespace
}  // namespace qaro::optix

// A run that finds no OptiX program: an installation built without the OptiX
// SDK says so when its own PTX folder is used; any other folder gets the plain
// "Cannot open PTX" error with the path.
#include <gtest/gtest.h>

#include <string>

#include "optix/program_files.hpp"
#include "optix_simulator_fixture.hpp"

using namespace qaro;
using namespace qaro::optix;

TEST_F(SimulatorTest, MissingProgramsInTheInstallationsOwnFolderAreReportedAsABuildWithoutThem) {
    build_two_triangles();
    const std::string installed = installed_ptx_dir();  // beside the program holding the module's code
    ASSERT_FALSE(installed.empty());
    struct Case {
        std::string dir;
        bool installation;
    };
    const Case cases[] = {{installed, true},
                          {installed + "/", true},
                          {installed + "/../ptx", true},
                          {ptx_dir.string() + "/elsewhere", false}};
    for (const Case& c : cases) {
        Simulator s(*context, c.dir, fake::pipelines(), fake::kernels());
        const std::string path = c.dir + "/raygen_backward.ptx";
        const std::string expected =
            c.installation && !optix_programs_built()
                ? "This qaro3d installation was built without the OptiX device programs (no OptiX SDK at build "
                  "time), so " + path + " does not exist. Rebuild qaro3d with OptiX_INSTALL_DIR set to an installed "
                  "OptiX SDK to run OptiX simulations."
                : "Cannot open PTX: " + path;
        EXPECT_EQ(error_of([&] { s.init(); }), expected) << c.dir;
    }
}

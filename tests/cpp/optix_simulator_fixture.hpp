#pragma once
// A Simulator on the stand-in CUDA runtime, kernels and pipeline calls, over a
// stand-in PTX directory; teardown checks that nothing was left alive.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "optix/simulator.hpp"
#include "optix_fake_kernels.hpp"
#include "optix_fake_pipelines.hpp"
#include "optix_scene_fixture.hpp"

namespace qaro::optix {

namespace fs = std::filesystem;

inline const char* const kModules[] = {"raygen_backward", "closesthit",   "miss",          "raygen_forward",
                                       "raygen_flux",     "raygen_lidar", "raygen_eb_rrt", "raygen_passive",
                                       "closesthit_mw",   "miss_mw",      "raygen_active"};

struct SimulatorTest : OptixSceneTest {
    fs::path ptx_dir;
    std::unique_ptr<Simulator> sim;

    void SetUp() override {
        OptixSceneTest::SetUp();
        fake::reset_kernels();
        fake::reset_pipelines();
        // One flat directory per process and test: a parameterised test's name holds a '/',
        // which would otherwise nest the directory and leave its parent behind.
        std::string test = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        std::replace(test.begin(), test.end(), '/', '_');
        ptx_dir = fs::temp_directory_path() / ("qaro_ptx_" + std::to_string(::getpid()) + "_" + test);
        fs::create_directory(ptx_dir);
        for (const char* m : kModules) std::ofstream(ptx_dir / (std::string(m) + ".ptx")) << "// ptx";
        sim = std::make_unique<Simulator>(*context, ptx_dir.string(), fake::pipelines(), fake::kernels());
    }

    void TearDown() override {
        sim.reset();
        EXPECT_EQ(fake::pipeline_state().live_objects(), 0u) << "pipeline objects left";
        EXPECT_EQ(fake::pipeline_state().stray_destroys, 0) << "a handle was released twice";
        fs::remove_all(ptx_dir);
        OptixSceneTest::TearDown();
    }

    // A triangle and a cube of material 0: the test's, or else a grey diffuse
    // one of both bands (the runs refuse materials outside the list).
    void build_two_triangles() {
        add(unit_triangle());
        add(unit_cube());
        scene->set_num_bands(2);
        if (scene->materials.empty()) {
            scene->upload_spectral_params({0.5f, 0.5f});
            scene->add_material(MaterialType::diffuse, 0);
        }
        scene->set_repetitive(1, 4.0f, 4.0f);
        scene->add_instance(0, 0, 0, 0, 1);
        scene->add_instance(1, 2, 0, 0, 1);
        scene->build();
    }
};

}  // namespace qaro::optix

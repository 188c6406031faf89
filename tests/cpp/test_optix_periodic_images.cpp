// Periodic images on the OptiX scene: an instance reaching past a tile wall
// gets an extra instance record after the user's, moved by whole tiles and
// answering as its original, and the images follow the instances' transforms.
// (What a trace meets through them: test_optix_straight_rays.cpp.)
#include <gtest/gtest.h>

#include "optix_scene_fixture.hpp"

using namespace qaro;
using namespace qaro::optix;

namespace {

const fake::AccelBuildCall& last_instance_build() { return fake::state().builds.back(); }

TEST_F(OptixSceneTest, InstancesAcrossATileWallGetImagesAnsweringAsThemselves) {
    add(unit_triangle());
    add(unit_cube());
    scene->set_repetitive(1, 10.0f, 10.0f);
    scene->add_instance(0, 2, 2, 0, 1);    // inside the tile
    scene->add_instance(1, 9.5f, 2, 0, 1);  // across the wall x = 10
    scene->build();
    const fake::AccelBuildCall& ias = last_instance_build();
    ASSERT_EQ(ias.num_instances, 3u);
    const OptixInstance& image = ias.instance_records[2];
    EXPECT_EQ(image.instance_id, 1u);
    EXPECT_EQ(image.sbt_offset, 2u);
    EXPECT_EQ(image.visibility_mask, 255u);
    EXPECT_EQ(image.traversable_handle, scene->gpu_meshes[1].gas_handle);
    EXPECT_EQ(image.transform[3], -0.5f);  // moved one tile back
    EXPECT_EQ(image.transform[7], 2.0f);
    EXPECT_EQ(scene->num_instances(), 2);

    // Moved inside the tile the image goes; moved across the other wall it comes back there.
    const float inside[12] = {1, 0, 0, 5, 0, 1, 0, 2, 0, 0, 1, 0};
    scene->update_instance_transform(1, inside);
    scene->refit_ias();
    EXPECT_EQ(last_instance_build().num_instances, 2u);
    EXPECT_EQ(scene->geometry_build_revision(), 2u);
    const float across_y[12] = {1, 0, 0, 5, 0, 1, 0, -0.5f, 0, 0, 1, 0};
    scene->update_instance_transform(1, across_y);
    scene->refit_ias();
    ASSERT_EQ(last_instance_build().num_instances, 3u);
    EXPECT_EQ(last_instance_build().instance_records[2].transform[7], 9.5f);
    EXPECT_EQ(last_instance_build().instance_records[2].instance_id, 1u);
    EXPECT_EQ(scene->geometry_build_revision(), 3u);
}

TEST_F(OptixSceneTest, ScenesThatDoNotRepeatHaveNoImages) {
    add(unit_cube());
    scene->add_instance(0, 9.5f, 2, 0, 1);
    scene->set_repetitive(0, 10.0f, 10.0f);
    scene->build();
    EXPECT_EQ(last_instance_build().num_instances, 1u);
    scene->refit_ias();
    EXPECT_EQ(last_instance_build().options.operation, 0x2162u);  // updated in place
    EXPECT_EQ(last_instance_build().num_instances, 1u);
}

}  // namespace

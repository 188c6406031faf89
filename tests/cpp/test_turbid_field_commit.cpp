// The CPU scene's field commit and residency report: changed fields counted by
// revision, stale tables refused before anything is replaced.
#include <gtest/gtest.h>

#include "embree/turbid_field_commit.hpp"
#include "turbid_field_fixtures.hpp"

using namespace qaro::backend;
using qaro::embree::EmbreeSceneManager;
using turbid_field_fixtures::FieldScene;
using turbid_fixtures::message_of;

namespace {

// The scene is filled by assignment from the fixture tables, and the tests then work on the
// scene's own domains, states and fields. The tables stay in use for the state token and the
// domain id.
struct CommitScene : ::testing::Test {
    FieldScene tables{1, 8};
    EmbreeSceneManager scene;

    void SetUp() override {
        scene.turbid_domains = tables.domains;
        scene.turbid_states = tables.states;
    }

    // Building starts from a copy of the scene's current field table, so a rebuild can find the
    // earlier field and either reuse it or raise its revision. The scene itself changes at the
    // commit.
    TurbidFieldToken commit_build(uint64_t budget) {
        TurbidFieldStorage staged = scene.turbid_fields;
        const TurbidFieldToken token =
            staged.build(scene.turbid_domains, scene.turbid_states, tables.state, FieldScene::plain_channels(), budget, false);
        qaro::embree::commit_embree_turbid_fields(scene, std::move(staged));
        return token;
    }
};

}  // namespace

TEST_F(CommitScene, CountsCommitsAndChangedFields) {
    const TurbidFieldToken first = commit_build(1u << 20);
    EXPECT_EQ(scene.turbid_field_counters.generation_count, 1u);
    EXPECT_EQ(scene.turbid_field_counters.commit_count, 1u);
    commit_build(1u << 20);  // reused: nothing changed
    EXPECT_EQ(scene.turbid_field_counters.generation_count, 1u);
    EXPECT_EQ(scene.turbid_field_counters.commit_count, 2u);
    // A budget of 2097152 instead of 1048576 changes the field, so its revision goes from 1 to 2
    // and generation_count follows.
    const TurbidFieldToken second = commit_build(1u << 21);
    EXPECT_EQ(second.field_revision, first.field_revision + 1);
    EXPECT_EQ(scene.turbid_field_counters.generation_count, 2u);

    const TurbidFieldResidencyDiagnostics r = qaro::embree::embree_turbid_field_residency(scene);
    ASSERT_EQ(r.fields.size(), 1u);
    EXPECT_EQ(r.fields[0].field_id, first.field_id);
    EXPECT_EQ(r.fields[0].field_revision, 2u);
    EXPECT_EQ(r.fields[0].buffer_generation_id, 2u);
    EXPECT_EQ(r.counters.commit_count, 3u);

    // An empty table is a valid commit: it removes the resident field and still counts, taking
    // commit_count from 3 to 4.
    qaro::embree::commit_embree_turbid_fields(scene, TurbidFieldStorage{});
    EXPECT_TRUE(scene.turbid_fields.fields.empty());
    EXPECT_EQ(scene.turbid_field_counters.commit_count, 4u);
}

TEST_F(CommitScene, AStaleStagedFieldLeavesTheSceneUnchanged) {
    const TurbidFieldToken first = commit_build(1u << 20);
    TurbidFieldStorage staged = scene.turbid_fields;
    // Revision 0 matches no built field. The commit below gets its own copy, which keeps this
    // staged table usable for the second attempt.
    staged.fields.at(first.field_id).token.field_revision = 0;
    EXPECT_EQ(message_of([&] { qaro::embree::commit_embree_turbid_fields(scene, TurbidFieldStorage(staged)); }),
              "Stale TurbidField token belongs to another scene/domain/state. No fallback was performed.");
    // With the field revision back at 1 the field check passes, so the advanced state revision is
    // what fails, under the state's message.
    staged.fields.at(first.field_id).token.field_revision = 1;
    staged.fields.at(first.field_id).token.state_token.state_revision += 1;
    EXPECT_EQ(message_of([&] { qaro::embree::commit_embree_turbid_fields(scene, std::move(staged)); }),
              "Stale TurbidState token belongs to another scene/domain or revision. No fallback was performed.");
    // Both refusals must leave the counter at 1 and the first token still resolving to the entry
    // in the scene's table.
    EXPECT_EQ(scene.turbid_field_counters.commit_count, 1u);
    EXPECT_EQ(&scene.turbid_fields.resolve(first, scene.turbid_domains, scene.turbid_states),
              &scene.turbid_fields.fields.at(first.field_id));

    // A state replaced behind the field's back: the report refuses the stale field.
    scene.turbid_states.upsert_host_state(scene.turbid_domains.resident(tables.domain_id), FieldScene::values(8, 3.0f));
    EXPECT_EQ(message_of([&] { qaro::embree::embree_turbid_field_residency(scene); }),
              "Stale TurbidState token belongs to another scene/domain or revision. No fallback was performed.");
}

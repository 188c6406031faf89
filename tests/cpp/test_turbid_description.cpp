// Turbid domain descriptors, sampling configurations and the small checks, with
// their messages in the order of the domain contract.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "turbid/turbid_domain_checks.hpp"
#include "turbid_fixtures.hpp"

using namespace turbid_fixtures;

namespace {

// The largest 64-bit value stands for an absent identifier in the cases below.
constexpr uint64_t kNone = std::numeric_limits<uint64_t>::max();
const float kInf = std::numeric_limits<float>::infinity();

// Message (or "<ok>") of validating `domain` after `change`.
std::string descriptor_message(size_t components, const std::function<void(OwnedTurbidDomain&)>& change) {
    // Every call builds a new domain, so a change made by one case cannot leak into the next.
    OwnedTurbidDomain d = tetra_domain(components);
    change(d);
    // A change may resize or replace the vectors, which can move their storage and alter their
    // lengths, so the views are pointed at them again before validation. Values that a case sets
    // directly in the descriptor, such as the revisions, have to survive this call.
    d.rebind_view();
    try {
        // Only std::invalid_argument becomes a message. An exception of another type leaves the
        // function and fails the test.
        validate_turbid_domain_descriptor(d.view.descriptor);
    } catch (const std::invalid_argument& e) {
        return e.what();
    }
    return "<ok>";
}

// One row of the table: the number of components to start with, the edit that spoils them, and the
// exact message expected, or "<ok>" when validation should pass.
struct DescriptorCase {
    const char* name;
    size_t components;
    std::function<void(OwnedTurbidDomain&)> change;
    const char* message;
};

}  // namespace

TEST(TurbidDescriptor, MessagesInContractOrder) {
    using D = OwnedTurbidDomain;
    // Most rows break one rule. Rows that break several pin the order of the checks, because only
    // the first message is seen. The components carry medium ids counting up from 500, which is
    // why 501 names the second one.
    const std::vector<DescriptorCase> cases = {
        {"valid", 2, [](D&) {}, "<ok>"},
        {"contract wins over everything", 1,
         [](D& d) {
             // The medium kind and the empty component list are also wrong here, yet the revision
             // has to be the fault reported.
             d.view.descriptor.contract_revision = 2;
             d.view.descriptor.medium_kind = 1;
             d.components.clear();
         },
         "incompatible Turbid contract revision"},
        {"medium kind", 1, [](D& d) { d.view.descriptor.medium_kind = 1; },
         "Turbid domain must remain a continuous statistical medium"},
        {"transport revision", 1, [](D& d) { d.view.descriptor.transport_revision = 0; },
         "transport revision must be non-zero"},
        {"microclimate revision", 1, [](D& d) { d.view.descriptor.microclimate_revision = 0; },
         "microclimate revision must be non-zero"},
        {"no components", 1, [](D& d) { d.components.clear(); },
         "Turbid domain must contain at least one placed component"},
        {"overlap offsets too short", 2, [](D& d) { d.overlap_offsets = {0, 1}; },
         "overlap buffer length mismatch"},
        {"overlap offsets short of the media", 2,
         [](D& d) {
             // The offsets have the right length for two components, but they end at 1 while two
             // media are stored, so the last entry would belong to no component.
             d.overlap_offsets = {0, 1, 1};
             d.overlap_medium_ids = {501, 500};
         },
         "overlap offsets must span the referenced buffer"},
        {"overlap offsets decreasing", 2,
         [](D& d) {
             // The last offset equals the buffer length, so the span check passes. Only the fall
             // from 2 to 1 is left to be caught.
             d.overlap_offsets = {0, 2, 1};
             d.overlap_medium_ids = {501};
         },
         "overlap offsets are non-monotonic or out of range"},
        {"missing medium id", 1, [](D& d) { d.components[0].medium_id = kNone; },
         "Turbid component stable identifiers are missing"},
        {"duplicate medium", 2, [](D& d) { d.components[1].medium_id = 500; }, "duplicate stable medium id"},
        {"duplicate instance-component", 2,
         [](D& d) {
             // Both halves are set to those of the first component, since it is the pair that has
             // to be unique.
             d.components[1].instance_id = 100;
             d.components[1].component_id = 1;
         },
         "duplicate stable instance-component id"},
        {"NaN transform", 1, [](D& d) { d.components[0].object_to_world[7] = std::nanf(""); },
         "component transform contains a non-finite value"},
        {"infinite bounds_max", 1, [](D& d) { d.components[0].bounds_max[2] = kInf; },
         "component bounds contains a non-finite value"},
        {"flat bounds", 1, [](D& d) { d.components[0].bounds_max[1] = 0.0f; },
         "Turbid component bounds must have positive extent"},
        {"flat x before infinite z", 1,
         [](D& d) {
             // The x extent is zero and the z bound is infinite. Expecting the extent message
             // fixes that x is checked completely before z is looked at.
             d.components[0].bounds_max[0] = 0.0f;
             d.components[0].bounds_min[2] = -kInf;
         },
         "Turbid component bounds must have positive extent"},
        {"NaN leaf length", 1, [](D& d) { d.components[0].leaf_length = std::nanf(""); },
         "leaf length contains a non-finite value"},
        {"zero leaf width", 1, [](D& d) { d.components[0].leaf_width = 0.0f; },
         "Turbid leaf density and dimensions must be positive"},
        {"sidedness 0", 1, [](D& d) { d.components[0].sidedness = 0; }, "Turbid sidedness must be one or two"},
        {"sidedness 3", 1, [](D& d) { d.components[0].sidedness = 3; }, "Turbid sidedness must be one or two"},
        {"leaf angle 6", 1, [](D& d) { d.components[0].leaf_angle_distribution = 6; },
         "unknown Turbid leaf-angle distribution"},
        {"boundary kind 1", 1, [](D& d) { d.components[0].boundary_kind = 1; },
         "unknown Turbid boundary geometry kind"},
        {"missing geometry id", 1, [](D& d) { d.components[0].geometry_id = kNone; },
         "Turbid boundary sampling geometry id is missing"},
        {"orientation 0", 1, [](D& d) { d.components[0].closed_orientation = 0; },
         "Turbid closed-boundary orientation must be -1 or +1"},
        {"parent is itself", 1, [](D& d) { d.components[0].parent_medium_id = 500; },
         "Turbid medium relationship cannot reference itself"},
        {"related medium unknown", 1, [](D& d) { d.components[0].related_medium_id = 7; },
         "Turbid medium relationship references an unknown medium"},
        {"overlap with itself", 2,
         [](D& d) {
             // Component i owns the entries from offset i up to offset i + 1. Here the first
             // component, medium 500, owns the single entry and names itself.
             d.overlap_offsets = {0, 1, 1};
             d.overlap_medium_ids = {500};
         },
         "Turbid overlap cannot reference the same medium"},
        {"overlap unknown", 2,
         [](D& d) {
             // The first range is empty, so the unknown medium 3 belongs to the second component.
             // This shows that later ranges are checked too.
             d.overlap_offsets = {0, 0, 1};
             d.overlap_medium_ids = {3};
         },
         "Turbid overlap references an unknown medium"},
        {"overlap twice", 2,
         [](D& d) {
             // Both entries fall in the first component's range and the second range is empty, so
             // the repeat lies within one component.
             d.overlap_offsets = {0, 2, 2};
             d.overlap_medium_ids = {501, 501};
         },
         "duplicate Turbid overlap edge"},
        {"asymmetric overlaps pass", 2,
         [](D& d) {
             // Medium 500 lists 501 but 501 lists nothing. An overlap need not be stated from both
             // sides.
             d.overlap_offsets = {0, 1, 1};
             d.overlap_medium_ids = {501};
         },
         "<ok>"},
        {"parent cycle A-B-A", 2,
         [](D& d) {
             d.components[0].parent_medium_id = 501;
             d.components[1].parent_medium_id = 500;
         },
         "cyclic Turbid parent-medium relationship"},
        {"parent chain A-B-C", 3,
         [](D& d) {
             // The walk goes from 500 to 501 to 502 and ends there, so a chain of several parents
             // is accepted as long as it stops.
             d.components[0].parent_medium_id = 501;
             d.components[1].parent_medium_id = 502;
         },
         "<ok>"},
        {"chain into a cycle further on", 4,
         [](D& d) {
             // From 500 the walk runs 501, 502, 503, 502 and so on without coming back to 500. A
             // check that only looked for its starting medium would not end here.
             d.components[0].parent_medium_id = 501;
             d.components[1].parent_medium_id = 502;
             d.components[2].parent_medium_id = 503;
             d.components[3].parent_medium_id = 502;
         },
         "cyclic Turbid parent-medium relationship"},
        {"related media may form a loop", 2,
         [](D& d) {
             // The same loop is refused for parents. Related links only have to name a known
             // medium other than the component's own.
             d.components[0].related_medium_id = 501;
             d.components[1].related_medium_id = 500;
         },
         "<ok>"},
    };
    for (const DescriptorCase& c : cases)
        EXPECT_EQ(descriptor_message(c.components, c.change), c.message) << c.name;
}

TEST(TurbidDescriptor, CountLimitsBeforeAnyComponentIsRead) {
    TurbidDomainDescriptor d;
    // The revisions are made non-zero so that their own checks pass and the component count is
    // what gets tested.
    d.domain_revision = d.geometry_revision = d.transport_revision = 1;
    d.property_revision = d.illumination_revision = d.microclimate_revision = 1;
    // The count is 2 to the power 31, one more than a signed 32-bit index can hold. The pointer is
    // null, so the limit has to be reported before any component is read.
    d.components = {nullptr, 2147483648ull};
    EXPECT_EQ(message_of([&] { validate_turbid_domain_descriptor(d); }),
              "Turbid component exceeds native device indexing");
    // This count is within the limit, but a non-zero length with a null pointer is still refused
    // instead of being read.
    d.components = {nullptr, 1};
    d.overlap_offsets = {nullptr, 0};
    EXPECT_EQ(message_of([&] { validate_turbid_domain_descriptor(d); }), "components buffer length mismatch");
}

TEST(TurbidDescriptor, OwnedCopyIsIndependentOfTheCaller) {
    // The caller's domain lives on the heap so that it can be destroyed before the copy is
    // examined. A copy that kept the caller's pointers would then refer to freed storage.
    auto caller = std::make_unique<OwnedTurbidDomain>(tetra_domain(2, 5));
    caller->view.config.sample_budget = 16;
    caller->view.candidate_limit = 16 * 1024;
    const OwnedTurbidDomain owned = build_owned_turbid_domain(caller->view);
    caller.reset();
    EXPECT_EQ(owned.view.domain_key, 5u);
    EXPECT_EQ(owned.view.config.sample_budget, 16u);
    EXPECT_EQ(owned.view.candidate_limit, 16384u);
    // A tetrahedron has four corners and four faces. With three values for each, two of them give
    // 24 for vertices and triangles alike.
    EXPECT_EQ(owned.vertices.size(), 24u);
    EXPECT_EQ(owned.triangles.size(), 24u);
    // The copied view has to point into the vectors of the object that owns it, and still do so
    // after that object has been returned from the builder.
    EXPECT_EQ(owned.view.vertices.data, owned.vertices.data());
    EXPECT_EQ(owned.part_vertex_offsets.size(), 0u);
    EXPECT_EQ(owned.view.descriptor.components[1].geometry_id, 901u);

    // Building a copy validates as well, so a bad sampling setting is refused at this point and
    // not first when samples are drawn.
    OwnedTurbidDomain bad = tetra_domain(1);
    bad.view.config.max_samples_per_leaf_cell = 0;
    EXPECT_EQ(message_of([&] { build_owned_turbid_domain(bad.view); }),
              "Turbid maximum samples per leaf cell must be positive");
    // A fresh domain is needed because the bad setting from the previous check could otherwise be
    // the one reported.
    bad = tetra_domain(1);
    bad.view.vertices.data = nullptr;  // a view that claims data it does not point at
    EXPECT_EQ(message_of([&] { build_owned_turbid_domain(bad.view); }), "vertices buffer length mismatch");
}

TEST(TurbidSamplingConfig, ChecksInOrder) {
    // overflow selects the exception type to expect. std::overflow_error and std::invalid_argument
    // share only distant base classes, so catching one does not catch the other.
    struct Case {
        TurbidSamplingConfig config;
        const char* message;
        bool overflow;
    };
    // Starts from the default configuration, which has to be valid for each row to fail only on
    // the fields it changes.
    auto with = [](const std::function<void(TurbidSamplingConfig&)>& change) {
        TurbidSamplingConfig c;
        change(c);
        return c;
    };
    // The first and third rows each hold two faults and fix which comes first: quality before
    // budget, and the budget limit before the orientation sizes. In the last two rows the bins
    // multiply to 2147483648, one more than a signed 32-bit index can hold.
    const std::vector<Case> cases = {
        {with([](auto& c) { c.quality = 3; c.sample_budget = 0; }), "unknown Turbid quality", false},
        {with([](auto& c) { c.sample_budget = 0; }), "Turbid accepted sample budget must be positive", false},
        {with([](auto& c) { c.sample_budget = 4194304; c.orientation_phi_bins = 0; }),
         "Turbid accepted sample budget exceeds the native candidate/index limit", true},
        {with([](auto& c) { c.orientation_theta_bins = 0; }), "Turbid orientation dimensions must be positive",
         false},
        {with([](auto& c) { c.max_samples_per_leaf_cell = 0; }),
         "Turbid maximum samples per leaf cell must be positive", false},
        {with([](auto& c) { c.orientation_theta_bins = 65536; c.orientation_phi_bins = 32768; }),
         "Turbid orientation exceeds native device indexing", false},
        {with([](auto& c) { c.orientation_theta_bins = 2; c.orientation_phi_bins = 1073741824; }),
         "Turbid orientation exceeds native device indexing", false},
    };
    for (const Case& c : cases) {
        if (c.overflow)
            EXPECT_EQ(message_of<std::overflow_error>([&] { validate_turbid_sampling_config(c.config); }), c.message);
        else
            EXPECT_EQ(message_of([&] { validate_turbid_sampling_config(c.config); }), c.message);
    }
    // These sit just within the limits: a budget one below the refused 4194304, a product of
    // exactly 2147483647, and 65535 times 32768, which is 2147450880.
    for (const TurbidSamplingConfig& ok :
         {with([](auto& c) { c.sample_budget = 4194303; }),
          with([](auto& c) { c.orientation_theta_bins = 1; c.orientation_phi_bins = 2147483647; }),
          with([](auto& c) { c.orientation_theta_bins = 65535; c.orientation_phi_bins = 32768; })})
        EXPECT_NO_THROW(validate_turbid_sampling_config(ok));

    // The null check is fatal because the next line dereferences the result.
    ASSERT_NE(find_turbid_quality("high"), nullptr);
    EXPECT_EQ(find_turbid_quality("high")->default_budget, 16384u);
    EXPECT_EQ(find_turbid_quality("preview")->quality, 0);
    // The lookup distinguishes upper and lower case and answers an unknown name with null instead
    // of throwing.
    EXPECT_EQ(find_turbid_quality("High"), nullptr);
}

TEST(TurbidChecks, ViewLengthsCsrOffsetsAndFiniteValues) {
    // Only the address matters here: it serves as a valid array of one element.
    const uint64_t one = 0;
    // A null pointer is accepted when the length is zero and zero is expected. The element type is
    // spelled out because it cannot be deduced from nullptr.
    EXPECT_NO_THROW(check_view_length<uint64_t>(nullptr, 0, 0, "x"));
    EXPECT_EQ(message_of([] { check_view_length<uint64_t>(nullptr, 1, 1, "parts"); }), "parts buffer length mismatch");
    // The pointer is valid this time, so the difference between one element given and two expected
    // is the only fault.
    EXPECT_EQ(message_of([&] { check_view_length(&one, 1, 2, "parts"); }), "parts buffer length mismatch");

    // expected is the number of offsets required, and referenced is the length of the buffer they
    // divide, which the last offset has to equal.
    struct Case {
        std::vector<uint64_t> offsets;
        uint64_t expected, referenced;
        const char* message;
    };
    // Absent offsets pass when none are expected, even with 7 referenced entries. In {0, 3, 3, 5}
    // the repeated 3 is an empty range and is allowed. {0, 9, 5} starts and ends correctly, so
    // only the middle value, beyond the buffer, gives it away.
    const std::vector<Case> cases = {
        {{}, 0, 7, "<ok>"},
        {{}, 1, 0, "t buffer length mismatch"},
        {{0, 3, 3, 5}, 4, 5, "<ok>"},
        {{0, 5}, 3, 5, "t buffer length mismatch"},
        {{1, 5}, 2, 5, "t offsets must span the referenced buffer"},
        {{0, 4}, 2, 5, "t offsets must span the referenced buffer"},
        {{0, 3, 2, 5}, 4, 5, "t offsets are non-monotonic or out of range"},
        {{0, 9, 5}, 3, 5, "t offsets are non-monotonic or out of range"},
    };
    for (const Case& c : cases) {
        std::string got = "<ok>";
        try {
            validate_csr_offsets(c.offsets.data(), c.offsets.size(), c.expected, c.referenced, "t");
        } catch (const std::invalid_argument& e) {
            got = e.what();
        }
        EXPECT_EQ(got, c.message);
    }
    // The count matches what is expected, so only the null pointer can cause this message.
    EXPECT_EQ(message_of([] { validate_csr_offsets(nullptr, 2, 2, 0, "t"); }), "t buffer length mismatch");

    // This is the largest finite float, so the check has to refuse infinities without refusing
    // large values.
    EXPECT_NO_THROW(require_finite_value(3.4028235e38f, "x"));
    EXPECT_EQ(message_of([] { require_finite_value(-kInf, "leaf width"); }), "leaf width contains a non-finite value");
}

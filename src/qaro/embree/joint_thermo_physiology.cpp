/*
 * Runs the coupling solve on a built scene by handing the shared loop callbacks that push the
 * current thermal state into the scene, compute longwave for the mesh primitives and for the
 * Turbid domains, and report primitive areas. Both longwave callbacks fill a LongwavePass with
 * sample points and run the CPU leaf transfer on it: the mesh one returns received longwave, the
 * Turbid one writes absorbed longwave into the state. The solve overwrites the scene's thermal
 * overrides as it goes, so a snapshot taken before the loop puts them back on return or throw.
 */
#include "embree/joint_thermo_physiology.hpp"

#include <stdexcept>
#include <unordered_set>
#include <vector>

#include "core/physiology/joint_coupling.hpp"
#include "embree/turbid_leaf_rrt.hpp"

namespace qaro::embree {

namespace {

using backend::JointThermoPhysiologyState;
using backend::OwnedJointThermoPhysiologyRequest;
using physiology::JointRepresentation;

// The scene's thermal overrides as they were before the solve; written back on
// every exit (an override that was unset is unset again).
class JointSceneThermalSnapshot {
public:
    // Takes full copies, because the solve replaces these vectors in the scene. The scene is held
    // by reference and must outlive the snapshot.
    explicit JointSceneThermalSnapshot(EmbreeSceneManager& scene)
        : scene_(scene),
          primitive_temperatures_(scene.primitive_temperatures),
          primitive_emissivities_(scene.primitive_emissivities),
          temperature_sunlit_(scene.temperature_sunlit),
          temperature_shaded_(scene.temperature_shaded),
          sunlit_fraction_(scene.sunlit_fraction),
          emissivity_(scene.emissivity) {}
    // Not copyable: a second snapshot would swap again on destruction and could put the solve's
    // values back into the scene.
    JointSceneThermalSnapshot(const JointSceneThermalSnapshot&) = delete;
    JointSceneThermalSnapshot& operator=(const JointSceneThermalSnapshot&) = delete;
    ~JointSceneThermalSnapshot() {
        // Swapping exchanges buffers without allocating, so the restore cannot throw while an
        // exception from the solve is unwinding. The solve's values end up in the members and are
        // freed with them.
        scene_.primitive_temperatures.swap(primitive_temperatures_);
        scene_.primitive_emissivities.swap(primitive_emissivities_);
        scene_.temperature_sunlit.swap(temperature_sunlit_);
        scene_.temperature_shaded.swap(temperature_shaded_);
        scene_.sunlit_fraction.swap(sunlit_fraction_);
        scene_.emissivity.swap(emissivity_);
    }

private:
    EmbreeSceneManager& scene_;
    std::vector<float> primitive_temperatures_, primitive_emissivities_;
    std::vector<float> temperature_sunlit_, temperature_shaded_, sunlit_fraction_, emissivity_;
};

// Samples of one longwave pass with the settings both passes share.
struct LongwavePass {
    std::vector<float> positions, normals;
    // A medium or instance id of -1 marks a sample that belongs to no medium. Sample i is active
    // in entries active_offsets[i] up to active_offsets[i + 1] of active_media and
    // active_instances, which run in parallel, so active_offsets needs one entry more than there
    // are samples.
    std::vector<int> medium_ids, instance_ids, active_offsets, active_media, active_instances;
    physiology::JointMediumOptics optics;
    std::vector<float> instance_radiance;

    // Total (top + bottom) longwave received by every sample.
    std::vector<float> run(EmbreeSceneManager& scene, const OwnedJointThermoPhysiologyRequest& r,
                           const JointThermoPhysiologyState& s) {
        const size_t n = medium_ids.size();
        TurbidLeafRRTParams p;
        // The parameters borrow pointers into this pass, the request and the state, so none of
        // those may be resized until the transfer has returned.
        p.positions = positions.data();
        p.normals = normals.data();
        p.medium_ids = medium_ids.data();
        p.instance_ids = instance_ids.data();
        p.active_medium_offsets = active_offsets.data();
        p.active_medium_ids = active_media.empty() ? nullptr : active_media.data();
        p.active_instance_ids = active_instances.empty() ? nullptr : active_instances.data();
        p.n_samples = static_cast<int32_t>(n);
        // One size serves both counts because media and instances are appended in pairs.
        p.n_active_entries = p.n_active_instance_entries = static_cast<int32_t>(active_media.size());
        p.n_bands = 1;
        p.rays_per_sample = r.rays_per_element;
        p.max_depth = r.max_depth;
        p.seed = 0;
        p.sky_diffuse_radiance = &r.sky_lw_radiance;
        // Front and back reflectance share one array, so both leaf sides reflect alike.
        p.medium_reflectance = optics.reflectance.data();
        p.medium_back_reflectance = optics.reflectance.data();
        p.medium_transmittance = optics.transmittance.data();
        p.thermal_mode = true;
        // Kept in a member rather than a temporary, since the parameters hold its address during
        // the transfer.
        instance_radiance = physiology::joint_instance_longwave_radiance(r, s);
        p.instance_lw_radiance = instance_radiance.data();
        p.instance_emissivity = s.instance_emissivities.data();
        const TurbidLeafRRTResult result = run_turbid_leaf_rrt_cpu(scene, p);
        std::vector<float> total(n);
        // With a single band, the sample index is also the index into the top and bottom arrays.
        for (size_t i = 0; i < n; ++i) total[i] = result.top[i] + result.bottom[i];
        return total;
    }
};

// Indices into element_list of the elements represented as turbid, in ascending order. The same
// indices address the request's and state's per-element arrays.
std::vector<uint64_t> turbid_elements(const OwnedJointThermoPhysiologyRequest& r) {
    std::vector<uint64_t> out;
    for (size_t i = 0; i < r.element_list.size(); ++i) {
        if (r.element_list[i].representation == static_cast<uint8_t>(JointRepresentation::turbid)) out.push_back(i);
    }
    return out;
}

void apply_thermal_state(EmbreeSceneManager& scene, const OwnedJointThermoPhysiologyRequest& r,
                         JointThermoPhysiologyState& s) {
    // Called before the setters because it receives the state as mutable, and the setters must see
    // the primitive arrays as it leaves them.
    const physiology::JointInstanceThermalState instances =
        physiology::joint_thermal_overrides(r, s, scene.n_primitives(), scene.num_instances());
    scene.set_primitive_temperatures(s.primitive_temperatures);
    scene.set_primitive_emissivities(s.primitive_emissivities);
    scene.set_instance_turbid_thermal_state(instances.temperature_sunlit, instances.temperature_shaded,
                                            instances.sunlit_fraction, s.instance_emissivities);
}

// Longwave received at the centroid of each primitive, in the order of primitive_geometry(), so
// result i belongs to primitive i.
std::vector<float> mesh_longwave(EmbreeSceneManager& scene, const OwnedJointThermoPhysiologyRequest& r,
                                 const JointThermoPhysiologyState& s) {
    const std::vector<PrimitiveGeometry> geometry = scene.primitive_geometry();
    LongwavePass pass;
    pass.positions.reserve(3 * geometry.size());
    pass.normals.reserve(3 * geometry.size());
    for (const PrimitiveGeometry& g : geometry) {
        const float3 c{(g.v0.x + g.v1.x + g.v2.x) * 0.33333334f, (g.v0.y + g.v1.y + g.v2.y) * 0.33333334f,
                       (g.v0.z + g.v1.z + g.v2.z) * 0.33333334f};
        pass.positions.insert(pass.positions.end(), {c.x, c.y, c.z});
        pass.normals.insert(pass.normals.end(), {g.normal.x, g.normal.y, g.normal.z});
    }
    // Primitive samples belong to no medium. The offsets are all zero, one more than the samples,
    // which gives each sample an empty active range.
    pass.medium_ids.assign(geometry.size(), -1);
    pass.instance_ids.assign(geometry.size(), -1);
    pass.active_offsets.assign(geometry.size() + 1, 0);
    pass.optics = physiology::joint_medium_optics(r, scene.num_optical_turbid_media(), turbid_elements(r));
    // Without primitives there is nothing to sample, and the transfer is not started with zero
    // samples.
    if (geometry.empty()) return {};
    return pass.run(scene, r, s);
}

// Element of each owner of one domain, in owner order.
std::vector<uint64_t> domain_owner_elements(const OwnedJointThermoPhysiologyRequest& r, uint64_t domain_id,
                                            size_t owners) {
    // The largest 64-bit value cannot be a real element index, so it marks owners that no element
    // has claimed yet.
    constexpr uint64_t kUnset = ~uint64_t{0};
    std::vector<uint64_t> element_of(owners, kUnset);
    for (uint64_t i : turbid_elements(r)) {
        if (r.domain_ids[i] != domain_id) continue;
        const uint32_t o = r.element_list[i].local_index;
        // The range test comes first so that the lookup stays in bounds. A slot already filled
        // means two elements claim the same owner, and one would silently replace the other.
        if (o >= owners || element_of[o] != kUnset)
            throw std::invalid_argument("joint Turbid owner index is invalid or duplicated");
        element_of[o] = i;
    }
    // Later code indexes the request with these values, so an unclaimed owner has to be refused
    // here. With 3 owners and elements for 0 and 2, slot 1 is still unset and the solve throws.
    for (uint64_t e : element_of) {
        if (e == kUnset) throw std::invalid_argument("joint request does not cover every resident Turbid owner");
    }
    return element_of;
}

// Longwave for one domain: its resident sample pool is traced in a single pass, then each owner's
// samples are reduced to one absorbed value for that owner's element.
void domain_longwave(EmbreeSceneManager& scene, const OwnedJointThermoPhysiologyRequest& r,
                     JointThermoPhysiologyState& s, uint64_t domain_id) {
    const backend::TurbidSamplingDebugResult& pool = scene.turbid_domains.resident(domain_id).sample_pool;
    const size_t owners = pool.owners.size();
    const std::vector<uint64_t> element_of = domain_owner_elements(r, domain_id, owners);
    LongwavePass pass;
    const size_t n = pool.samples.size();
    pass.positions.assign(3 * n, 0.0f);
    pass.normals.assign(3 * n, 0.0f);
    pass.medium_ids.assign(n, -1);
    pass.instance_ids.assign(n, -1);
    // Offsets start with the leading 0 and gain one entry per sample. If two samples lie in medium
    // 4 and a third has medium -1, they become 0, 1, 2, 2, so the third sample's range is empty.
    pass.active_offsets.assign(1, 0);
    for (size_t o = 0; o < owners; ++o) {
        const uint64_t j = element_of[o];
        // Positions are written at index k while offsets are appended in loop order. The two agree
        // only if the owners' ranges follow one another from 0 without gaps.
        for (uint64_t k = pool.owner_offsets[o]; k < pool.owner_offsets[o + 1]; ++k) {
            const turbid::TurbidLeafAreaSample& sample = pool.samples[k];
            for (int a = 0; a < 3; ++a) {
                pass.positions[3 * k + a] = sample.position[a];
                pass.normals[3 * k + a] = sample.normal[a];
            }
            pass.medium_ids[k] = r.transport_medium_ids[j];
            pass.instance_ids[k] = r.transport_instance_ids[j];
            // A negative transport medium adds no active entry, but the offset below is still
            // appended to keep one per sample.
            if (r.transport_medium_ids[j] >= 0) {
                pass.active_media.push_back(r.transport_medium_ids[j]);
                pass.active_instances.push_back(r.transport_instance_ids[j]);
            }
            pass.active_offsets.push_back(static_cast<int>(pass.active_media.size()));
        }
    }
    pass.optics = physiology::joint_medium_optics(r, scene.num_optical_turbid_media(), element_of);
    // An empty pool skips the transfer. The owner loop still runs, so each owner's element gets a
    // value from its empty range.
    const std::vector<float> received = n == 0 ? std::vector<float>{} : pass.run(scene, r, s);
    for (size_t o = 0; o < owners; ++o) {
        const uint64_t j = element_of[o];
        // Weights and received values are read through the same pool index k, over this owner's
        // range, and the result goes to the element's slot in the state.
        s.absorbed_longwave[j] = physiology::joint_owner_longwave(
            r.emissivity[j], pool.owner_offsets[o], pool.owner_offsets[o + 1],
            [&](uint64_t k) { return pool.samples[k].weight; }, [&](uint64_t k) { return received[k]; });
    }
}

void turbid_longwave(EmbreeSceneManager& scene, const OwnedJointThermoPhysiologyRequest& r,
                     JointThermoPhysiologyState& s) {
    std::unordered_set<uint64_t> done;
    // Several elements can share a domain, and one pass serves all its owners. Elements in domains
    // 7, 7, 9 cause two passes, because the second insert of 7 reports that it is already present.
    for (uint64_t i : turbid_elements(r)) {
        const uint64_t domain_id = r.domain_ids[i];
        if (done.insert(domain_id).second) domain_longwave(scene, r, s, domain_id);
    }
}

}  // namespace

JointThermoPhysiologyState stage_joint_thermo_physiology(EmbreeSceneManager& scene,
                                                         const OwnedJointThermoPhysiologyRequest& request) {
    // Both checks come before the snapshot, so a refused request leaves the scene untouched.
    backend::validate_joint_thermo_physiology_request(request);
    if (!scene.is_built())
        throw std::runtime_error(
            "Embree joint thermo-physiology requires a built scene. No fallback was performed.");
    // Must be constructed before the solve first applies a thermal state, and must live until the
    // solve returns, since its destructor does the restoring.
    const JointSceneThermalSnapshot snapshot(scene);
    physiology::JointSceneExchange exchange;
    // The callbacks capture the scene and request by reference, which holds because the exchange
    // is a local used within this call.
    exchange.apply_thermal_state = [&](JointThermoPhysiologyState& s) { apply_thermal_state(scene, request, s); };
    exchange.mesh_longwave = [&](const JointThermoPhysiologyState& s) { return mesh_longwave(scene, request, s); };
    exchange.turbid_longwave = [&](JointThermoPhysiologyState& s) { turbid_longwave(scene, request, s); };
    exchange.primitive_areas = [&] { return scene.primitive_areas(); };
    return physiology::joint_coupling_solve(request, exchange);
}

}  // namespace qaro::embree

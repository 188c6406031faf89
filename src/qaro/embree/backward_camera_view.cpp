// The camera walk's view of a backward run's scene.
#include "embree/backward_camera_view.hpp"

#include "embree/embree_tracer.hpp"

namespace qaro::embree {
namespace {

// Borrows the vector's storage as a pointer and a length, so the table holds good only while the
// vector lives and is not resized. An empty vector gives length 0.
template <typename T>
walks::Table<T> table_of(const std::vector<T>& v) {
    return {v.data(), v.size()};
}

}  // namespace

// The view is returned by value but still points into run.scene, so that scene must outlive it and
// its vectors must stay unchanged while a walk reads it.
walks::CameraView backward_camera_view(const BackwardRun& run) {
    const EmbreeSceneManager& s = run.scene;
    walks::CameraView v;
    v.scene = scene_view(s);
    // Must follow the scene_view assignment, which would otherwise overwrite the run's own band
    // count.
    v.scene.band_count = run.bands;
    v.max_depth = run.max_depth;
    v.rr_depth = run.rr_depth;
    v.emission_mode = s.emission_mode;
    v.max_height = s.max_height_;
    v.terrain_following = s.terrain_following;
    v.terrain_backoff = terrain_backoff({s.min_x, s.min_y, s.min_height_}, {s.max_x, s.max_y, s.max_height_});
    v.band_wavelengths = table_of(s.band_wavelengths_);
    // This pointer and the SIF one below keep their defaults unless the scene's check passes; the
    // SIF check also depends on the run's band count.
    if (s.primitive_temperatures_usable()) v.primitive_temperatures = s.primitive_temperatures.data();
    if (s.primitive_sif_spectra_usable(run.bands)) v.primitive_sif_spectra = s.primitive_sif_spectra.data();
    v.n_primitives = s.n_primitives();
    walks::CameraInstanceTables& t = v.instances;
    t.n_instances = static_cast<int64_t>(s.num_instances());
    t.temperature_sunlit = table_of(s.temperature_sunlit);
    t.temperature_shaded = table_of(s.temperature_shaded);
    t.sunlit_fraction = table_of(s.sunlit_fraction);
    t.emissivity = table_of(s.emissivity);
    t.sif_spectra = table_of(s.instance_sif_spectra);
    t.spatial_spectra = table_of(s.spatial_spectra);
    t.orientation_spectra = table_of(s.orientation_spectra);
    t.joint_spectra = table_of(s.joint_spectra);
    t.direct_joint_spectra = table_of(s.direct_joint_spectra);
    t.bounds_min = table_of(s.bounds_min);
    t.bounds_max = table_of(s.bounds_max);
    t.grid_dims = table_of(s.grid_dims);
    t.spatial_cell_stride = s.spatial_cell_stride;
    t.orientation_theta_bins = s.orientation_theta_bins;
    t.orientation_phi_bins = s.orientation_phi_bins;
    return v;
}

}  // namespace qaro::embree

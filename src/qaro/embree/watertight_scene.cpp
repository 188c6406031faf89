/*
 * Builds a second top-level scene that mirrors the instances of an existing one over meshes built
 * in robust mode. The scene manager builds those meshes on first use and keeps them for later
 * twins; each twin owns only its top level.
 */
#include "embree/watertight_scene.hpp"

#include <mutex>

#include "embree/embree_scene_manager.hpp"

namespace qaro::embree {
namespace {

// The top-level geometry `id` of `scene` instanced again over `mesh`.
void attach_twin(RTCDevice device, RTCScene scene, RTCScene twin, unsigned id, RTCScene mesh) {
    RTCGeometry source = rtcGetGeometry(scene, id);
    // An id without a geometry stays empty in the twin too.
    if (source == nullptr) return;
    float m[16];
    rtcGetGeometryTransform(source, 0.0f, RTC_FORMAT_FLOAT4X4_COLUMN_MAJOR, m);
    RTCGeometry g = rtcNewGeometry(device, RTC_GEOMETRY_TYPE_INSTANCE);
    rtcSetGeometryInstancedScene(g, mesh);
    rtcSetGeometryTransform(g, 0, RTC_FORMAT_FLOAT4X4_COLUMN_MAJOR, m);
    rtcCommitGeometry(g);
    // Keeping the id makes a hit's instance id mean the same in both scenes. The twin now holds
    // its own reference, so ours can go.
    rtcAttachGeometryByID(twin, g, id);
    rtcReleaseGeometry(g);
}

}  // namespace

const std::vector<RTCScene>& EmbreeSceneManager::robust_mesh_scenes() {
    std::lock_guard<std::mutex> lock(robust_mutex_);
    // The count is the only test for a stale cache: replacing a mesh at an equal count needs
    // release_robust_mesh_scenes first.
    if (robust_mesh_scenes_.size() != meshes.size()) {
        release_robust_mesh_scenes();
        for (const EmbreeMesh& mesh : meshes)
            robust_mesh_scenes_.push_back(
                build_mesh_scene(device, mesh, static_cast<RTCSceneFlags>(kFilterSceneFlag | RTC_SCENE_FLAG_ROBUST)));
    }
    return robust_mesh_scenes_;
}

// Takes no lock itself, because robust_mesh_scenes calls it with robust_mutex_ already held.
void EmbreeSceneManager::release_robust_mesh_scenes() {
    for (RTCScene s : robust_mesh_scenes_)
        if (s != nullptr) rtcReleaseScene(s);
    robust_mesh_scenes_.clear();
}

WatertightScene::WatertightScene(EmbreeSceneManager& scene) {
    if (scene.scene == nullptr) return;
    const std::vector<RTCScene>& meshes = scene.robust_mesh_scenes();
    top_ = rtcNewScene(scene.device);
    rtcSetSceneFlags(top_, kFilterSceneFlag);
    const size_t users = scene.instance_info.size();
    for (size_t id = 0; id < users + scene.image_owners.size(); ++id) {
        // Ids past the instances are images, which use their owner's mesh: with 5 instances and
        // image_owners {2, 0}, id 6 takes instance 0.
        const size_t user = id < users ? id : static_cast<size_t>(scene.image_owners[id - users]);
        attach_twin(scene.device, scene.scene, top_, static_cast<unsigned>(id),
                    meshes[static_cast<size_t>(scene.instances[user].mesh_id)]);
    }
    rtcCommitScene(top_);
}

WatertightScene::~WatertightScene() {
    if (top_ != nullptr) rtcReleaseScene(top_);
}

}  // namespace qaro::embree

"""Vulkan device listing and the context, on the machine's real device."""
import pytest

from vulkan_support import VULKAN_TIMEOUT

pytestmark = VULKAN_TIMEOUT

DEVICE_KEYS = ["device_index", "physical_index", "name", "vendor_id", "device_id", "device_type", "is_discrete",
               "api_version", "device_local_memory_mb", "has_compute_queue", "has_acceleration_structure",
               "has_ray_query", "has_buffer_device_address", "compatible", "unavailable_reason"]


def test_listing_numbers_compatible_devices_first_and_explains_the_others(q):
    devices = q.list_vulkan_devices()
    assert devices, "the driver reported no Vulkan device"
    assert all(list(d) == DEVICE_KEYS for d in devices)
    compatible = [d for d in devices if d["compatible"]]
    assert compatible, f"no compatible Vulkan device: {[(d['name'], d['unavailable_reason']) for d in devices]}"
    assert [d["device_index"] for d in compatible] == list(range(len(compatible)))
    assert devices[:len(compatible)] == compatible
    for d in compatible:
        assert d["unavailable_reason"] == ""
        assert d["has_ray_query"] and d["has_acceleration_structure"] and d["has_buffer_device_address"]
        assert d["is_discrete"] == (d["device_type"] == 2)
    for d in devices[len(compatible):]:
        assert d["device_index"] == -1 and d["unavailable_reason"] != ""


def test_context_opens_the_first_listed_compatible_device(q, vk_context):
    first = next(d for d in q.list_vulkan_devices() if d["compatible"])
    assert vk_context.device_name() == first["name"]
    assert vk_context.device_index() == 0
    assert vk_context.physical_device_index() == first["physical_index"]
    assert vk_context.total_vram_mb() == first["device_local_memory_mb"]
    assert vk_context.api_version() == first["api_version"]
    assert vk_context.queue_family_index() >= 0


def test_context_index_errors(q):
    with pytest.raises(IndexError, match="Vulkan device index must be non-negative"):
        q.VulkanContext(-1)
    count = sum(d["compatible"] for d in q.list_vulkan_devices())
    with pytest.raises(IndexError, match=rf"Vulkan compatible device index {count} is outside \[0, {count}\)"):
        q.VulkanContext(count)

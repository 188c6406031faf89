"""The Turbid chain on Vulkan beside the CPU: the crown of turbid_thermal_chain.py.

The Vulkan scene holds the same Turbid domains, states and processes as the
CPU scene, with the same requests and result dictionaries: replace _embree by
_vulkan. The functions that draw leaf-area samples take the context and the
sampler shader first:

  _build_turbid_domains_vulkan(context, scene, sampler, batch, relations)

with `sampler` the installed shaders/turbid_sampling.spv. Both samplers draw
the same pool for the same description and configuration. The samples and
states stay on the device; the results carry per-component summaries
("groups"). The crown's thermal source is built on the device from the energy
balance state, and the Vulkan thermal image shows the crown's emission as the
CPU image does.

Both backends estimate the absorbed shortwave and the longwave exchange with
their own random streams, so they agree within Monte Carlo error, not number
for number; the sunlit probability (the sun's transmittance through the crown
to each sample) has no sampling error.
"""
import os

import numpy as np

import qaro3d
from qaro3d import qaro_gpu as q
from turbid_thermal_chain import (THERMAL, balance_request, build_scene, crown_brightness_temperature, domain_batch,
                                  physiology_request, radiation_request, thermal_image)


def main():
    shaders = os.path.join(os.path.dirname(qaro3d.__file__), "shaders")
    context = q.VulkanContext(0)
    print(f"device: {context.device_name()}")
    cpu, crown = build_scene()
    vk, _ = build_scene(q.VulkanSceneManager(context, os.path.join(shaders, "trace.spv")))
    sampler = os.path.join(shaders, "turbid_sampling.spv")
    domains = dict(cpu=q._build_turbid_domains_embree(cpu, *domain_batch(crown))[0]["domain_id"],
                   vulkan=q._build_turbid_domains_vulkan(context, vk, sampler, *domain_batch(crown))[0]["domain_id"])
    pools = dict(cpu=q._debug_turbid_domain_samples_embree(cpu, domains["cpu"]),
                 vulkan=q._debug_turbid_domain_samples_vulkan(vk, domains["vulkan"]))
    print(f"samples: cpu = {len(pools['cpu']['sample_id'])}  vulkan = {len(pools['vulkan']['sample_id'])}  "
          f"largest position difference = {np.abs(pools['cpu']['position'] - pools['vulkan']['position']).max():.2e} m")

    run = dict(cpu=lambda process, request: getattr(q, f"_execute_turbid_{process}_embree")(cpu, domains["cpu"],
                                                                                           request),
               vulkan=lambda process, request: getattr(q, f"_execute_turbid_{process}_vulkan")(vk, domains["vulkan"],
                                                                                              request))
    for backend in ("cpu", "vulkan"):
        radiation = run[backend]("radiation_field", radiation_request(crown))
        physiology = run[backend]("static_physiology", physiology_request(radiation["state_token"]))
        balance = run[backend]("energy_balance", balance_request(physiology["state_token"], crown))
        g, p, e = radiation["groups"][0], physiology["groups"][0], balance["groups"][0]
        print(f"{backend}: p_sun = {g['p_sun']:.4f}  "
              f"sunlit_par = {g['absorbed_sw_direct'][0]:.2f}  sunlit_nir = {g['absorbed_sw_direct'][1]:.2f}  "
              f"shaded_par = {g['absorbed_sw_diffuse'][0]:.2f}  shaded_nir = {g['absorbed_sw_diffuse'][1]:.2f} "
              f"W m-2 leaf area  an_sunlit = {p['fields']['an']['sunlit_mean']:.3f} umol m-2 s-1  "
              f"t_sunlit = {e['fields']['temperature']['sunlit_mean']:.3f}  "
              f"t_shaded = {e['fields']['temperature']['shaded_mean']:.3f} K  "
              f"converged = {e['converged']} of {e['support']}  executor {radiation['executor']}")
        scene = dict(cpu=cpu, vulkan=vk)[backend]
        build_source = getattr(q, "_build_turbid_thermal_source_" + dict(cpu="embree", vulkan="vulkan")[backend])
        simulate = dict(cpu=lambda s: q.simulate_cpu(s, spp=8, max_depth=4)["payload"],
                        vulkan=lambda s: s.simulate_backward(spp=8, max_depth=4)["payload"])[backend]
        image = thermal_image(scene, balance["state_token"], build_source, simulate)
        for b, wavelength in enumerate(THERMAL["wavelengths"]):
            print(f"{backend} thermal {wavelength / 1000:.0f} um: crown brightness temperature = "
                  f"{crown_brightness_temperature(image, b).mean():.2f} K")


if __name__ == "__main__":
    main()

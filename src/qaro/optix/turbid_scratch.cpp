/*
 * Allocates, fills, reads back and frees the device buffers of one launcher call, and turns a
 * failed allocation or copy into an exception that starts with the launcher's prefix.
 */
#include "optix/turbid_scratch.hpp"

#include <stdexcept>

namespace qaro::optix {

void check_turbid_cuda(const DeviceApi& api, int code, const char* prefix, const char* what) {
    if (code == 0) return;
    const char* text = api.error_string(code);
    throw std::runtime_error(std::string(prefix) + what + " failed: " + (text != nullptr ? text : "unknown error"));
}

TurbidScratch::~TurbidScratch() {
    for (auto p = buffers_.rbegin(); p != buffers_.rend(); ++p)
        if (*p != 0) api_.free(*p);
}

DevicePtr TurbidScratch::alloc(size_t bytes, const char* label) {
    DevicePtr p = 0;
    const int code = api_.malloc(&p, bytes);
    // The check comes first, so a failed allocation never enters the list the destructor frees.
    check(code, label);
    buffers_.push_back(p);
    return p;
}

DevicePtr TurbidScratch::upload(const void* data, size_t bytes, const char* label, const char* alloc_label) {
    const DevicePtr p = alloc(bytes, alloc_label);
    copy_to_device(p, data, bytes, label);
    return p;
}

void TurbidScratch::copy_to_device(DevicePtr dst, const void* data, size_t bytes, const char* label) {
    // An empty vector may hand over a null data pointer, so a copy of zero bytes ends before the
    // device API is called.
    if (bytes == 0) return;
    check(api_.copy_to_device(dst, data, bytes), label);
}

void TurbidScratch::copy_to_host(void* dst, DevicePtr src, size_t bytes, const char* label) {
    if (bytes == 0) return;
    check(api_.copy_to_host(dst, src, bytes), label);
}

}  // namespace qaro::optix

#!/usr/bin/env bash
# Runs the Vulkan tests once more under the Khronos validation layer, with
# synchronization validation, and fails on any validation error the layer logs.
# Usage: scripts/vulkan_validation.sh <ctest build dir> <python>
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$(cd "$1" && pwd)"
python="$(cd "$(dirname "$2")" && pwd)/$(basename "$2")"

if ! vulkaninfo --summary 2>/dev/null | grep -q VK_LAYER_KHRONOS_validation; then
  echo "vulkan validation: VK_LAYER_KHRONOS_validation is not installed (package vulkan-validationlayers)" >&2
  exit 1
fi

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
log="$work/validation.log"
cat > "$work/vk_layer_settings.txt" <<SETTINGS
khronos_validation.report_flags = error,info
khronos_validation.debug_action = VK_DBG_LAYER_ACTION_LOG_MSG
khronos_validation.log_filename = $log
khronos_validation.enables = VK_VALIDATION_FEATURE_ENABLE_SYNCHRONIZATION_VALIDATION_EXT
SETTINGS
export VK_LAYER_SETTINGS_PATH="$work"
export VK_INSTANCE_LAYERS=VK_LAYER_KHRONOS_validation
export VK_LAYER_ENABLES=VK_VALIDATION_FEATURE_ENABLE_SYNCHRONIZATION_VALIDATION_EXT

ctest --test-dir "$build" -R Vulkan --output-on-failure -j 2
(cd "$root/tests" && "$python" -m pytest -q -p no:cacheprovider python/test_vulkan_*.py python/test_docs_examples.py)

# The layer's start-up note (an info message) proves it ran with synchronization validation.
if ! grep -q "Khronos Validation Layer Active" "$log" 2>/dev/null ||
   ! grep -q "Current Enables:.*SYNCHRONIZATION_VALIDATION" "$log"; then
  echo "vulkan validation: the validation layer did not run with synchronization validation" >&2
  exit 1
fi
if grep -qE "Validation Error|SYNC-HAZARD" "$log"; then
  echo "vulkan validation: the layer reported errors:" >&2
  grep -E -m 40 "Validation Error|SYNC-HAZARD" "$log" >&2
  exit 1
fi
echo "vulkan validation: no validation errors"

// How the web engine paints pages on a machine without a GPU.
#pragma once

#include <filesystem>

namespace kiv::host {

// Whether `dev` (the device folder, /dev) holds a GPU's device node: a DRM card or render node,
// or NVIDIA's control device. Without one, OpenGL can only be the software rasterizer.
bool gpu_device_present(const std::filesystem::path& dev = "/dev");

// At process start, before any thread runs (it changes the environment the engine's helper
// processes inherit). On a machine without a GPU device, the engine's GPU painter would draw
// every page through the software rasterizer, compiling a shader with LLVM for each new kind
// of drawing (gradients, borders, glyphs): its own CPU painter draws the same pixels for a
// fraction of the work. Asks for the CPU painter then, unless the user chose either way
// (WEBKIT_SKIA_ENABLE_CPU_RENDERING set). Returns whether it asked.
bool prefer_cpu_painting_without_gpu(const std::filesystem::path& dev = "/dev");

}  // namespace kiv::host

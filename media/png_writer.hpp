#pragma once
// 8-bit RGBA PNG pictures of frames (frame dumps, the tone-map reference) and of cursor images.
#include <cstdint>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

namespace tavimo::media {

// Writes width x height RGBA8 pixels (rows top to bottom) as a PNG with the encoder's default compression
// and filters. Errors: "<path>: <reason>" when the file cannot be created, "png: <reason>" from the encoder
// (also when `pixels` is not width x height x 4 bytes). The file is closed on every path.
std::expected<void, std::string> write_png(const std::filesystem::path& path, std::uint32_t width,
                                           std::uint32_t height, std::span<const std::uint8_t> pixels);

// The same into a file the caller opened for writing (and closes): encoder errors only, "png: <reason>",
// including a failed flush.
std::expected<void, std::string> write_png(std::FILE* file, std::uint32_t width, std::uint32_t height,
                                           std::span<const std::uint8_t> pixels);

// The same PNG in memory; errors as above ("png: <reason>").
std::expected<std::vector<std::uint8_t>, std::string> encode_png(std::uint32_t width, std::uint32_t height,
                                                                std::span<const std::uint8_t> pixels);

}  // namespace tavimo::media

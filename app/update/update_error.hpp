/*
 * Gives the update steps one error type: a kind plus the data that kind needs. The static
 * factories fill in the fields that match the kind, and message turns the result into text.
 */
#pragma once
#include <cstdint>
#include <string>

namespace tavimo::update {

struct UpdateError {
  enum class Kind { Http, InvalidManifest, SizeMismatch, DigestMismatch, Io, NoUpdate };
  Kind kind;
  std::string detail;          // Http, InvalidManifest, Io
  std::uint64_t received = 0;  // SizeMismatch
  std::uint64_t expected = 0;

  static UpdateError http(std::string d) { return {Kind::Http, std::move(d)}; }
  static UpdateError invalid_manifest(std::string d) { return {Kind::InvalidManifest, std::move(d)}; }
  // Both arguments are plain byte counts, received first, so swapping them compiles unnoticed.
  static UpdateError size_mismatch(std::uint64_t got, std::uint64_t want) { return {Kind::SizeMismatch, {}, got, want}; }
  static UpdateError digest_mismatch() { return {Kind::DigestMismatch, {}}; }
  static UpdateError io(std::string d) { return {Kind::Io, std::move(d)}; }
  static UpdateError no_update() { return {Kind::NoUpdate, {}}; }

  // The text the window and the console show.
  std::string message() const;
};

}  // namespace tavimo::update

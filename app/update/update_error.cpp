/*
 * Turns an UpdateError into the Portuguese text for the user, adding the detail or the two byte
 * counts where the kind carries them.
 */
#include "app/update/update_error.hpp"

#include <fmt/format.h>

namespace tavimo::update {

std::string UpdateError::message() const {
  switch (kind) {
    case Kind::Http: return "http: " + detail;
    case Kind::InvalidManifest: return "manifesto inválido: " + detail;
    case Kind::SizeMismatch: return fmt::format("tamanho diferente do manifesto ({} de {} bytes)", received, expected);
    case Kind::DigestMismatch: return "sha256 diferente do manifesto";
    case Kind::Io: return "io: " + detail;
    case Kind::NoUpdate: return "nenhuma atualização disponível";
  }
  // Reached only with a value outside Kind.
  return {};
}

}  // namespace tavimo::update

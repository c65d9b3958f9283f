#pragma once
// The error value of the knowledge engine: internal (a message only) or coded
// (a stable code such as "PROVIDER_CONSENT_REQUIRED", or a six-digit code, and
// a message). Callers tell failures apart by the code.

#include <chrono>
#include <string>
#include <string_view>

namespace ombrix::knowledge {

struct RagError {
  std::string code;  // empty for an internal error
  std::string message;
  // A refusal of the document itself (its bytes cannot be read, or break a
  // budget): running it again reads the same bytes, so it is not retried.
  bool permanent = false;
  // For a refusal: why, in the user's language (the limit gone over, the
  // construct refused); the message is for the log.
  std::string reason{};
  // How long the provider asked the caller to wait before the next request
  // (its Retry-After); zero when it said nothing.
  std::chrono::milliseconds retry_after{0};

  static RagError internal(std::string message) { return RagError{"", std::move(message)}; }
  static RagError coded(std::string code, std::string message) { return RagError{std::move(code), std::move(message)}; }

  static RagError refusal(std::string code, std::string message, std::string reason = {}) {
    return RagError{std::move(code), std::move(message), true, std::move(reason)};
  }

  bool is_coded() const { return !code.empty(); }
  // "INTERNAL" for an internal error, else the code.
  std::string_view code_text() const { return code.empty() ? std::string_view("INTERNAL") : std::string_view(code); }
  // The code, ": " and the message; the message alone for an internal error.
  std::string display() const { return code.empty() ? message : code + ": " + message; }

  bool operator==(const RagError&) const = default;
};

inline constexpr std::string_view kProviderConsentRequired = "PROVIDER_CONSENT_REQUIRED";
// The embedding provider answered the request with a refusal (a 4xx other
// than 408 and 429: a content rule, a token limit, a wrong key or model),
// or with vectors of another length than the configured one. The reason
// names the answer in the user's language; `permanent` says the provider
// may have refused the texts themselves (not the caller's key, rights,
// address or vector length), which holds only where it answers other texts
// meanwhile. Every other embedder failure is an outage to wait out.
inline constexpr std::string_view kEmbeddingRefusedCode = "EMBEDDING_REFUSED";

// The program ended during each of the last runs that converted the
// document, so it is converted no more by itself: the file is not at
// fault, and the reason names the step that tries it again.
inline constexpr std::string_view kConversionEndedProgramCode = "CONVERSION_ENDED_PROGRAM";

// The engine's codes for one document.
inline constexpr std::string_view kDocumentTooLargeCode = "151003";
inline constexpr std::string_view kDocumentProcessingCode = "143001";
inline constexpr std::string_view kDocumentFailedCode = "143002";
inline constexpr std::string_view kDocumentNotFoundCode = "158001";

}  // namespace ombrix::knowledge
